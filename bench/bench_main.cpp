// quorvane_bench: measures RegMCU over loopback TCP next to a floor client
// that makes only the bare system calls, against the reference keeper and
// against a minimal responder built in here; counts the system calls of an
// exchange and the heap allocations on the exchanging threads; measures how
// long time-outs really take; checks that no descriptor and no client-side
// TIME_WAIT socket is left behind.
// A measurement program: it exits 0 unless --check is given and a goal fails.
#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "loopback.h"
#include "options.h"
#include "process_util.h"
#include "quorvane.h"
#include "report.h"
#include "results.h"
#include "syscall_count.h"
#include "test_socket.h"

namespace {

using bench::Client;
using bench::Options;
using bench::Results;
using bench::Series;
using bench::Target;
using Clock = std::chrono::steady_clock;

constexpr const char* kLoopbackHost = "127.0.0.1";
constexpr int kWarmUpExchanges = 300;

double SecondsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The first three fields of /proc/loadavg: other load on the machine skews
// every wall-clock figure, so the report states it.
std::string LoadAverage() {
    std::string text = testutil::ReadFile("/proc/loadavg");
    std::size_t end = 0;
    for (int field = 0; field < 3 && end != std::string::npos; ++field) {
        end = text.find(' ', end == 0 ? 0 : end + 1);
    }
    return end == std::string::npos ? text : text.substr(0, end);
}

// The CPUs the process could run on when it started.
cpu_set_t g_start_cpus;

// Restricts the process (and so every thread and child it starts later, the
// keeper included) to the CPUs asked for. --pinned takes the last CPU the
// process may run on now.
bool PinToCpus(Options* options) {
    if (sched_getaffinity(0, sizeof g_start_cpus, &g_start_cpus) != 0) return false;
    if (options->pin_one) {
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
            if (CPU_ISSET(cpu, &g_start_cpus)) {
                options->pin = {cpu};
                break;
            }
        }
    }
    if (options->pin.empty()) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : options->pin) CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Lets the calling thread run on every CPU the process had at start while it
// exists. Pinned to one CPU that other processes load, a thread waking from a
// wait may have to wait again for the CPU, which would be measured as the
// library's overshoot.
class UnpinnedThread {
  public:
    UnpinnedThread() {
        sched_getaffinity(0, sizeof pinned_, &pinned_);
        sched_setaffinity(0, sizeof g_start_cpus, &g_start_cpus);
    }
    ~UnpinnedThread() { sched_setaffinity(0, sizeof pinned_, &pinned_); }
    UnpinnedThread(const UnpinnedThread&) = delete;
    UnpinnedThread& operator=(const UnpinnedThread&) = delete;

  private:
    cpu_set_t pinned_;
};

// Sends the library's log lines (fd 1) to /dev/null while measuring, so that
// writing them does not weigh on the figures; puts the original back after.
class StdoutToNull {
  public:
    bool Begin() {
        std::fflush(stdout);
        saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ < 0 || null_fd < 0) return false;
        const bool ok = dup2(null_fd, STDOUT_FILENO) == STDOUT_FILENO;
        close(null_fd);
        return ok;
    }
    void End() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }
    ~StdoutToNull() { End(); }

  private:
    int saved_ = -1;
};

// Allocations the self-check makes; kept in volatile places so the compiler
// cannot pair and drop them.
void* volatile g_check_blocks[3];

bool AllocatorSelfCheck() {
    void* (*volatile allocate)(std::size_t) = std::malloc;
    const std::uint64_t before = bench::CountedAllocations();
    bench::SetCounting(true);
    g_check_blocks[0] = allocate(16);
    g_check_blocks[1] = ::operator new(64);  // libstdc++'s operator new
    g_check_blocks[2] = strdup("counted");   // inside the C library
    bench::SetCounting(false);
    const std::uint64_t counted = bench::CountedAllocations() - before;
    std::free(g_check_blocks[0]);
    ::operator delete(g_check_blocks[1]);
    std::free(g_check_blocks[2]);
    return counted == 3;
}

