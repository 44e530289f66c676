// What one benchmark run measured: the configurations of the exchange
// rounds, the system calls per exchange, the time-outs, the heap and
// descriptor checks and the machine's state around them. The measurements
// (bench_main.cpp) fill it in; the report (report.cpp) reads it.
#ifndef QUORVANE_BENCH_RESULTS_H
#define QUORVANE_BENCH_RESULTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "loopback.h"

namespace bench {

enum class Client { kLibrary, kFloor };
enum class Target { kKeeper, kResponder };

const char* ClientName(Client c);
const char* TargetName(Target t);
// "none" or "5 s".
std::string LimitText(int limit);

// a / b, 0 when b is not positive.
double Ratio(double a, double b);

// The median of a list of values (0 for an empty list).
double Median(std::vector<double> values);

// One configuration's figures, summed over its rounds, and each round's own.
struct Series {
    Series(Client c, Target t, int limit_seconds, int thread_count)
        : client(c), target(t), limit(limit_seconds), threads(thread_count) {}

    Client client;
    Target target;
    int limit;  // seconds; 0: none
    int threads;
    double seconds = 0;
    double cpu_seconds = 0;         // CPU time of the exchanging threads
    double server_cpu_seconds = 0;  // CPU time of the keeper or the responder
    std::uint64_t exchanges = 0;
    std::uint64_t failures = 0;
    std::uint64_t allocations = 0;
    std::vector<std::uint32_t> latencies_ns;
    std::vector<double> round_rates;   // exchanges/s of each round
    std::vector<double> round_cpu_us;  // client CPU us per exchange of each round

    double Rate() const;
    double CpuUsPerExchange() const;
    double ServerCpuUsPerExchange() const;
    // The q-quantile of the per-exchange latencies, in microseconds.
    double LatencyUs(double q) const;
};

// Per-round ratios of two series that ran in the same rounds: each pair ran
// close together in time, so outside load hits both alike and the median
// of the ratios is far steadier than the ratio of whole-run totals.
struct RoundRatios {
    double median = 0;
    double low = 0;
    double high = 0;
};
// Exchanges/s of `a` over `b`, round by round.
RoundRatios CompareRates(const Series& a, const Series& b);
// Client CPU per exchange of `b` over `a`, round by round: like the rate
// ratio, 1 when `a` costs as much as `b` and less when it costs more.
RoundRatios CompareCpu(const Series& a, const Series& b);

const Series* Find(const std::vector<Series>& all, Client c, Target t, int limit, int threads);

// System calls per exchange of one client, counted in a child process under
// `perf stat` (syscall_count.h).
struct SystemCallCount {
    SystemCallCount(Client c, int limit_seconds) : client(c), limit(limit_seconds) {}

    Client client;
    int limit;
    bool counted = false;
    std::string not_counted_why;  // when !counted
    double total = 0;             // all system calls per exchange
    // Per exchange, by name, the calls that occur (the rest is in `total`).
    std::vector<std::pair<std::string, double>> by_name;
};

struct TimeoutProbe {
    TimeoutProbe(const char* case_name, int limit_seconds)
        : what(case_name), limit(limit_seconds) {}

    const char* what;
    int limit;
    double elapsed_ms = 0;
    int result = -1;
    std::uint64_t allocations = 0;

    double OvershootMs() const { return elapsed_ms - limit * 1000.0; }
    // The library reads a millisecond clock, so it may end up to 1 ms early.
    bool Within(double goal_ms) const {
        return result == 1 && OvershootMs() >= -1.0 && OvershootMs() <= goal_ms;
    }
};

struct Results {
    // The servers.
    std::uint16_t keeper_port = 0;
    std::uint16_t responder_port = 0;
    int keeper_log_lines = -1;    // lines the keeper wrote while measuring
    std::string keeper_log_head;  // the first few of them

    // The exchange rounds.
    std::vector<Series> series;
    double rounds_seconds = 0;     // wall time of all rounds
    double other_cpu_seconds = 0;  // CPU time of other processes meanwhile

    std::vector<SystemCallCount> system_calls;
    std::vector<TimeoutProbe> timeouts;
    bool timeout_setup_failed = false;

    // Heap.
    bool counter_ok = false;
    std::uint64_t first_call_allocations = 0;
    std::uint64_t first_floor_allocations = 0;

    // Leftovers.
    int fds_before = -1;
    int fds_after = -1;
    TimeWaitCount keeper_time_wait;
    TimeWaitCount responder_time_wait;

    // The machine.
    std::string load_before;
    std::string load_after;
    double run_seconds = 0;
};

}  // namespace bench

#endif
