// quorvane_bench: measures RegMCU over loopback TCP next to a floor client
// that makes only the bare system calls, against the reference keeper and
// against a minimal responder built in here; counts heap allocations on the
// exchanging threads; measures how long time-outs really take; checks that
// no descriptor and no client-side TIME_WAIT socket is left behind.
// A measurement program: it exits 0 unless --check is given and a goal fails.
#include <fcntl.h>
#include <sched.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "loopback.h"
#include "process_util.h"
#include "quorvane.h"

#ifndef QUORVANE_BENCH_BUILD_TYPE
#define QUORVANE_BENCH_BUILD_TYPE "unknown"
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLoopbackHost = "127.0.0.1";
constexpr int kWarmUpExchanges = 300;

// ---------------------------------------------------------------- options

struct Options {
    int exchanges = 20000;  // per configuration, all threads and rounds together
    int rounds = 10;        // each configuration is run in this many slices, interleaved
    int limit = 5;          // seconds, for the runs with a time limit
    std::vector<int> threads{1, 2, 8};
    std::vector<int> pin;  // CPUs for the whole run (bench, responder, keeper); empty: all
    int responder_threads = 2;
    bool timeouts = true;
    bool check = false;
    bool quick = false;
};

void PrintUsage(std::FILE* to) {
    std::fprintf(to,
                 "usage: quorvane_bench [options]\n"
                 "\n"
                 "Measures RegMCU against the reference keeper (started here with --memory\n"
                 "--quiet) and against a minimal built-in responder, side by side with a\n"
                 "floor client making only the bare system calls.\n"
                 "\n"
                 "options:\n"
                 "  --exchanges N          exchanges per configuration (default 20000)\n"
                 "  --rounds R             interleaved slices per configuration (default 10)\n"
                 "  --limit S              time limit in seconds for the limited runs (default 5)\n"
                 "  --threads A,B,...      host thread counts (default 1,2,8)\n"
                 "  --responder-threads N  threads of the minimal responder (default 2)\n"
                 "  --pin A,B,...          run everything (keeper included) on these CPUs only\n"
                 "  --quick                2000 exchanges, 4 rounds\n"
                 "  --no-timeouts          skip the time-out measurements (about 6 s)\n"
                 "  --check                exit 1 when a goal fails\n"
                 "  --help                 show this text\n"
                 "\n"
                 "The library's log lines (one per exchange, on standard output) go to\n"
                 "/dev/null while measuring; the report goes to standard output after.\n");
}

bool ParsePositive(const char* text, int* out) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value <= 0 || value > 100000000) return false;
    *out = static_cast<int>(value);
    return true;
}

// A comma-separated list of numbers in [minimum, maximum].
bool ParseList(const char* text, int minimum, int maximum, std::vector<int>* out) {
    std::vector<int> list;
    std::string item;
    for (const char* p = text;; ++p) {
        if (*p == ',' || *p == '\0') {
            char* end = nullptr;
            const long n = std::strtol(item.c_str(), &end, 10);
            if (item.empty() || *end != '\0' || n < minimum || n > maximum) return false;
            list.push_back(static_cast<int>(n));
            item.clear();
            if (*p == '\0') break;
        } else {
            item += *p;
        }
    }
    *out = list;
    return !list.empty();
}

bool ParseThreadList(const char* text, std::vector<int>* out) {
    return ParseList(text, 1, 256, out);
}

bool ParseCpuList(const char* text, std::vector<int>* out) {
    return ParseList(text, 0, CPU_SETSIZE - 1, out);
}