// ---------------------------------------------------------------- the bench

// What the measurements share: the two servers, the results and the next
// unused registration id.
class Bench {
  public:
    Bench(const Options& options, Results& results) : options_(options), results_(results) {}

    // Starts the keeper and the responder and sends fd 1 to /dev/null.
    bool Start();
    // Restores fd 1, stops both servers and records what they left behind.
    void Stop();

    const Options& options() const { return options_; }
    Results& results() { return results_; }
    const std::string& work_dir() const { return dir_.path(); }
    std::uint16_t PortOf(Target target) const {
        return target == Target::kKeeper ? results_.keeper_port : results_.responder_port;
    }
    // CPU time the serving side has used so far, in seconds.
    double ServerCpuSeconds(Target target) const {
        return target == Target::kKeeper ? bench::ProcessCpuSeconds(keeper_.pid())
                                         : responder_.CpuSeconds();
    }
    double KeeperCpuSeconds() const { return bench::ProcessCpuSeconds(keeper_.pid()); }
    // Hands out `count` registration ids never used before.
    std::uint64_t TakeIds(int count) {
        const std::uint64_t first = next_id_;
        next_id_ += static_cast<std::uint64_t>(count);
        return first;
    }

  private:
    std::string LogPath() const { return dir_.path() + "/mcukeeper.log"; }

    const Options& options_;
    Results& results_;
    testutil::TempDir dir_;
    testutil::KeeperProcess keeper_;
    bench::MinimalResponder responder_;
    StdoutToNull quiet_;
    std::size_t log_start_ = 0;
    std::uint64_t next_id_ = 1;
};

bool Bench::Start() {
    // Room for every registration the run makes, so none is refused.
    const long long registrations =
        9LL * options_.exchanges * static_cast<long long>(options_.threads.size()) + 100000;
    if (!keeper_.Start({"--memory", "--quiet", "--max-endpoints", std::to_string(registrations)},
                       LogPath())) {
        std::fprintf(stderr, "quorvane_bench: cannot start the keeper: %s\n",
                     keeper_.error().c_str());
        return false;
    }
    results_.keeper_port = keeper_.port();
    std::string error;
    if (!responder_.Start(options_.responder_threads, error)) {
        std::fprintf(stderr, "quorvane_bench: cannot start the responder: %s\n", error.c_str());
        return false;
    }
    results_.responder_port = responder_.port();
    if (!quiet_.Begin()) {
        std::fprintf(stderr, "quorvane_bench: cannot redirect standard output\n");
        return false;
    }
    log_start_ = testutil::ReadFile(LogPath()).size();
    return true;
}

void Bench::Stop() {
    // With --quiet the keeper logs only failures; count what it wrote while
    // measuring (its start line came before).
    const std::string whole = testutil::ReadFile(LogPath());
    const std::string log = whole.substr(std::min(log_start_, whole.size()));
    results_.keeper_log_lines = static_cast<int>(std::count(log.begin(), log.end(), '\n'));
    std::size_t head_end = 0;  // just past the fifth line end, or the end
    for (int line = 0; line < 5 && head_end < log.size(); ++line) {
        const std::size_t end = log.find('\n', head_end);
        head_end = end == std::string::npos ? log.size() : end + 1;
    }
    results_.keeper_log_head = log.substr(0, head_end);
    quiet_.End();
    responder_.Stop();
    keeper_.Stop();
    results_.keeper_time_wait = bench::CountTimeWait(results_.keeper_port);
    results_.responder_time_wait = bench::CountTimeWait(results_.responder_port);
}

// ---------------------------------------------------------------- exchanges

// One exchange as the measured threads make it: counting on only around the
// call itself.
int CountedExchange(Client client, const sockaddr_in& to, const bench::Registration& request) {
    bench::SetCounting(true);
    const int result = client == Client::kLibrary ? RegMCU(request.record())
                                                  : bench::FloorExchange(to, request.request());
    bench::SetCounting(false);
    return result;
}

