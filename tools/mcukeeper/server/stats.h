// The keeper's running counts: what the loop did since it started. The loop
// is the only writer; the metrics page and the summary line read them, the
// former possibly from another thread, so every count is an atomic read and
// written with relaxed order (each count is exact on its own; a reader may
// see one count a request ahead of another).
#ifndef MCUKEEPER_SERVER_STATS_H
#define MCUKEEPER_SERVER_STATS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace mcukeeper {

// A count that only the loop moves.
class Counter {
  public:
    void Add(std::uint64_t n = 1) {
        value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    std::uint64_t Get() const { return value_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::uint64_t> value_{0};
};

// A gauge that only the loop sets.
class Gauge {
  public:
    void Set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
    std::int64_t Get() const { return value_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::int64_t> value_{0};
};

struct KeeperStats {
    // Requests by operation (0 register, 1 unregister, 2 look-up) and outcome
    // (0 ACK, 1..kMaxRefusalCode the refusal code).
    static constexpr std::size_t kOperations = 3;
    static constexpr std::size_t kMaxRefusalCode = 7;
    Counter requests[kOperations][kMaxRefusalCode + 1];
    Counter unknown_type;  // frames of a type the keeper does not serve

    Counter connections_accepted;
    Counter closed_at_deadline;
    Counter evicted;                // closed to make room for a newcomer
    Counter refused_by_allow_list;  // closed at accept: source not allowed
    Counter refused_per_source;     // closed at accept: the source's cap reached
    // Per-connection log lines (evictions, deadlines, refusals at accept)
    // left out because too many came at once; the summary line counts them.
    Counter event_lines_left_out;

    Counter batches_committed;
    Counter batches_failed;  // not committed: their requests got code 5
    Counter store_errors;

    Gauge database_reachable;  // 1 or 0
    Gauge registrations;       // held in the registry, as this keeper knows it
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_SERVER_STATS_H
