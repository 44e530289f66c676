// The HTTP side as a module (mcukeeper-http.so): what the keeper asks of
// it, without libmicrohttpd in the keeper itself. The keeper loads it only
// with --http (base/module_loader.h).
#ifndef MCUKEEPER_SERVER_HTTP_MODULE_H
#define MCUKEEPER_SERVER_HTTP_MODULE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/log_sink.h"
#include "core/backend.h"
#include "core/store_copy.h"
#include "server/access.h"
#include "server/loop_guest.h"
#include "server/metrics.h"

namespace mcukeeper {

// The module's file and its entry point, which returns its HttpModule.
constexpr const char kHttpModuleFile[] = "mcukeeper-http.so";
constexpr const char kHttpModuleEntry[] = "mcukeeper_http_module";

// The HTTP server (http.h) as the keeper drives it: served by the loop as
// its guest, started once, its allow list changed on a reload.
class HttpSide : public LoopGuest {
  public:
    // HttpServer::Start: on `address`:`port`, or on the service manager's
    // `passed_fd`; false with `error`.
    virtual bool Start(const std::string& address, std::uint16_t port, std::string& error,
                       int passed_fd) = 0;
    virtual std::uint16_t port() const = 0;
    virtual void SetAllowList(std::vector<Network> networks) = 0;
    // HttpServer::SetCopies: where /backup's copies come from (null: none,
    // `none` says why).
    virtual void SetCopies(StoreCopier* copier, std::string none) = 0;
};

struct HttpModule {
    // The build the module comes from; the keeper takes only its own.
    const char* build;
    // Descriptors the HTTP side may hold at once (kHttpPlaces).
    unsigned places;
    std::unique_ptr<HttpSide> (*make)(const KeeperMetrics& metrics, LogSink& log, Backend& backend);
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_SERVER_HTTP_MODULE_H