// One exchanging thread's share of a slice and what it measured.
struct Worker {
    int share = 0;
    std::uint64_t first_id = 0;
    std::vector<std::uint32_t> latencies_ns;
    double cpu_seconds = 0;
    std::uint64_t failures = 0;
};

// The loop of one exchanging thread: waits for `go`, then makes its share
// of exchanges, timing each.
void RunWorker(Worker& w, Client client, const sockaddr_in& to, std::atomic<int>& ready,
               const std::atomic<bool>& go) {
    bench::Registration request;
    w.latencies_ns.reserve(static_cast<std::size_t>(w.share));
    ready.fetch_add(1);
    while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
    const double cpu_start = ThreadCpuSeconds();
    for (int i = 0; i < w.share; ++i) {
        request.SetId(w.first_id + static_cast<std::uint64_t>(i));
        const Clock::time_point start = Clock::now();
        if (CountedExchange(client, to, request) != 0) ++w.failures;
        const Clock::time_point end = Clock::now();
        w.latencies_ns.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()));
    }
    w.cpu_seconds = ThreadCpuSeconds() - cpu_start;
}

// The figures of one slice, added to its series as one more round.
struct Slice {
    int exchanges = 0;
    double seconds = 0;
    double server_cpu_seconds = -1;  // negative when it could not be read
    std::uint64_t allocations = 0;
};

void AddRound(Series& series, const Slice& slice, const std::vector<Worker>& workers) {
    double cpu = 0;
    for (const Worker& w : workers) {
        cpu += w.cpu_seconds;
        series.failures += w.failures;
        series.latencies_ns.insert(series.latencies_ns.end(), w.latencies_ns.begin(),
                                   w.latencies_ns.end());
    }
    const double exchanges = static_cast<double>(slice.exchanges);
    series.round_rates.push_back(exchanges / slice.seconds);
    series.round_cpu_us.push_back(cpu * 1e6 / exchanges);
    series.seconds += slice.seconds;
    series.cpu_seconds += cpu;
    if (slice.server_cpu_seconds >= 0) series.server_cpu_seconds += slice.server_cpu_seconds;
    series.exchanges += static_cast<std::uint64_t>(slice.exchanges);
    series.allocations += slice.allocations;
}

// Runs `count` exchanges of a configuration on its threads and adds them to
// the series as one round. The clock runs from releasing the threads (all
// created and waiting) until the last one has finished.
void RunSlice(Bench& b, Series& series, int count) {
    const std::uint16_t port = b.PortOf(series.target);
    if (series.client == Client::kLibrary) SetMCUKeeper(kLoopbackHost, port, series.limit);
    const sockaddr_in to = testnet::LoopbackAddress(port);

    std::vector<Worker> workers(static_cast<std::size_t>(series.threads));
    for (std::size_t t = 0; t < workers.size(); ++t) {
        workers[t].share =
            count / series.threads + (static_cast<int>(t) < count % series.threads ? 1 : 0);
        workers[t].first_id = b.TakeIds(workers[t].share);
    }
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (Worker& w : workers) {
        threads.emplace_back(
            [&w, &series, &to, &ready, &go] { RunWorker(w, series.client, to, ready, go); });
    }
    while (ready.load() < series.threads) std::this_thread::yield();

    Slice slice;
    slice.exchanges = count;
    const std::uint64_t allocations_before = bench::CountedAllocations();
    const double server_cpu_before = b.ServerCpuSeconds(series.target);
    const Clock::time_point start = Clock::now();
    go.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    slice.seconds = SecondsBetween(start, Clock::now());
    const double server_cpu_after = b.ServerCpuSeconds(series.target);
    if (server_cpu_before >= 0 && server_cpu_after >= 0) {
        slice.server_cpu_seconds = server_cpu_after - server_cpu_before;
    }
    slice.allocations = bench::CountedAllocations() - allocations_before;
    AddRound(series, slice, workers);
}

// ---------------------------------------------------------------- measurements