// Returns 0 to go on, or the exit status to end with.
int ParseOptions(int argc, char** argv, Options* options) {
    bool exchanges_given = false;
    bool rounds_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        if (arg == "--help") {
            PrintUsage(stdout);
            return -1;
        } else if (arg == "--quick") {
            options->quick = true;
        } else if (arg == "--check") {
            options->check = true;
        } else if (arg == "--no-timeouts") {
            options->timeouts = false;
        } else if (arg == "--exchanges" && value != nullptr) {
            ok = ParsePositive(value, &options->exchanges);
            exchanges_given = true;
            ++i;
        } else if (arg == "--rounds" && value != nullptr) {
            ok = ParsePositive(value, &options->rounds);
            rounds_given = true;
            ++i;
        } else if (arg == "--limit" && value != nullptr) {
            ok = ParsePositive(value, &options->limit);
            ++i;
        } else if (arg == "--threads" && value != nullptr) {
            ok = ParseThreadList(value, &options->threads);
            ++i;
        } else if (arg == "--pin" && value != nullptr) {
            ok = ParseCpuList(value, &options->pin);
            ++i;
        } else if (arg == "--responder-threads" && value != nullptr) {
            ok = ParsePositive(value, &options->responder_threads) &&
                 options->responder_threads <= 64;
            ++i;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "quorvane_bench: bad option or value: %s\n", arg.c_str());
            PrintUsage(stderr);
            return 64;
        }
    }
    if (options->quick) {
        if (!exchanges_given) options->exchanges = 2000;
        if (!rounds_given) options->rounds = 4;
    }
    return 0;
}

// ---------------------------------------------------------------- helpers

double SecondsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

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

// A unique registration id ("qb" and 14 digits, zero-padded to 24 bytes),
// so the keeper acknowledges every registration.
void WriteRecord(unsigned char* record, std::uint64_t id) {
    std::memset(record, 0, bench::kRecordSize);
    record[0] = 'q';
    record[1] = 'b';
    for (int i = 15; i >= 2; --i) {
        record[i] = static_cast<unsigned char>('0' + id % 10);
        id /= 10;
    }
}

void WriteRequestHeader(unsigned char* request) {
    request[0] = bench::kRecordSize;  // payload length, little-endian
    request[1] = 0;
    request[2] = 20;  // registration
    request[3] = 0;
}

// ---------------------------------------------------------------- runs

enum class Client { kLibrary, kFloor };
enum class Target { kKeeper, kResponder };

const char* ClientName(Client c) { return c == Client::kLibrary ? "library" : "floor"; }
const char* TargetName(Target t) { return t == Target::kKeeper ? "keeper" : "responder"; }

// One configuration's figures, summed over its rounds.
struct Series {
    Series(Client c, Target t, int limit_seconds, int thread_count)
        : client(c), target(t), limit(limit_seconds), threads(thread_count) {}

    Client client;
    Target target;
    int limit;  // 0: none
    int threads;
    double seconds = 0;
    double cpu_seconds = 0;         // CPU time of the exchanging threads
    double server_cpu_seconds = 0;  // CPU time of the keeper or the responder
    std::uint64_t exchanges = 0;
    std::uint64_t failures = 0;
    std::uint64_t allocations = 0;
    std::vector<std::uint32_t> latencies_ns;
    std::vector<double> round_rates;  // exchanges/s of each round

    double Rate() const { return seconds > 0 ? static_cast<double>(exchanges) / seconds : 0; }
    double CpuUsPerExchange() const {
        return exchanges > 0 ? cpu_seconds * 1e6 / static_cast<double>(exchanges) : 0;
    }
    double ServerCpuUsPerExchange() const {
        return exchanges > 0 ? server_cpu_seconds * 1e6 / static_cast<double>(exchanges) : 0;
    }
    // The q-quantile of the per-exchange latencies, in microseconds.
    double LatencyUs(double q) const {
        if (latencies_ns.empty()) return 0;
        std::vector<std::uint32_t> sorted = latencies_ns;
        const std::size_t k = std::min(
            sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())));
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k),
                         sorted.end());
        return sorted[k] / 1000.0;
    }
};

std::uint64_t g_next_id = 1;

// The serving side, for its CPU time.
int g_keeper_pid = -1;
const bench::MinimalResponder* g_responder = nullptr;

