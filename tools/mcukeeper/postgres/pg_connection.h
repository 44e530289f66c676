// The PostgreSQL backend's one connection: opened at start while the keeper
// is not serving yet, waiting only on it and on what may end the start (a
// stop signal), within the connect's bound; then non-blocking and in pipeline mode, its
// socket watched by the keeper's loop. A lost connection is replaced in the
// background: the first attempt after a short pause, later ones after pauses
// doubling up to a few seconds, each attempt bounded in time.
//
// The server's notices (warnings, a shutdown's last words) go to the
// keeper's own log, one line each, never to libpq's default handler, which
// writes to standard error and would block the loop on a stalled reader.
#ifndef MCUKEEPER_POSTGRES_PG_CONNECTION_H
#define MCUKEEPER_POSTGRES_PG_CONNECTION_H

#include <cstdint>
#include <functional>
#include <string>

#include "base/log_sink.h"
#include "postgres/pg_message.h"

struct pg_conn;

namespace mcukeeper::pg {

class PgConnection {
  public:
    enum class Link { kDown, kConnecting, kUp };

    PgConnection(std::string conninfo, LogSink& log) : conninfo_(std::move(conninfo)), log_(log) {}
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // What a connect at start watches besides the database: `fd` is
    // readable when `stop` may have to be asked whether to give up.
    struct StartInterrupt {
        int fd = -1;
        std::function<bool()> stop;
    };
    // Connects, waiting within the connect's bound (the conninfo's
    // connect_timeout, else kConnectTimeoutMs) and giving up as soon as
    // `interrupt` says so; false with `error` when the database cannot be
    // reached. The connection is blocking until StartPipeline.
    bool Open(const StartInterrupt& interrupt, std::string& error);
    // Makes the open connection non-blocking and enters pipeline mode.
    bool StartPipeline(std::string& error);

    void set_notice_listener(NoticeListener* listener) { listener_ = listener; }

    Link link() const { return link_; }
    pg_conn* conn() const { return conn_; }
    // Changes whenever a new connection is made (statements prepared and
    // settings made on the old one are gone), and after every step of an
    // attempt: libpq may have closed the socket and opened the next host's,
    // perhaps under the same descriptor number, so the watch is renewed.
    std::uint64_t serial() const { return serial_; }
    // "PostgreSQL database NAME on HOST:PORT", for the start-up line.
    const std::string& where() const { return where_; }

    // Closes the connection and schedules the next attempt; logs that the
    // database is unreachable when the link was up, and failed attempts
    // while the pause grows, then one in kAttemptsPerReport.
    void Drop(const std::string& why, std::int64_t now);
    // While the link is down or connecting: starts or continues an attempt.
    // Returns true when the link has just come up.
    bool Advance(std::int64_t now);
    // Sends what libpq holds in its output buffer; false when the
    // connection failed.
    bool Flush();
    void WantWrite() { want_write_ = true; }

    // The socket to watch (-1: none) and for what.
    int Descriptor(std::uint32_t& events) const;
    // When Advance wants to be called without an event (-1: not now).
    std::int64_t WakeAt() const;

  private:
    // Open's connect: the poll loop of libpq's non-blocking connect.
    bool Connect(const StartInterrupt& interrupt, std::string& error);
    static void ReceiveNotice(void* self, const pg_result* notice);
    void ListenForNotices();
    void LogFailedAttempt(const std::string& why, bool pause_grew);

    std::string conninfo_;
    LogSink& log_;
    std::string where_;
    pg_conn* conn_ = nullptr;
    Link link_ = Link::kDown;
    std::uint64_t serial_ = 0;
    bool want_write_ = false;  // output left to flush, or connecting wants it
    std::int64_t retry_at_ = -1;
    std::int64_t retry_pause_ms_ = 0;
    std::int64_t connect_deadline_ = -1;
    std::uint64_t failed_attempts_ = 0;  // since the link was last up
    NoticeListener* listener_ = nullptr;
};

}  // namespace mcukeeper::pg

#endif  // MCUKEEPER_POSTGRES_PG_CONNECTION_H
