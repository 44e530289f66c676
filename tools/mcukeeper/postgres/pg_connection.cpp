/*
 * Drives one libpq connection along two paths. At start, Open runs Connect's poll loop over the
 * socket and an optional interrupt descriptor until the connection is made, fails, is stopped or
 * passes its bound. Later, Drop, Advance, Descriptor and WakeAt let an outer event loop reconnect
 * without ever waiting. Both paths share the link state, the retry pause and the serial. The loop
 * calls Advance when Descriptor's socket is ready or WakeAt's time has come, and calls Flush after
 * output is queued.
 */
#include "postgres/pg_connection.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"

#include "postgres/pg_message.h"

namespace mcukeeper::pg {

namespace {

// Advance always bounds a background attempt by this; Connect uses it unless the conninfo sets
// connect_timeout.
constexpr std::int64_t kConnectTimeoutMs = 5000;
constexpr std::int64_t kFirstRetryMs = 100;
// Pauses double from 100 ms: 100, 200, 400, 800, 1600, 3200, then 5000 from there on.
constexpr std::int64_t kLongestRetryMs = 5000;
// Once the pause has reached its longest, one failed attempt in this many
// is logged (about one line a minute).
constexpr std::uint64_t kAttemptsPerReport = 12;

}  // namespace

PgConnection::~PgConnection() {
    // conn_ is null after Drop or a failed Open, so only a live connection is finished here.
    if (conn_ != nullptr) PQfinish(conn_);
}

// A C callback, so `self` is the PgConnection given in ListenForNotices. Warnings that a ROLLBACK
// found no transaction return before logging, so the listener never sees them either.
void PgConnection::ReceiveNotice(void* self, const PGresult* notice) {
    auto* connection = static_cast<PgConnection*>(self);
    if (SaysNoTransaction(notice)) return;
    connection->log_.Printf("mcukeeper: PostgreSQL %s",
                            OneLine(PQresultErrorMessage(notice)).c_str());
    if (connection->listener_ != nullptr) connection->listener_->OnNotice(notice);
}

// The receiver belongs to each pg_conn, so it must be set on every new one; Connect and Advance do
// so right after PQconnectStart.
void PgConnection::ListenForNotices() { PQsetNoticeReceiver(conn_, &ReceiveNotice, this); }

namespace {

// Reads connect_timeout as libpq does: "1" gives 2000 ms and "10" gives 10000 ms. Zero, a negative
// value or a non-numeric value (strtol gives 0) keeps the 5000 ms default.
std::int64_t ConnectBoundMs(pg_conn* conn) {
    // libpq leaves connect_timeout to the caller of its non-blocking
    // connect; taken from the conninfo when given there.
    std::int64_t bound = kConnectTimeoutMs;
    PQconninfoOption* options = PQconninfo(conn);
    for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
        if (std::strcmp(o->keyword, "connect_timeout") != 0 || o->val == nullptr) continue;
        const long seconds = std::strtol(o->val, nullptr, 10);
        if (seconds > 0) bound = std::max<std::int64_t>(seconds, 2) * 1000;  // as libpq reads it
    }
    // PQconninfo allocates the array, so it is freed even when no option matched.
    PQconninfoFree(options);
    return bound;
}

}  // namespace

