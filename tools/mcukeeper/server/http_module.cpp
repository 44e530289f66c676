// The entry point of mcukeeper-http.so: the HTTP server behind the small
// interface the keeper drives.
#include "server/http_module.h"

#include <utility>

#include "server/http.h"

namespace mcukeeper {

namespace {

// Forwards each HttpSide call unchanged to the HttpServer it owns, so the server is built and
// destroyed with this object.
class ModuleHttpSide final : public HttpSide {
  public:
    ModuleHttpSide(const KeeperMetrics& metrics, LogSink& log, Backend& backend)
        : server_(metrics, log, backend) {}

    bool Start(const std::string& address, std::uint16_t port, std::string& error,
               int passed_fd) override {
        return server_.Start(address, port, error, passed_fd);
    }
    std::uint16_t port() const override { return server_.port(); }
    void SetAllowList(std::vector<Network> networks) override {
        server_.SetAllowList(std::move(networks));
    }
    void SetCopies(StoreCopier* copier, std::string none) override {
        server_.SetCopies(copier, std::move(none));
    }

    int Descriptor() const override { return server_.Descriptor(); }
    std::int64_t WakeAt(std::int64_t now) const override { return server_.WakeAt(now); }
    void Serve() override { server_.Serve(); }
    void StopAccepting() override { server_.StopAccepting(); }
    bool Busy() const override { return server_.Busy(); }

  private:
    HttpServer server_;
};

// The factory that kModule hands to the keeper; each call builds a separate server from the
// keeper's metrics, log and backend.
std::unique_ptr<HttpSide> MakeHttpSide(const KeeperMetrics& metrics, LogSink& log,
                                       Backend& backend) {
    return std::make_unique<ModuleHttpSide>(metrics, log, backend);
}

// constexpr with static storage, so the address returned by the entry point below stays valid for
// as long as the library is loaded.
constexpr HttpModule kModule{MCUKEEPER_MODULE_BUILD, kHttpPlaces, &MakeHttpSide};

}  // namespace

}  // namespace mcukeeper

// extern "C" keeps the symbol's name unmangled and default visibility exports it, so the loader
// can look it up by the name in kHttpModuleEntry.
extern "C" __attribute__((visibility("default"))) const mcukeeper::HttpModule*
mcukeeper_http_module() {
    return &mcukeeper::kModule;
}