double ServerCpuSeconds(Target target) {
    if (target == Target::kKeeper) return bench::ProcessCpuSeconds(g_keeper_pid);
    return g_responder != nullptr ? g_responder->CpuSeconds() : -1;
}

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One exchange as the measured threads make it: counting on only around the
// call itself.
int CountedExchange(Client client, const sockaddr_in& to, const unsigned char* request) {
    bench::SetCounting(true);
    const int result =
        client == Client::kLibrary ? RegMCU(request + 4) : bench::FloorExchange(to, request);
    bench::SetCounting(false);
    return result;
}

// Runs `count` exchanges of a configuration on its threads and adds the
// figures to the series. The clock runs from releasing the threads (all
// created and waiting) until the last one has finished.
void RunSlice(Series& series, std::uint16_t port, int count) {
    if (series.client == Client::kLibrary) SetMCUKeeper(kLoopbackHost, port, series.limit);
    const sockaddr_in to = bench::LoopbackAddress(port);
    const int threads = series.threads;
    const std::uint64_t first_id = g_next_id;
    g_next_id += static_cast<std::uint64_t>(count);

    std::vector<std::vector<std::uint32_t>> latencies(threads);
    std::vector<int> shares(threads, count / threads);
    for (int t = 0; t < count % threads; ++t) ++shares[t];
    for (int t = 0; t < threads; ++t) latencies[t].reserve(shares[t]);

    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<std::uint64_t> failures{0};
    std::vector<double> cpu(threads, 0.0);
    std::vector<std::thread> workers;
    std::uint64_t next_id = first_id;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t, id = next_id] {
            unsigned char request[bench::kRequestSize];
            WriteRequestHeader(request);
            std::vector<std::uint32_t>& mine = latencies[t];
            std::uint64_t failed = 0;
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            const double cpu_start = ThreadCpuSeconds();
            for (int i = 0; i < shares[t]; ++i) {
                WriteRecord(request + 4, id + static_cast<std::uint64_t>(i));
                const Clock::time_point start = Clock::now();
                if (CountedExchange(series.client, to, request) != 0) ++failed;
                const Clock::time_point end = Clock::now();
                mine.push_back(static_cast<std::uint32_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()));
            }
            cpu[t] = ThreadCpuSeconds() - cpu_start;
            failures.fetch_add(failed);
        });
        next_id += static_cast<std::uint64_t>(shares[t]);
    }
    while (ready.load() < threads) std::this_thread::yield();
    const std::uint64_t allocations_before = bench::CountedAllocations();
    const double server_cpu_before = ServerCpuSeconds(series.target);
    const Clock::time_point start = Clock::now();
    go.store(true, std::memory_order_release);
    for (auto& w : workers) w.join();
    const Clock::time_point end = Clock::now();
    const double server_cpu_after = ServerCpuSeconds(series.target);

    series.seconds += SecondsBetween(start, end);
    series.round_rates.push_back(static_cast<double>(count) / SecondsBetween(start, end));
    for (double c : cpu) series.cpu_seconds += c;
    if (server_cpu_before >= 0 && server_cpu_after >= 0) {
        series.server_cpu_seconds += server_cpu_after - server_cpu_before;
    }
    series.exchanges += static_cast<std::uint64_t>(count);
    series.failures += failures.load();
    series.allocations += bench::CountedAllocations() - allocations_before;
    for (const auto& l : latencies) {
        series.latencies_ns.insert(series.latencies_ns.end(), l.begin(), l.end());
    }
}

// Uncounted, unmeasured exchanges that bring caches, the keeper and the
// responder to their steady state.
void WarmUp(Client client, std::uint16_t port) {
    Series scratch{client, Target::kKeeper, 0, 1};
    RunSlice(scratch, port, kWarmUpExchanges);
}

// ---------------------------------------------------------------- time-outs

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

