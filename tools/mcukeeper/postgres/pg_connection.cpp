#include "postgres/pg_connection.h"

#include <libpq-fe.h>
#include <sys/epoll.h>

#include <algorithm>

#include "postgres/pg_message.h"

namespace mcukeeper::pg {

namespace {

constexpr std::int64_t kConnectTimeoutMs = 5000;
constexpr std::int64_t kFirstRetryMs = 100;
constexpr std::int64_t kLongestRetryMs = 5000;

}  // namespace

PgConnection::~PgConnection() {
    if (conn_ != nullptr) PQfinish(conn_);
}

bool PgConnection::Open(std::string& error) {
    conn_ = PQconnectdb(conninfo_.c_str());
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
        error = "cannot connect to PostgreSQL: " +
                (conn_ ? WithoutLineEnds(PQerrorMessage(conn_)) : std::string("out of memory"));
        PQfinish(conn_);
        conn_ = nullptr;
        return false;
    }
    const char* host = PQhost(conn_);
    where_ = std::string("PostgreSQL database ") + PQdb(conn_) + " on " +
             (host && *host ? host : "localhost") + ":" + PQport(conn_);
    return true;
}

bool PgConnection::StartPipeline(std::string& error) {
    if (PQsetnonblocking(conn_, 1) != 0 || PQenterPipelineMode(conn_) != 1) {
        error = "PostgreSQL pipeline mode: " + WithoutLineEnds(PQerrorMessage(conn_));
        return false;
    }
    link_ = Link::kUp;
    ++serial_;
    want_write_ = false;
    retry_pause_ms_ = 0;
    return true;
}

void PgConnection::Drop(const std::string& why, std::int64_t now) {
    if (conn_ != nullptr) PQfinish(conn_);  // closing drops it from the epoll set
    conn_ = nullptr;
    want_write_ = false;
    retry_pause_ms_ =
        retry_pause_ms_ == 0 ? kFirstRetryMs : std::min(retry_pause_ms_ * 2, kLongestRetryMs);
    retry_at_ = now + retry_pause_ms_;
    if (link_ == Link::kUp) {
        log_.Printf("mcukeeper: database unreachable (%s); requests get code 5, reconnecting",
                    why.c_str());
    }
    link_ = Link::kDown;
}

bool PgConnection::Advance(std::int64_t now) {
    if (link_ == Link::kDown) {
        if (now < retry_at_) return false;
        conn_ = PQconnectStart(conninfo_.c_str());
        if (conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD) {
            Drop(conn_ ? WithoutLineEnds(PQerrorMessage(conn_)) : "out of memory", now);
            return false;
        }
        link_ = Link::kConnecting;
        ++serial_;
        want_write_ = true;  // a new connection first waits to be writable
        connect_deadline_ = now + kConnectTimeoutMs;
        return false;
    }
    if (link_ != Link::kConnecting) return false;
    if (now >= connect_deadline_) {
        Drop("connection attempt timed out", now);
        return false;
    }
    const int previous_socket = PQsocket(conn_);
    switch (PQconnectPoll(conn_)) {
        case PGRES_POLLING_READING:
            want_write_ = false;
            break;
        case PGRES_POLLING_WRITING:
            want_write_ = true;
            break;
        case PGRES_POLLING_OK: {
            std::string error;
            if (!StartPipeline(error)) {
                Drop(error, now);
                return false;
            }
            log_.Printf("mcukeeper: database reachable again");
            return true;
        }
        default:
            Drop(WithoutLineEnds(PQerrorMessage(conn_)), now);
            return false;
    }
    // libpq may have moved on to another address with a new socket.
    if (PQsocket(conn_) != previous_socket) ++serial_;
    return false;
}

bool PgConnection::Flush() {
    if (!want_write_) return true;
    const int flushed = PQflush(conn_);
    want_write_ = flushed == 1;
    return flushed >= 0;
}

int PgConnection::Descriptor(std::uint32_t& events) const {
    events = 0;
    if (conn_ == nullptr || link_ == Link::kDown) return -1;
    if (link_ == Link::kConnecting) {
        events = want_write_ ? std::uint32_t{EPOLLOUT} : std::uint32_t{EPOLLIN};
    } else {
        events = EPOLLIN | (want_write_ ? std::uint32_t{EPOLLOUT} : 0u);
    }
    return PQsocket(conn_);
}

std::int64_t PgConnection::WakeAt() const {
    switch (link_) {
        case Link::kDown:
            return retry_at_;
        case Link::kConnecting:
            return connect_deadline_;
        case Link::kUp:
            break;
    }
    return -1;
}

}  // namespace mcukeeper::pg