// The very first calls in the process, counted on their own: stdio may set
// up the standard output buffer on the library's first log line.
void MeasureFirstCalls(Bench& b) {
    bench::Registration request;
    const sockaddr_in to = testnet::LoopbackAddress(b.results().keeper_port);
    SetMCUKeeper(kLoopbackHost, b.results().keeper_port, 0);
    request.SetId(b.TakeIds(1));
    std::uint64_t before = bench::CountedAllocations();
    CountedExchange(Client::kLibrary, to, request);
    b.results().first_call_allocations = bench::CountedAllocations() - before;
    request.SetId(b.TakeIds(1));
    before = bench::CountedAllocations();
    CountedExchange(Client::kFloor, to, request);
    b.results().first_floor_allocations = bench::CountedAllocations() - before;
}

// Uncounted, unmeasured exchanges that bring caches, the keeper and the
// responder to their steady state.
void WarmUp(Bench& b) {
    for (Target target : {Target::kKeeper, Target::kResponder}) {
        for (Client client : {Client::kLibrary, Client::kFloor}) {
            Series scratch{client, target, 0, 1};
            RunSlice(b, scratch, kWarmUpExchanges);
        }
    }
}

// Per thread count: six configurations (floor, library, library with a
// limit; keeper and responder), each cut into rounds; every round runs all
// six, in reverse order on odd rounds, so drift over time (the keeper's
// growing table, other load) falls on all alike and each round gives one
// library/floor ratio taken under the same conditions.
void MeasureExchangeRounds(Bench& b) {
    const Options& options = b.options();
    Results& results = b.results();
    const Clock::time_point start = Clock::now();
    const double machine_cpu_start = bench::MachineTaskCpuSeconds();
    const double own_cpu_start = bench::OwnCpuSeconds() + b.KeeperCpuSeconds();
    for (int threads : options.threads) {
        const std::size_t first = results.series.size();
        for (Target target : {Target::kKeeper, Target::kResponder}) {
            results.series.push_back(Series{Client::kFloor, target, 0, threads});
            results.series.push_back(Series{Client::kLibrary, target, 0, threads});
            results.series.push_back(Series{Client::kLibrary, target, options.limit, threads});
        }
        const std::size_t n = results.series.size() - first;
        std::fprintf(stderr, "quorvane_bench: %d thread(s), %d exchanges x %zu configurations\n",
                     threads, options.exchanges, n);
        for (int round = 0; round < options.rounds; ++round) {
            const int slice = options.exchanges / options.rounds +
                              (round < options.exchanges % options.rounds ? 1 : 0);
            if (slice == 0) continue;
            for (std::size_t k = 0; k < n; ++k) {
                RunSlice(b, results.series[first + (round % 2 == 0 ? k : n - 1 - k)], slice);
            }
        }
    }
    // Other processes' CPU time meanwhile: the machine's task time less this
    // process's and the keeper's.
    const double machine_cpu_end = bench::MachineTaskCpuSeconds();
    const double own_cpu_end = bench::OwnCpuSeconds() + b.KeeperCpuSeconds();
    results.rounds_seconds = SecondsBetween(start, Clock::now());
    if (machine_cpu_start >= 0 && machine_cpu_end >= 0) {
        results.other_cpu_seconds =
            (machine_cpu_end - machine_cpu_start) - (own_cpu_end - own_cpu_start);
    }
}

// System calls per exchange of the floor client and of the library without
// and with a limit, against the keeper, one thread.
void MeasureSystemCalls(Bench& b) {
    const struct {
        Client client;
        int limit;
    } kCounted[] = {
        {Client::kFloor, 0}, {Client::kLibrary, 0}, {Client::kLibrary, b.options().limit}};
    for (const auto& c : kCounted) {
        b.results().system_calls.push_back(
            bench::CountSystemCalls(c.client, c.limit, b.results().keeper_port,
                                    b.TakeIds(bench::kIdsPerSystemCallCount), b.work_dir()));
    }
}