TimeoutProbe MeasureTimeout(const char* what, std::uint16_t port, int limit) {
    TimeoutProbe probe{what, limit};
    unsigned char record[bench::kRecordSize];
    WriteRecord(record, g_next_id++);
    SetMCUKeeper(kLoopbackHost, port, limit);  // a time-out leaves the limit at -1
    const std::uint64_t before = bench::CountedAllocations();
    const Clock::time_point start = Clock::now();
    bench::SetCounting(true);
    probe.result = RegMCU(record);
    bench::SetCounting(false);
    const Clock::time_point end = Clock::now();
    probe.elapsed_ms = SecondsBetween(start, end) * 1000.0;
    probe.allocations = bench::CountedAllocations() - before;
    return probe;
}

// ---------------------------------------------------------------- report

struct Goal {
    std::string text;
    bool pass;
};

const Series* Find(const std::vector<Series>& all, Client c, Target t, int limit, int threads) {
    for (const auto& s : all) {
        if (s.client == c && s.target == t && s.limit == limit && s.threads == threads) return &s;
    }
    return nullptr;
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

// Round-by-round exchanges/s ratios of two series run in the same rounds:
// each pair ran close together in time, so outside load hits both alike.
struct RoundRatios {
    double median = 0;
    double low = 0;
    double high = 0;
};

RoundRatios CompareRounds(const Series& a, const Series& b) {
    std::vector<double> ratios;
    for (std::size_t r = 0; r < a.round_rates.size() && r < b.round_rates.size(); ++r) {
        ratios.push_back(Ratio(a.round_rates[r], b.round_rates[r]));
    }
    RoundRatios result;
    if (ratios.empty()) return result;
    std::sort(ratios.begin(), ratios.end());
    const std::size_t n = ratios.size();
    result.median = n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    result.low = ratios.front();
    result.high = ratios.back();
    return result;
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

std::string LimitText(int limit) { return limit > 0 ? std::to_string(limit) + " s" : "none"; }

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

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int status = ParseOptions(argc, argv, &options); status != 0) {
        return status < 0 ? 0 : status;
    }
    if (!options.pin.empty()) {
        // Set before any thread or the keeper starts, so all of them inherit it.
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : options.pin) CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) {
            std::fprintf(stderr, "quorvane_bench: cannot pin to the CPUs given\n");
            return 1;
        }
    }
    const Clock::time_point run_start = Clock::now();
    const std::string load_before = LoadAverage();
    const int fds_before = bench::OpenDescriptorCount();
    const bool counter_ok = AllocatorSelfCheck();

    int exit_status = 0;
    std::vector<Series> all;
    std::vector<TimeoutProbe> timeouts;
    std::uint16_t keeper_port = 0;
    std::uint16_t responder_port = 0;
    std::uint64_t first_call_allocations = 0;
    std::uint64_t first_floor_allocations = 0;
    std::string setup_error;
    bench::TimeWaitCount keeper_time_wait;
    bench::TimeWaitCount responder_time_wait;
    bool timeout_setup_failed = false;
    double measuring_seconds = 0;
    double other_cpu_seconds = 0;
    int keeper_log_lines = -1;
    {
        testutil::TempDir dir;
        testutil::KeeperProcess keeper;
        // Room for every registration the run makes, so none is refused.
        const long long registrations =
            9LL * options.exchanges * static_cast<long long>(options.threads.size()) + 100000;
        if (!keeper.Start({"--memory", "--quiet", "--max-endpoints", std::to_string(registrations)},
                          dir.path() + "/mcukeeper.log")) {
            std::fprintf(stderr, "quorvane_bench: cannot start the keeper: %s\n",
                         keeper.error().c_str());
            return 1;
        }
        keeper_port = keeper.port();
        g_keeper_pid = static_cast<int>(keeper.pid());
        bench::MinimalResponder responder;
        if (!responder.Start(options.responder_threads, setup_error)) {
            std::fprintf(stderr, "quorvane_bench: cannot start the responder: %s\n",
                         setup_error.c_str());
            return 1;
        }
        responder_port = responder.port();
        g_responder = &responder;
        const std::uint16_t ports[2] = {keeper_port, responder_port};

        StdoutToNull quiet;
        if (!quiet.Begin()) {
            std::fprintf(stderr, "quorvane_bench: cannot redirect standard output\n");
            return 1;
        }

        // CPU time of everything else on the machine while measuring: the
        // machine's task time less this process's and the keeper's.
        const std::string log_path = dir.path() + "/mcukeeper.log";
        const std::size_t log_start = testutil::ReadFile(log_path).size();
        const Clock::time_point measuring_start = Clock::now();
        const double machine_cpu_start = bench::MachineTaskCpuSeconds();
        const double own_cpu_start =
            bench::OwnCpuSeconds() + bench::ProcessCpuSeconds(g_keeper_pid);

        // The very first call in the process, counted on its own: stdio may
        // set up the standard output buffer on the first log line.
        {
            unsigned char request[bench::kRequestSize];
            WriteRequestHeader(request);
            WriteRecord(request + 4, g_next_id++);
            SetMCUKeeper(kLoopbackHost, keeper_port, 0);
            std::uint64_t before = bench::CountedAllocations();
            CountedExchange(Client::kLibrary, bench::LoopbackAddress(keeper_port), request);
            first_call_allocations = bench::CountedAllocations() - before;
            WriteRecord(request + 4, g_next_id++);
            before = bench::CountedAllocations();
            CountedExchange(Client::kFloor, bench::LoopbackAddress(keeper_port), request);
            first_floor_allocations = bench::CountedAllocations() - before;
        }
        for (std::uint16_t port : ports) {
            WarmUp(Client::kLibrary, port);
            WarmUp(Client::kFloor, port);
        }

        // Per thread count: six configurations, each cut into rounds; every
        // round runs all six, in reverse order on odd rounds, so drift over
        // time (the keeper's growing table, other load) falls on all alike.
        for (int threads : options.threads) {
            const std::size_t first = all.size();
            for (Target target : {Target::kKeeper, Target::kResponder}) {
                all.push_back(Series{Client::kFloor, target, 0, threads});
                all.push_back(Series{Client::kLibrary, target, 0, threads});
                all.push_back(Series{Client::kLibrary, target, options.limit, threads});
            }
            std::fprintf(stderr,
                         "quorvane_bench: %d thread(s), %d exchanges x %zu configurations\n",
                         threads, options.exchanges, all.size() - first);
            for (int round = 0; round < options.rounds; ++round) {
                const int slice = options.exchanges / options.rounds +
                                  (round < options.exchanges % options.rounds ? 1 : 0);
                if (slice == 0) continue;
                const std::size_t n = all.size() - first;
                for (std::size_t k = 0; k < n; ++k) {
                    Series& s = all[first + (round % 2 == 0 ? k : n - 1 - k)];
                    RunSlice(s, s.target == Target::kKeeper ? keeper_port : responder_port, slice);
                }
            }
        }

        if (options.timeouts) {
            std::fprintf(stderr, "quorvane_bench: time-outs (about 6 s)\n");
            bench::FullBacklogListener stalled;
            bench::SilentAcceptor silent;
            if (!stalled.Start(setup_error) || !silent.Start(setup_error)) {
                std::fprintf(stderr, "quorvane_bench: time-out listeners: %s\n",
                             setup_error.c_str());
                timeout_setup_failed = true;
            } else {
                for (int limit : {1, 2}) {
                    timeouts.push_back(
                        MeasureTimeout("connect never completes", stalled.port(), limit));
                }
                for (int limit : {1, 2}) {
                    timeouts.push_back(MeasureTimeout("reply never comes", silent.port(), limit));
                }
            }
        }

        const double machine_cpu_end = bench::MachineTaskCpuSeconds();
        const double own_cpu_end = bench::OwnCpuSeconds() + bench::ProcessCpuSeconds(g_keeper_pid);
        measuring_seconds = SecondsBetween(measuring_start, Clock::now());
        if (machine_cpu_start >= 0 && machine_cpu_end >= 0) {
            other_cpu_seconds =
                (machine_cpu_end - machine_cpu_start) - (own_cpu_end - own_cpu_start);
        }

        // With --quiet the keeper logs only failures; count what it wrote
        // while measuring (its start line came before).
        const std::string log = testutil::ReadFile(log_path);
        keeper_log_lines = static_cast<int>(
            std::count(log.begin() + static_cast<std::ptrdiff_t>(std::min(log_start, log.size())),
                       log.end(), '\n'));

        quiet.End();
        g_responder = nullptr;
        responder.Stop();
        keeper.Stop();
        keeper_time_wait = bench::CountTimeWait(keeper_port);
        responder_time_wait = bench::CountTimeWait(responder_port);
    }
    const int fds_after = bench::OpenDescriptorCount();
    const double run_seconds = SecondsBetween(run_start, Clock::now());
    const std::string load_after = LoadAverage();

    // ------------------------------------------------------------ report
    utsname host{};
    uname(&host);
    std::printf("# quorvane_bench\n\n");
    std::printf("command:");
    for (int i = 0; i < argc; ++i) std::printf(" %s", argv[i]);
    std::printf("\nbuild type: %s; cores online (nproc): %ld; kernel: %s %s\n",
                QUORVANE_BENCH_BUILD_TYPE[0] != '\0' ? QUORVANE_BENCH_BUILD_TYPE : "(none set)",
                sysconf(_SC_NPROCESSORS_ONLN), host.sysname, host.release);
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    std::printf("load average (1, 5, 15 min) before: %s; after: %s (includes this run)\n",
                load_before.c_str(), load_after.c_str());
    if (measuring_seconds > 0 && cpus > 0) {
        // The machine's figure is sampled per clock tick, this run's is exact:
        // a small negative difference is sampling error and shown as 0.
        std::printf(
            "CPU time used by other processes while measuring: about %.1f s in %.1f s (%.0f%% "
            "of %ld CPUs)\n",
            std::max(other_cpu_seconds, 0.0), measuring_seconds,
            100.0 * std::max(other_cpu_seconds, 0.0) /
                (measuring_seconds * static_cast<double>(cpus)),
            cpus);
    }
    std::printf(
        "keeper: mcukeeper --memory --quiet (single process, port %u); minimal responder: "
        "%d thread(s), blocking accept/read/send/close (port %u)\n",
        static_cast<unsigned>(keeper_port), options.responder_threads,
        static_cast<unsigned>(responder_port));
    std::printf(
        "%d exchanges per configuration in %d interleaved rounds; time limit of the "
        "limited runs: %d s; the library's log lines (fd 1) went to /dev/null while "
        "measuring\n\n",
        options.exchanges, options.rounds, options.limit);
    if (!options.pin.empty()) {
        std::printf("pinned (bench, responder and keeper) to CPU(s):");
        for (int cpu : options.pin) std::printf(" %d", cpu);
        std::printf("\n\n");
    }

    std::printf("## Throughput and latency (RegMCU, 28-byte request, 4-byte reply)\n\n");
    std::printf(
        "| target | client | limit | threads | exchanges | failed | exchanges/s | "
        "median us | p99 us | client CPU us/exchange | server CPU us/exchange | "
        "heap allocs |\n");
    std::printf("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& s : all) {
        std::printf(
            "| %s | %s | %s | %d | %llu | %llu | %.0f | %.1f | %.1f | %.1f | %.1f | %llu |\n",
            TargetName(s.target), ClientName(s.client), LimitText(s.limit).c_str(), s.threads,
            static_cast<unsigned long long>(s.exchanges),
            static_cast<unsigned long long>(s.failures), s.Rate(), s.LatencyUs(0.5),
            s.LatencyUs(0.99), s.CpuUsPerExchange(), s.ServerCpuUsPerExchange(),
            static_cast<unsigned long long>(s.allocations));
    }
    std::printf(
        "\n(CPU time on the exchanging threads (client) and in the keeper process or "
        "the responder threads (server), user and system; the kernel's loopback "
        "delivery is charged to whichever side is sending.)\n");

    std::printf("\n## Library / floor (same target, same threads; floor has no limit)\n\n");
    std::printf(
        "| target | library limit | threads | exchanges/s | per round: median "
        "[min, max] | median latency | client CPU per exchange (us more) |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|\n");
    for (const auto& s : all) {
        if (s.client != Client::kLibrary) continue;
        const Series* floor = Find(all, Client::kFloor, s.target, 0, s.threads);
        if (floor == nullptr) continue;
        const RoundRatios rounds = CompareRounds(s, *floor);
        std::printf("| %s | %s | %d | %.3f | %.3f [%.3f, %.3f] | %.3f | %.3f (%+.1f) |\n",
                    TargetName(s.target), LimitText(s.limit).c_str(), s.threads,
                    Ratio(s.Rate(), floor->Rate()), rounds.median, rounds.low, rounds.high,
                    Ratio(s.LatencyUs(0.5), floor->LatencyUs(0.5)),
                    Ratio(s.CpuUsPerExchange(), floor->CpuUsPerExchange()),
                    s.CpuUsPerExchange() - floor->CpuUsPerExchange());
    }
    std::printf(
        "\n(exchanges/s and median latency: library / floor; CPU: library / floor, and "
        "the difference in us.)\n");

    std::printf("\n## Scaling (exchanges/s at N threads / at 1 thread)\n\n");
    std::printf("| target | client | limit | threads | ratio to 1 thread |\n");
    std::printf("|---|---|---|---:|---:|\n");
    for (const auto& s : all) {
        if (s.threads == 1) continue;
        const Series* one = Find(all, s.client, s.target, s.limit, 1);
        if (one == nullptr) continue;
        std::printf("| %s | %s | %s | %d | %.2f |\n", TargetName(s.target), ClientName(s.client),
                    LimitText(s.limit).c_str(), s.threads, Ratio(s.Rate(), one->Rate()));
    }

    std::uint64_t library_allocations = 0;
    std::uint64_t floor_allocations = 0;
    std::uint64_t library_exchanges = 0;
    for (const auto& s : all) {
        (s.client == Client::kLibrary ? library_allocations : floor_allocations) += s.allocations;
        if (s.client == Client::kLibrary) library_exchanges += s.exchanges;
    }
    std::uint64_t timeout_allocations = 0;
    for (const auto& t : timeouts) timeout_allocations += t.allocations;

    std::printf("\n## Heap\n\n");
    std::printf(
        "allocation counter self-check (malloc, operator new, strdup each counted once): %s\n",
        counter_ok ? "ok" : "FAILED");
    std::printf(
        "allocations on exchanging threads during library calls: %llu in %llu exchanges "
        "(host \"%s\")\n",
        static_cast<unsigned long long>(library_allocations),
        static_cast<unsigned long long>(library_exchanges), kLoopbackHost);
    std::printf("allocations during floor exchanges: %llu\n",
                static_cast<unsigned long long>(floor_allocations));
    std::printf("allocations during the time-out calls: %llu\n",
                static_cast<unsigned long long>(timeout_allocations));
    std::printf(
        "first library call in the process (before warm-up, not in the figures above): "
        "%llu allocation(s); first floor exchange: %llu\n",
        static_cast<unsigned long long>(first_call_allocations),
        static_cast<unsigned long long>(first_floor_allocations));

    if (!timeouts.empty()) {
        std::printf("\n## Time-outs\n\n");
        std::printf("| case | limit | returned | measured ms | overshoot ms |\n");
        std::printf("|---|---:|---:|---:|---:|\n");
        for (const auto& t : timeouts) {
            std::printf("| %s | %d s | %d | %.1f | %+.1f |\n", t.what, t.limit, t.result,
                        t.elapsed_ms, t.OvershootMs());
        }
    }

    std::printf("\n## Descriptors and ports\n\n");
    std::printf("open descriptors before: %d, after: %d\n", fds_before, fds_after);
    std::printf("keeper log lines written while measuring (with --quiet: failures only): %d\n",
                keeper_log_lines);
    std::printf(
        "TIME_WAIT sockets to the keeper port %u: client side %d, keeper side %d; to the "
        "responder port %u: client side %d, responder side %d\n",
        static_cast<unsigned>(keeper_port), keeper_time_wait.client_side,
        keeper_time_wait.server_side, static_cast<unsigned>(responder_port),
        responder_time_wait.client_side, responder_time_wait.server_side);

    // ------------------------------------------------------------ goals
    std::vector<Goal> goals;
    std::uint64_t failed_exchanges = 0;
    for (const auto& s : all) failed_exchanges += s.failures;
    goals.push_back({"every exchange answered (" + std::to_string(failed_exchanges) + " failed)",
                     failed_exchanges == 0});
    char text[256];
    const Series* floor1 = Find(all, Client::kFloor, Target::kKeeper, 0, 1);
    const Series* lib1 = Find(all, Client::kLibrary, Target::kKeeper, 0, 1);
    const Series* lib1_limit = Find(all, Client::kLibrary, Target::kKeeper, options.limit, 1);
    const Series* lib2 = Find(all, Client::kLibrary, Target::kKeeper, 0, 2);
    if (floor1 != nullptr && lib1 != nullptr && lib1_limit != nullptr) {
        const double r = Ratio(lib1->Rate(), floor1->Rate());
        std::snprintf(text, sizeof text,
                      "library >= 0.9 x floor, keeper, 1 thread, no limit (%.3f)", r);
        goals.push_back({text, r >= 0.9});
        const double rl = Ratio(lib1_limit->Rate(), floor1->Rate());
        std::snprintf(text, sizeof text,
                      "library >= 0.8 x floor, keeper, 1 thread, %d s limit (%.3f)", options.limit,
                      rl);
        goals.push_back({text, rl >= 0.8});
    }
    const Series* floor2 = Find(all, Client::kFloor, Target::kKeeper, 0, 2);
    if (lib1 != nullptr && lib2 != nullptr && floor1 != nullptr && floor2 != nullptr) {
        const double r = Ratio(lib2->Rate(), lib1->Rate());
        std::snprintf(text, sizeof text,
                      "library 2 threads >= 1.2 x 1 thread, keeper, no limit (%.2f; the floor "
                      "client: %.2f)",
                      r, Ratio(floor2->Rate(), floor1->Rate()));
        goals.push_back({text, r >= 1.2});
    }
    goals.push_back({"allocation counter works", counter_ok});
    goals.push_back({"0 heap allocations in library exchanges (" +
                         std::to_string(library_allocations + timeout_allocations) + ")",
                     library_allocations + timeout_allocations == 0});
    if (!timeouts.empty()) {
        double worst = 0;
        bool all_within = true;
        for (const auto& t : timeouts) {
            worst = std::max(worst, std::abs(t.OvershootMs()));
            all_within = all_within && t.Within(50.0);
        }
        std::snprintf(text, sizeof text,
                      "time-outs end within 50 ms after the limit (largest |overshoot| %.1f ms)",
                      worst);
        goals.push_back({text, all_within});
    }
    if (timeout_setup_failed) goals.push_back({"time-out listeners set up", false});
    goals.push_back({"descriptors after == before (" + std::to_string(fds_before) + ", " +
                         std::to_string(fds_after) + ")",
                     fds_before >= 0 && fds_before == fds_after});
    goals.push_back({"no client-side TIME_WAIT to the keeper (" +
                         std::to_string(keeper_time_wait.client_side) + ")",
                     keeper_time_wait.client_side == 0});

    std::printf("\n## Goals\n\n");
    bool all_pass = true;
    for (const auto& g : goals) {
        std::printf("%s  %s\n", g.pass ? "PASS" : "FAIL", g.text.c_str());
        all_pass = all_pass && g.pass;
    }
    std::printf("\nrun time: %.1f s\n", run_seconds);
    if (options.check && !all_pass) exit_status = 1;
    return exit_status;
}
