// The keeper's HTTP side (--http): metrics, health and the registrations,
// served by libmicrohttpd from the keeper's own event loop.
//
// Why the loop and not a thread of its own: /registrations reads the store,
// and the SQLite store's one connection (the file is locked to it) belongs
// to the loop; on the loop's thread the read falls between two batches with
// no locking at all. What keeps a scraper from slowing the protocol port:
// libmicrohttpd runs in external mode on an epoll descriptor of its own,
// which the loop watches like any other, so each pass does only the HTTP
// work that is ready, never waits on a socket, and a stalled reader is just
// a connection with unsent bytes until its timeout. Connections are capped
// (past the cap new ones wait in the listen queue); idle ones cost nothing
// until their timeout closes them; a page of /registrations is bounded.
#ifndef MCUKEEPER_SERVER_HTTP_H
#define MCUKEEPER_SERVER_HTTP_H

#include <cstdint>
#include <string>

#include "base/log_sink.h"
#include "core/backend.h"
#include "server/loop_guest.h"
#include "server/metrics.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace mcukeeper {

// The listing's page size when the request names none, and the largest.
constexpr std::size_t kDefaultRegistrationsPage = 1000;
constexpr std::size_t kMaxRegistrationsPage = 10000;

class HttpServer : public LoopGuest {
  public:
    HttpServer(const KeeperMetrics& metrics, const LogSink& log, Backend& backend)
        : metrics_(metrics), log_(log), backend_(backend) {}
    ~HttpServer() override;
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on `address`:`port` (IPv4, dotted; port 0 picks one); false
    // with `error` on failure.
    bool Start(const std::string& address, std::uint16_t port, std::string& error);
    std::uint16_t port() const { return port_; }

    int Descriptor() const override;
    std::int64_t WakeAt(std::int64_t now) const override;
    void Serve() override;

    // The answer to GET `path` (query already split off into `after`,
    // `limit`, empty when absent): status, content type and body.
    struct Answer {
        unsigned status = 200;
        const char* content_type = "text/plain; charset=utf-8";
        std::string body;
    };
    Answer Get(const std::string& path, const char* after, const char* limit);

  private:
    Answer Registrations(const char* after, const char* limit);
    unsigned Connections() const;

    const KeeperMetrics& metrics_;
    const LogSink& log_;
    Backend& backend_;
    MHD_Daemon* daemon_ = nullptr;
    std::uint16_t port_ = 0;
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_SERVER_HTTP_H
