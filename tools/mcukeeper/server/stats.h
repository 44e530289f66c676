// The keeper's running counts: what the loop did since it started. Only the
// loop's thread writes and reads them: the summary line and the metrics
// page (the HTTP server is served by the loop, between its passes) read
// them between two of its steps, so they are plain numbers.
#ifndef MCUKEEPER_SERVER_STATS_H
#define MCUKEEPER_SERVER_STATS_H

#include <cstddef>
#include <cstdint>
#include <iterator>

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
    std::int64_t Get() const { return value_; }

  private:
    std::int64_t value_ = 0;
};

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
    // and outcome (0 ACK, 1..kMaxRefusalCode the refusal code).
    static constexpr std::size_t kOperations = std::size(kCountedOperations);
    static constexpr std::size_t kMaxRefusalCode = 7;
    Counter requests[kOperations][kMaxRefusalCode + 1];
    Counter unknown_type;  // frames of a type the keeper does not serve

    Counter connections_accepted;
    Counter closed_at_deadline;
    Counter evicted;                // closed to make room for a newcomer
    Counter refused_by_allow_list;  // closed at accept: source not allowed
    Counter refused_per_source;     // closed at accept: the source's cap reached
    // Reset without their reply when a stop's drain ran out of time.
    Counter reset_at_drain_limit;
    // Per-connection log lines (evictions, deadlines, refusals at accept)
    // left out because too many came at once; the summary line counts them.
    Counter event_lines_left_out;

    Counter batches_committed;
    // Not committed: their requests got code 5. Each is one store failure
    // too (the metrics page gives it under both names).
    Counter batches_failed;

    Gauge database_reachable;  // 1 or 0
    Gauge registrations;       // held in the registry, as this keeper knows it
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_SERVER_STATS_H
