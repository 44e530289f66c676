// The keeper's log lines about connections and requests: each one begins
// with the peer's address and port, or with "mcukeeper: " for the keeper's
// own. Lines marked `always` are written with --quiet too.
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
    // accept) written per second at most; a flood of them shows in the
    // summary line instead.
    static constexpr int kEventLinesPerSecond = 5;

    RequestLog(LogSink& sink, bool quiet, KeeperStats& stats)
        : sink_(sink), quiet_(quiet), stats_(stats) {}

    // One line about a connection (`peer`), or about the keeper (null).
    void Line(const sockaddr_in* peer, bool always, const char* format, ...) const
        __attribute__((format(printf, 4, 5)));
    // A line about something that happened to one connection, never with
    // --quiet and at most kEventLinesPerSecond a second; the rest are
    // counted as left out.
    void Event(const sockaddr_in& peer, const char* format, ...) const
        __attribute__((format(printf, 3, 4)));
    // The outcome of a request: operation, subject, ACK or NAK with code.
    // A storage failure is always logged.
    void Outcome(const sockaddr_in& peer, const Reply& reply) const;

  private:
    void Write(const sockaddr_in* peer, const char* format, va_list args) const;

    LogSink& sink_;
    bool quiet_;
    KeeperStats& stats_;
    mutable std::int64_t event_second_ = -1;  // the second the budget is for
    mutable int events_this_second_ = 0;
};

// The summary line: what the keeper did since the previous one, written
// with --quiet too, e.g.
//   mcukeeper: summary for 60 s: requests=12 connections=20 evicted=0
//   deadline-closed=0 refused-allow=3 refused-per-source=0 store-errors=0
//   log-lines-dropped=0 log-lines-left-out=0 reg-ack=5 reg-nak7=3 get-ack=4
// (one line): the totals, then the requests by operation and outcome (ack,
// nakN for refusal code N), only those that happened. Counts that are rare
// (unknown-type, drain-limit-reset) are named only when not zero.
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
    };
    static Counts Take(const KeeperStats& stats, std::uint64_t lines_dropped);

    Counts last_;
    std::int64_t since_;
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_SERVER_REQUEST_LOG_H
