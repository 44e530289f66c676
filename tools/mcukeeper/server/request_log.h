// The keeper's log lines about connections and requests: each one begins
// with the peer's address and port, or with "mcukeeper: " for the keeper's
// own. By default the log holds the keeper's own lines (start, stop,
// errors, the summary), storage failures, and lines about single
// connections and malformed or unknown frames at a few a second; a line per
// request answered is written only with --log-requests.
#ifndef MCUKEEPER_SERVER_REQUEST_LOG_H
#define MCUKEEPER_SERVER_REQUEST_LOG_H

#include <netinet/in.h>

#include <cstdarg>
#include <cstdint>

#include "base/log_sink.h"
#include "core/request.h"
#include "server/stats.h"

namespace mcukeeper {

class RequestLog {
  public:
    // Lines about single connections (evictions, deadlines, refusals at
    // accept, malformed and unknown frames) written per second at most, in
    // total over every peer; a flood of them shows in the summary line
    // instead.
    static constexpr int kEventLinesPerSecond = 5;

    RequestLog(LogSink& sink, bool log_requests, KeeperStats& stats)
        : sink_(sink), log_requests_(log_requests), stats_(stats) {}
    void set_log_requests(bool log_requests) { log_requests_ = log_requests; }

    // One line about a connection (`peer`), or about the keeper (null);
    // unless `always`, only with --log-requests.
    void Line(const sockaddr_in* peer, bool always, const char* format, ...) const
        __attribute__((format(printf, 4, 5)));
    // A line about something that happened to one connection, at most
    // kEventLinesPerSecond a second whatever the settings; the rest are
    // counted as left out.
    void Event(const sockaddr_in& peer, const char* format, ...) const
        __attribute__((format(printf, 3, 4)));
    // The outcome of a request: operation, subject, ACK or NAK with code,
    // with --log-requests. A storage failure is always logged; a malformed
    // request or a frame of an unknown type is an event, within the limit
    // on those, as a flood of them comes from a peer, not from the keeper's
    // clients at work.
    void Outcome(const sockaddr_in& peer, const Reply& reply) const;

  private:
    void Write(const sockaddr_in* peer, const char* format, va_list args) const;
    // Whether an event line fits in this second's budget; counts it as
    // left out when not.
    bool TakeEventBudget() const;

    LogSink& sink_;
    bool log_requests_;
    KeeperStats& stats_;
    mutable std::int64_t event_second_ = -1;  // the second the budget is for
    mutable int events_this_second_ = 0;
};

// The summary line: what the keeper did since the previous one, written
// at every setting, e.g.
//   mcukeeper: summary for 60 s: requests=12 connections=20 evicted=0
//   deadline-closed=0 refused-allow=3 refused-per-source=0 store-errors=0
//   log-lines-dropped=0 log-lines-left-out=0 reg-ack=5 reg-nak7=3 get-ack=4
// (one line): the totals, then the requests by operation and outcome (ack,
// nakN for refusal code N), only those that happened. Counts that are rare
// (unknown-type, drain-limit-reset, http-refused-allow) are named only when
// not zero.
class SummaryLine {
  public:
    explicit SummaryLine(std::int64_t now) : since_(now) {}

    // Writes the line when anything was counted since the last one, or
    // whenever `always` is set (at stop). Returns whether it wrote one.
    bool Write(const RequestLog& log, const KeeperStats& stats, std::uint64_t lines_dropped,
               std::int64_t now, bool always);

  private:
    struct Counts {
        std::uint64_t requests[KeeperStats::kOperations][KeeperStats::kMaxRefusalCode + 1] = {};
        std::uint64_t unknown_type = 0;
        std::uint64_t accepted = 0;
        std::uint64_t evicted = 0;
        std::uint64_t deadline = 0;
        std::uint64_t refused_allow = 0;
        std::uint64_t refused_per_source = 0;
        std::uint64_t store_errors = 0;
        std::uint64_t lines_dropped = 0;
        std::uint64_t left_out = 0;
        std::uint64_t drain_limit_reset = 0;
        std::uint64_t http_refused_allow = 0;
    };
    static Counts Take(const KeeperStats& stats, std::uint64_t lines_dropped);

    Counts last_;
    std::int64_t since_;
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_SERVER_REQUEST_LOG_H
