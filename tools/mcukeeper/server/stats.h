// The keeper's running counts: what the loop did since it started. Only the
// loop's thread writes and reads them: the summary line and the metrics
// page (the HTTP server is served by the loop, between its passes) read
// them between two of its steps, so they are plain numbers.
#ifndef MCUKEEPER_SERVER_STATS_H
#define MCUKEEPER_SERVER_STATS_H

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "core/request.h"

namespace mcukeeper {

// A count that only the loop moves.
class Counter {
  public:
    void Add(std::uint64_t n = 1) { value_ += n; }
    std::uint64_t Get() const { return value_; }

  private:
    std::uint64_t value_ = 0;
};

// A gauge that only the loop sets.
class Gauge {
  public:
    void Set(std::int64_t v) { value_ = v; }
    void Add(std::int64_t n) { value_ += n; }
    std::int64_t Get() const { return value_; }

  private:
    std::int64_t value_ = 0;
};

// A histogram with fixed upper bounds; like the counts, only the loop's
// thread observes and reads it.
class Histogram {
  public:
    explicit Histogram(std::vector<double> bounds);

    void Observe(double value);

    const std::vector<double>& bounds() const { return bounds_; }
    // Observations up to and including bounds()[i]; i == bounds().size()
    // gives them all.
    std::uint64_t CumulativeCount(std::size_t i) const;
    double Sum() const { return sum_; }

  private:
    std::vector<double> bounds_;
    std::vector<Counter> buckets_;  // one per bound, then one past the last
    double sum_ = 0.0;
};

// Upper bounds of the request-duration histograms, in seconds: from a reply
// written within a pass of the loop to one that waited seconds for the
// store.
std::vector<double> RequestSecondsBounds();

// The operations whose requests are counted by outcome, in the order of
// the rows of KeeperStats::requests, with their label on the metrics page
// (the summary line names them as the log does, by OperationName).
struct CountedOperation {
    Operation operation;
    const char* label;
};
inline constexpr CountedOperation kCountedOperations[] = {
    {Operation::kRegister, "register"},
    {Operation::kUnregister, "unregister"},
    {Operation::kLookUp, "lookup"},
};

// The row of KeeperStats::requests an operation is counted in, or -1 for
// one that is not (a frame of an unknown type).
inline int CountedRow(Operation operation) {
    for (std::size_t row = 0; row < std::size(kCountedOperations); ++row) {
        if (kCountedOperations[row].operation == operation) return static_cast<int>(row);
    }
    return -1;
}

struct KeeperStats {
    // Requests by operation (a row of kCountedOperations, see CountedRow)
    // and outcome (0 ACK, 1..kMaxRefusalCode the refusal code), counted as
    // their replies go out.
    static constexpr std::size_t kOperations = std::size(kCountedOperations);
    static constexpr std::size_t kMaxRefusalCode = 7;
    Counter requests[kOperations][kMaxRefusalCode + 1];
    Counter unknown_type;  // frames of a type the keeper does not serve

    // The outcome column of `reply` in `requests` (0 ACK, else its refusal
    // code), or -1 when it is not counted there.
    static int OutcomeColumn(const Reply& reply) {
        if (CountedRow(reply.operation) < 0) return -1;
        if (reply.accepted) return 0;
        return reply.code >= 1 && reply.code <= kMaxRefusalCode ? reply.code : -1;
    }
    // The seconds from a request read whole to its reply written whole (or
    // given up, the peer gone), for the requests counted in `requests`,
    // cell by cell: each histogram's count is its cell's count once the
    // replies counted are out.
    void ObserveRequest(const Reply& reply, double seconds) {
        const int row = CountedRow(reply.operation);
        const int column = OutcomeColumn(reply);
        if (row >= 0 && column >= 0) request_seconds[row][column].Observe(seconds);
    }
    std::vector<std::vector<Histogram>> request_seconds = std::vector<std::vector<Histogram>>(
        kOperations,
        std::vector<Histogram>(kMaxRefusalCode + 1, Histogram(RequestSecondsBounds())));

    Counter connections_accepted;
    Counter closed_at_deadline;
    Counter evicted;                // closed to make room for a newcomer
    Counter refused_by_allow_list;  // closed at accept: source not allowed
    Counter refused_per_source;     // closed at accept: the source's cap reached
    // HTTP connections closed at accept: source not in --http-allow.
    Counter http_refused_by_allow_list;
    // Big HTTP replies (listing pages, metrics) answered 503 because every
    // big-reply place was held, and those reset for being taken below the
    // minimum rate.
    Counter http_big_replies_turned_away;
    Counter http_big_replies_too_slow;
    // Reset without their reply when a stop's drain ran out of time.
    Counter reset_at_drain_limit;
    // Per-connection log lines (evictions, deadlines, refusals at accept)
    // left out because too many came at once; the summary line counts them.
    Counter event_lines_left_out;

    Counter batches_committed;
    // Not committed: their requests got code 5. Each is one store failure
    // too (the metrics page gives it under both names).
    Counter batches_failed;

    // 1 while the store can be reached at all (a database connection up;
    // always for SQLite), else 0.
    Gauge database_reachable;
    // 1 while the keeper serves and a registration can be committed now
    // (server/readiness.h): what /readyz says. 0 while starting or stopping.
    Gauge ready;
    // Held in the registry: kept by this keeper's own changes when it is
    // the store's only writer (SQLite), else the store's total as last read
    // plus this keeper's changes since (Backend::RegistryTotal).
    Gauge registrations;
    Gauge connections_open;  // protocol connections holding a slot

    // The configured limits: connection slots, the slots one source address
    // may hold, registrations kept at most.
    Gauge max_connections;
    Gauge max_connections_per_source;
    Gauge max_endpoints;
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_SERVER_STATS_H