bench::TimeoutProbe MeasureTimeout(Bench& b, const char* what, std::uint16_t port, int limit) {
    bench::TimeoutProbe probe{what, limit};
    bench::Registration request;
    request.SetId(b.TakeIds(1));
    SetMCUKeeper(kLoopbackHost, port, limit);  // a time-out leaves the limit at -1
    const std::uint64_t before = bench::CountedAllocations();
    const Clock::time_point start = Clock::now();
    bench::SetCounting(true);
    probe.result = RegMCU(request.record());
    bench::SetCounting(false);
    const Clock::time_point end = Clock::now();
    probe.elapsed_ms = SecondsBetween(start, end) * 1000.0;
    probe.allocations = bench::CountedAllocations() - before;
    return probe;
}

// Two kinds of time-out with limits of 1 and 2 s: a connect that never
// completes (full accept queue) and a reply that never comes. The calls run
// on the CPUs the process had at start, pinned or not: what is measured is
// when the library ends its wait.
void MeasureTimeouts(Bench& b) {
    const UnpinnedThread unpinned;
    const testnet::UnansweredListener stalled;
    bench::SilentAcceptor silent;
    std::string error;
    if (stalled.port() == 0) error = "cannot set up the listener with a full accept queue";
    if (!error.empty() || !silent.Start(error)) {
        std::fprintf(stderr, "quorvane_bench: time-out listeners: %s\n", error.c_str());
        b.results().timeout_setup_failed = true;
        return;
    }
    for (int limit : {1, 2}) {
        b.results().timeouts.push_back(
            MeasureTimeout(b, "connect never completes", stalled.port(), limit));
    }
    for (int limit : {1, 2}) {
        b.results().timeouts.push_back(
            MeasureTimeout(b, "reply never comes", silent.port(), limit));
    }
}

bool Always(const Options&) { return true; }
bool WantSystemCalls(const Options& options) { return options.system_calls; }
bool WantTimeouts(const Options& options) { return options.timeouts; }

// What one run measures, in this order.
struct Measurement {
    const char* name;
    bool (*wanted)(const Options&);
    void (*run)(Bench&);
};

constexpr Measurement kMeasurements[] = {
    {"first calls", Always, MeasureFirstCalls},
    {"warm-up", Always, WarmUp},
    {"exchange rounds", Always, MeasureExchangeRounds},
    {"system calls per exchange (perf stat)", WantSystemCalls, MeasureSystemCalls},
    {"time-outs (about 6 s)", WantTimeouts, MeasureTimeouts},
};

// Starts the servers, runs every wanted measurement and stops the servers.
bool Measure(const Options& options, Results& results) {
    Bench b{options, results};
    if (!b.Start()) return false;
    for (const Measurement& m : kMeasurements) {
        if (!m.wanted(options)) continue;
        std::fprintf(stderr, "quorvane_bench: %s\n", m.name);
        m.run(b);
    }
    b.Stop();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (bench::IsCountChild(argc, argv)) return bench::RunCountChild(argc, argv);
    Options options;
    if (const int status = bench::ParseOptions(argc, argv, &options); status != 0) {
        return status < 0 ? 0 : status;
    }
    // Before any thread or the keeper starts, so all of them inherit it.
    if (!PinToCpus(&options)) {
        std::fprintf(stderr, "quorvane_bench: cannot pin to the CPUs given\n");
        return 1;
    }
    const Clock::time_point run_start = Clock::now();
    Results results;
    results.load_before = LoadAverage();
    results.fds_before = qtest::OpenDescriptorCount();
    results.counter_ok = AllocatorSelfCheck();
    if (!Measure(options, results)) return 1;
    results.fds_after = qtest::OpenDescriptorCount();
    results.run_seconds = SecondsBetween(run_start, Clock::now());
    results.load_after = LoadAverage();

    bench::PrintReport(argc, argv, options, results);
    const bool all_pass = bench::PrintGoals(options, results);
    return options.check && !all_pass ? 1 : 0;
}
