/*
 * Formats the keeper's request log lines, limits how many are written, and builds the periodic
 * summary line. Write puts the peer's address and port (or "mcukeeper: ") in front of each line
 * and hands it to the sink, cut to the sink's line length. Line writes only with --log-requests
 * unless told always. Event writes within a per-second budget shared by every peer. Outcome counts
 * each reply in KeeperStats and then picks one of these paths to log it. SummaryLine keeps the
 * counts from its last written line and reports only the differences since then.
 */
#include "server/request_log.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "base/clock.h"

namespace mcukeeper {

namespace {

// Appends to a line buffer, never past its end.
void Append(char* line, std::size_t capacity, std::size_t& used, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// `used` never passes capacity - 1, so line + used always points at the terminating NUL. Worked
// example: capacity 16, used 10, a 9-character piece: vsnprintf stores 5 characters and returns 9,
// so used = min(19, 15) = 15. The next call sees 16 >= 16 and returns without writing.
void Append(char* line, std::size_t capacity, std::size_t& used, const char* format, ...) {
    if (used + 1 >= capacity) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line + used, capacity - used, format, args);
    va_end(args);
    // A negative return (an encoding error) leaves `used` where it was.
    if (n > 0) used = std::min(used + static_cast<std::size_t>(n), capacity - 1);
}

}  // namespace

void RequestLog::Write(const sockaddr_in* peer, const char* format, va_list args) const {
    char line[LogSink::kMaxLine];
    int n = 0;
    if (peer != nullptr) {
        char host[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &peer->sin_addr, host, sizeof host);
        n = std::snprintf(line, sizeof line, "%s:%u ", host, ntohs(peer->sin_port));
    } else {
        n = std::snprintf(line, sizeof line, "mcukeeper: ");
    }
    // The stored length is the prefix plus as much of the text as fit before the NUL, so a cut
    // line is passed on with the length actually stored. A negative m adds nothing.
    const int m = std::vsnprintf(line + n, sizeof line - static_cast<std::size_t>(n), format, args);
    const std::size_t size = static_cast<std::size_t>(n) +
                             std::min<std::size_t>(static_cast<std::size_t>(std::max(m, 0)),
                                                   sizeof line - static_cast<std::size_t>(n) - 1);
    sink_.Line(line, size);
}

void RequestLog::Line(const sockaddr_in* peer, bool always, const char* format, ...) const {
    // Lines with `always` set (the keeper's own lines, storage failures, the summary) skip the
    // --log-requests setting.
    if (!log_requests_ && !always) return;
    va_list args;
    va_start(args, format);
    Write(peer, format, args);
    va_end(args);
}

bool RequestLog::TakeEventBudget() const {
    // The budget resets at each whole second of NowMs, not over a sliding window. Five events at
    // 0.999 s and five more at 1.001 s all pass.
    const std::int64_t second = NowMs() / 1000;
    if (second != event_second_) {
        event_second_ = second;
        events_this_second_ = 0;
    }
    // A sixth event within the same second is dropped and counted only in event_lines_left_out.
    if (events_this_second_ >= kEventLinesPerSecond) {
        stats_.event_lines_left_out.Add();
        return false;
    }
    ++events_this_second_;
    return true;
}

void RequestLog::Event(const sockaddr_in& peer, const char* format, ...) const {
    if (!TakeEventBudget()) return;
    va_list args;
    va_start(args, format);
    Write(&peer, format, args);
    va_end(args);
}

void RequestLog::Outcome(const sockaddr_in& peer, const Reply& reply) const {
    // Every reply is counted before the logging choice, so the counts hold even when no line is
    // written. Accepted replies go in column 0 and refusal codes 1 to kMaxRefusalCode in their own
    // column. A row below 0 goes to unknown_type, and any other code is counted nowhere.
    if (const int row = CountedRow(reply.operation); row < 0) {
        stats_.unknown_type.Add();
    } else if (reply.accepted) {
        stats_.requests[row][0].Add();
    } else if (reply.code >= 1 && reply.code <= KeeperStats::kMaxRefusalCode) {
        stats_.requests[row][reply.code].Add();
    }
    const char* op = OperationName(reply.operation);
    // Unknown types and malformed requests go through the event budget whatever the settings. A
    // storage failure is written always. Every other outcome is written only with --log-requests.
    if (reply.operation == Operation::kNone) {
        Event(peer, "type %u length %u: unknown type, closed without reply", reply.type,
              reply.length);
    } else if (!reply.accepted && reply.code == kMalformedRequest) {
        Event(peer, "%s (type %u length %u): NAK %u (%s)", op, reply.type, reply.length, reply.code,
              RefusalText(reply.code));
    } else if (reply.accepted && reply.operation == Operation::kLookUp) {
        Line(&peer, false, "%s \"%s\": ACK %s", op, reply.subject, reply.handed_out);
    } else if (reply.accepted) {
        Line(&peer, false, "%s \"%s\": ACK", op, reply.subject);
    } else {
        Line(&peer, reply.code == kStorageFailure, "%s \"%s\": NAK %u (%s)", op, reply.subject,
             reply.code, RefusalText(reply.code));
    }
}

SummaryLine::Counts SummaryLine::Take(const KeeperStats& stats, std::uint64_t lines_dropped) {
    Counts counts;
    for (std::size_t op = 0; op < KeeperStats::kOperations; ++op) {
        for (std::size_t code = 0; code <= KeeperStats::kMaxRefusalCode; ++code) {
            counts.requests[op][code] = stats.requests[op][code].Get();
        }
    }
    counts.unknown_type = stats.unknown_type.Get();
    counts.accepted = stats.connections_accepted.Get();
    counts.evicted = stats.evicted.Get();
    counts.deadline = stats.closed_at_deadline.Get();
    counts.refused_allow = stats.refused_by_allow_list.Get();
    counts.refused_per_source = stats.refused_per_source.Get();
    counts.store_errors = stats.batches_failed.Get();
    counts.lines_dropped = lines_dropped;
    counts.left_out = stats.event_lines_left_out.Get();
    counts.drain_limit_reset = stats.reset_at_drain_limit.Get();
    counts.http_refused_allow = stats.http_refused_by_allow_list.Get();
    return counts;
}

bool SummaryLine::Write(const RequestLog& log, const KeeperStats& stats,
                        std::uint64_t lines_dropped, std::int64_t now, bool always) {
    const Counts now_counts = Take(stats, lines_dropped);
    Counts d;
    std::uint64_t requests = 0;
    bool any = false;
    for (std::size_t op = 0; op < KeeperStats::kOperations; ++op) {
        for (std::size_t code = 0; code <= KeeperStats::kMaxRefusalCode; ++code) {
            // The counters only grow, so each difference is what happened since the last written
            // line. last_ starts at zero, so the first line covers everything since start.
            d.requests[op][code] = now_counts.requests[op][code] - last_.requests[op][code];
            requests += d.requests[op][code];
        }
    }
    d.unknown_type = now_counts.unknown_type - last_.unknown_type;
    d.accepted = now_counts.accepted - last_.accepted;
    d.evicted = now_counts.evicted - last_.evicted;
    d.deadline = now_counts.deadline - last_.deadline;
    d.refused_allow = now_counts.refused_allow - last_.refused_allow;
    d.refused_per_source = now_counts.refused_per_source - last_.refused_per_source;
    d.store_errors = now_counts.store_errors - last_.store_errors;
    d.lines_dropped = now_counts.lines_dropped - last_.lines_dropped;
    d.left_out = now_counts.left_out - last_.left_out;
    d.drain_limit_reset = now_counts.drain_limit_reset - last_.drain_limit_reset;
    d.http_refused_allow = now_counts.http_refused_allow - last_.http_refused_allow;
    // requests sums only the counted operations' cells; unknown_type is added on its own.
    any = requests + d.unknown_type + d.accepted + d.evicted + d.deadline + d.refused_allow +
              d.refused_per_source + d.store_errors + d.lines_dropped + d.left_out +
              d.drain_limit_reset + d.http_refused_allow >
          0;
    // Returning here leaves last_ and since_ untouched, so a quiet check widens the next line's
    // interval. Worked example: nothing at 60 s, something at 120 s gives "summary for 120 s".
    if (!any && !always) return false;

    // The interval is rounded to the nearest second: 59,600 ms gives (59,600 + 500) / 1000 = 60.
    char line[LogSink::kMaxLine];
    std::size_t used = 0;
    // The totals first: a line cut at the log's line length loses only the
    // last of the breakdown by outcome.
    Append(line, sizeof line, used,
           "summary for %lld s: requests=%llu connections=%llu evicted=%llu deadline-closed=%llu"
           " refused-allow=%llu refused-per-source=%llu store-errors=%llu"
           " log-lines-dropped=%llu log-lines-left-out=%llu",
           static_cast<long long>((now - since_ + 500) / 1000),
           static_cast<unsigned long long>(requests), static_cast<unsigned long long>(d.accepted),
           static_cast<unsigned long long>(d.evicted), static_cast<unsigned long long>(d.deadline),
           static_cast<unsigned long long>(d.refused_allow),
           static_cast<unsigned long long>(d.refused_per_source),
           static_cast<unsigned long long>(d.store_errors),
           static_cast<unsigned long long>(d.lines_dropped),
           static_cast<unsigned long long>(d.left_out));
    if (d.unknown_type > 0) {
        Append(line, sizeof line, used, " unknown-type=%llu",
               static_cast<unsigned long long>(d.unknown_type));
    }
    if (d.drain_limit_reset > 0) {
        Append(line, sizeof line, used, " drain-limit-reset=%llu",
               static_cast<unsigned long long>(d.drain_limit_reset));
    }
    if (d.http_refused_allow > 0) {
        Append(line, sizeof line, used, " http-refused-allow=%llu",
               static_cast<unsigned long long>(d.http_refused_allow));
    }
    // The breakdown follows kCountedOperations order, printing code 0 as "ack" and code N as
    // "nakN", and skips empty cells.
    for (std::size_t op = 0; op < KeeperStats::kOperations; ++op) {
        for (std::size_t code = 0; code <= KeeperStats::kMaxRefusalCode; ++code) {
            const std::uint64_t n = d.requests[op][code];
            if (n == 0) continue;
            if (code == 0) {
                Append(line, sizeof line, used, " %s-ack=%llu",
                       OperationName(kCountedOperations[op].operation),
                       static_cast<unsigned long long>(n));
            } else {
                Append(line, sizeof line, used, " %s-nak%zu=%llu",
                       OperationName(kCountedOperations[op].operation), code,
                       static_cast<unsigned long long>(n));
            }
        }
    }
    // The line goes through "%s" so that any '%' in it is not read as a format. Write adds the
    // "mcukeeper: " prefix, which may cut the line's tail.
    log.Line(nullptr, true, "%s", line);
    // The snapshot moves forward only once a line has been written.
    last_ = now_counts;
    since_ = now;
    return true;
}

}  // namespace mcukeeper