// Starts as if PQconnectPoll had said writing, waits for the direction the last poll asked for,
// and polls libpq again only when the socket reported an event.
bool PgConnection::Connect(const StartInterrupt& interrupt, std::string& error) {
    conn_ = PQconnectStart(conninfo_.c_str());
    if (conn_ == nullptr) {
        error = "out of memory";
        return false;
    }
    ListenForNotices();
    const std::int64_t deadline = NowMs() + ConnectBoundMs(conn_);
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    for (;;) {
        // Checked before each wait, so a PQconnectStart that failed at once (a bad conninfo) is
        // reported with libpq's message.
        if (PQstatus(conn_) == CONNECTION_BAD || polling == PGRES_POLLING_FAILED) {
            error = OneLine(PQerrorMessage(conn_));
            return false;
        }
        if (polling == PGRES_POLLING_OK) return true;
        // The deadline is fixed once, so each wait gets only what remains: with a 5000 ms bound
        // and 3200 ms spent, poll waits at most 1800 ms.
        const std::int64_t left = deadline - NowMs();
        if (left <= 0) {
            error = "connection attempt timed out";
            return false;
        }
        pollfd waits[2] = {
            {PQsocket(conn_),
             static_cast<short>(polling == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
            {interrupt.fd, POLLIN, 0}};
        // Without an interrupt descriptor, only the socket is polled.
        const int n = poll(waits, interrupt.fd >= 0 ? 2 : 1, static_cast<int>(left));
        // EINTR simply loops: the status and deadline are checked again.
        if (n < 0 && errno != EINTR) {
            error = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        // A readable interrupt descriptor alone does not end the connect; stop() decides, and a
        // false answer goes on waiting.
        if (interrupt.fd >= 0 && (waits[1].revents & POLLIN) != 0 && interrupt.stop &&
            interrupt.stop()) {
            error = "stopped while connecting";
            return false;
        }
        // A poll that timed out (n == 0) leaves polling unchanged, so the next pass reports the
        // deadline.
        if (n > 0 && waits[0].revents != 0) polling = PQconnectPoll(conn_);
    }
}

bool PgConnection::Open(const StartInterrupt& interrupt, std::string& error) {
    if (!Connect(interrupt, error)) {
        error = "cannot connect to PostgreSQL: " + error;
        // Finished and nulled, so neither the destructor nor Advance sees a half-made connection.
        PQfinish(conn_);
        conn_ = nullptr;
        return false;
    }
    const char* host = PQhost(conn_);
    where_ = std::string("PostgreSQL database ") + PQdb(conn_) + " on " +
             (host && *host ? host : "localhost") + ":" + PQport(conn_);
    return true;
}

// Runs after Open and when Advance completes a reconnect. It bumps the serial so that users of
// serial know earlier preparations are gone, and it resets the backoff so the next loss starts
// again at 100 ms.
bool PgConnection::StartPipeline(std::string& error) {
    if (PQsetnonblocking(conn_, 1) != 0 || PQenterPipelineMode(conn_) != 1) {
        error = "PostgreSQL pipeline mode: " + OneLine(PQerrorMessage(conn_));
        return false;
    }
    link_ = Link::kUp;
    ++serial_;
    want_write_ = false;
    retry_pause_ms_ = 0;
    failed_attempts_ = 0;
    return true;
}

void PgConnection::Drop(const std::string& why, std::int64_t now) {
    if (conn_ != nullptr) PQfinish(conn_);  // closing drops it from the epoll set
    conn_ = nullptr;
    want_write_ = false;
    // Taken from the old pause, so the failure that raises 3200 to 5000 ms is still logged as
    // growing.
    const bool pause_grew = retry_pause_ms_ < kLongestRetryMs;
    // Zero becomes 100, then the pause doubles up to 5000: a pause of 3200 gives 5000, and
    // retry_at_ = now + 5000.
    retry_pause_ms_ =
        retry_pause_ms_ == 0 ? kFirstRetryMs : std::min(retry_pause_ms_ * 2, kLongestRetryMs);
    retry_at_ = now + retry_pause_ms_;
    // Only the loss of an up link gets this line; drops while down or connecting count as failed
    // attempts.
    if (link_ == Link::kUp) {
        log_.Printf("mcukeeper: database unreachable (%s); requests get code 5, reconnecting",
                    why.c_str());
    } else {
        LogFailedAttempt(why, pause_grew);
    }
    link_ = Link::kDown;
}

void PgConnection::LogFailedAttempt(const std::string& why, bool pause_grew) {
    ++failed_attempts_;
    // Each failure is logged while the pause grows. At 5000 ms, only attempts 12, 24, 36 and so on
    // are logged, counted since the link was last up.
    if (!pause_grew && failed_attempts_ % kAttemptsPerReport != 0) return;
    log_.Printf("mcukeeper: reconnecting failed, attempt %llu (%s); next in %lld ms",
                static_cast<unsigned long long>(failed_attempts_), why.c_str(),
                static_cast<long long>(retry_pause_ms_));
}

// Never blocks. Returns true only on the step where the link comes up.
bool PgConnection::Advance(std::int64_t now) {
    if (link_ == Link::kDown) {
        if (now < retry_at_) return false;
        // The retry time has passed: a new non-blocking attempt begins.
        conn_ = PQconnectStart(conninfo_.c_str());
        if (conn_ != nullptr) ListenForNotices();
        if (conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD) {
            // A start that fails at once goes through Drop, so backoff and logging go on as for
            // any failed attempt.
            Drop(conn_ ? OneLine(PQerrorMessage(conn_)) : "out of memory", now);
            return false;
        }
        link_ = Link::kConnecting;
        ++serial_;
        want_write_ = true;  // a new connection first waits to be writable
        // Background attempts use the fixed 5000 ms bound, not connect_timeout.
        connect_deadline_ = now + kConnectTimeoutMs;
        return false;
    }
    // With the link up, there is nothing to advance.
    if (link_ != Link::kConnecting) return false;
    if (now >= connect_deadline_) {
        Drop("connection attempt timed out", now);
        return false;
    }
    // One step of the connect per call; the answer sets which direction Descriptor watches next.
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
            // The serial has already changed in StartPipeline, so the caller can treat the
            // connection as new.
            return true;
        }
        default:
            Drop(OneLine(PQerrorMessage(conn_)), now);
            return false;
    }
    // libpq may have closed the socket and opened another for the next
    // host or address, under the same number or another: the watch must be
    // renewed after every step, whatever the number.
    ++serial_;
    return false;
}

bool PgConnection::Flush() {
    if (!want_write_) return true;
    // 0 means all was sent; 1 means output remains, so writability stays watched; -1 means
    // failure. With nothing pending, the call is skipped.
    const int flushed = PQflush(conn_);
    want_write_ = flushed == 1;
    return flushed >= 0;
}

// While connecting, only the direction PQconnectPoll asked for is watched. Once up, reads are
// always watched, and writes only while output is pending.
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

// Down: the retry time. Connecting: the attempt's deadline, after which Advance drops it. Up: no
// timer.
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
