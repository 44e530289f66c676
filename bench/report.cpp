/*
 * Turns the collected Results into a Markdown report and a list of PASS, FAIL or SKIP goals.
 * PrintReport writes fixed sections in order: the setting, per-series throughput, library-to-floor
 * ratios, thread scaling, system-call counts, heap allocations, time-outs, and leftover
 * descriptors and TIME_WAIT sockets. Most sections pair a series with another of the same target
 * and threads through Find. PrintGoals derives the goals from the same Results with the thresholds
 * below, prints each with its verdict and returns false when any goal failed; skipped goals do not
 * count as failures.
 */
#include "report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#ifndef QUORVANE_BENCH_BUILD_TYPE
// Fallback when the build defines no build type, so the setting line always has text.
#define QUORVANE_BENCH_BUILD_TYPE "unknown"
#endif

namespace bench {

namespace {

// The goals, for a pinned run: the library's exchanges/s and client CPU per
// exchange as a share of the floor client's (median of per-round ratios,
// keeper, 1 thread), and its system calls per exchange.
constexpr double kNoLimitShare = 0.97;
// The library with a time limit gets a looser share than the 0.97 without one.
constexpr double kLimitShare = 0.9;
// Upper bounds on system calls per exchange; the limited run is allowed one more.
constexpr double kNoLimitCalls = 6;
constexpr double kLimitCalls = 7;
// Counts are whole numbers in a clean run; this leaves room for the odd
// interrupted call, never for a whole extra one.
constexpr double kCallSlack = 0.05;

// True only when the pin list holds exactly one CPU; every pinning-dependent goal uses this rather
// than pin_one.
bool PinnedToOneCpu(const Options& options) { return options.pin.size() == 1; }

void PrintSetting(int argc, char** argv, const Options& options, const Results& results) {
    utsname host{};
    uname(&host);
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    std::printf("# quorvane_bench\n\n");
    std::printf("command:");
    for (int i = 0; i < argc; ++i) std::printf(" %s", argv[i]);
    std::printf("\nbuild type: %s; cores online (nproc): %ld; kernel: %s %s\n",
                QUORVANE_BENCH_BUILD_TYPE[0] != '\0' ? QUORVANE_BENCH_BUILD_TYPE : "(none set)",
                cpus, host.sysname, host.release);
    std::printf("load average (1, 5, 15 min) before: %s; after: %s (includes this run)\n",
                results.load_before.c_str(), results.load_after.c_str());
    // Left out when no round time or CPU count is known, which also avoids dividing by zero.
    if (results.rounds_seconds > 0 && cpus > 0) {
        // The machine's figure is sampled per clock tick, this run's is exact:
        // a small negative difference is sampling error and shown as 0.
        const double other = std::max(results.other_cpu_seconds, 0.0);
        // The share is of all CPUs over the rounds: 2.0 s of other CPU in 10 s on 4 CPUs prints
        // 5%.
        std::printf(
            "CPU time used by other processes during the exchange rounds: about %.1f s in "
            "%.1f s (%.0f%% of %ld CPUs)\n",
            other, results.rounds_seconds,
            100.0 * other / (results.rounds_seconds * static_cast<double>(cpus)), cpus);
    }
    std::printf(
        "keeper: mcukeeper --memory --quiet (single process, port %u); minimal responder: "
        "%d thread(s), blocking accept/read/send/close (port %u)\n",
        static_cast<unsigned>(results.keeper_port), options.responder_threads,
        static_cast<unsigned>(results.responder_port));
    std::printf(
        "%d exchanges per configuration in %d interleaved rounds; time limit of the "
        "limited runs: %d s; the library's log lines (fd 1) went to /dev/null while "
        "measuring\n",
        options.exchanges, options.rounds, options.limit);
    if (options.pin.empty()) {
        std::printf("not pinned: all CPUs (the goals are set for a run with --pinned)\n");
    } else {
        std::printf("pinned (bench, responder and keeper) to CPU(s):");
        for (int cpu : options.pin) std::printf(" %d", cpu);
        std::printf("\n");
    }
}

void PrintThroughput(const Results& results) {
    std::printf("\n## Throughput and latency (RegMCU, 28-byte request, 4-byte reply)\n\n");
    std::printf(
        "| target | client | limit | threads | exchanges | failed | exchanges/s | "
        "median us | p99 us | client CPU us/exchange | server CPU us/exchange | "
        "heap allocs |\n");
    std::printf("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    // One row per series in the order collected; rate, latency and CPU figures come from the
    // series' own summaries.
    for (const auto& s : results.series) {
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
}

void PrintRatios(const Results& results) {
    std::printf("\n## Library / floor (same target, same threads; floor has no limit)\n\n");
    std::printf(
        "| target | library limit | threads | exchanges/s per round: median [min, max] | "
        "whole run | client CPU per round, floor/library: median [min, max] | "
        "client CPU us more | median latency |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& s : results.series) {
        // Only library series get a row, each paired with the floor series of the same target and
        // threads at limit 0; a library series with no such floor is skipped.
        if (s.client != Client::kLibrary) continue;
        const Series* floor = Find(results.series, Client::kFloor, s.target, 0, s.threads);
        if (floor == nullptr) continue;
        const RoundRatios rate = CompareRates(s, *floor);
        const RoundRatios cpu = CompareCpu(s, *floor);
        // The sign in %+.1f makes a library cheaper than the floor show a negative extra CPU.
        std::printf(
            "| %s | %s | %d | %.3f [%.3f, %.3f] | %.3f | %.3f [%.3f, %.3f] | %+.1f | %.3f |\n",
            TargetName(s.target), LimitText(s.limit).c_str(), s.threads, rate.median, rate.low,
            rate.high, Ratio(s.Rate(), floor->Rate()), cpu.median, cpu.low, cpu.high,
            s.CpuUsPerExchange() - floor->CpuUsPerExchange(),
            Ratio(s.LatencyUs(0.5), floor->LatencyUs(0.5)));
    }
    std::printf(
        "\n(library / floor: each round's exchanges/s, and the whole run's; floor / library: "
        "each round's client CPU per exchange (1 = as cheap as the floor); the library's "
        "extra client CPU per exchange over the whole run; median latency.)\n");
}

void PrintScaling(const Results& results) {
    std::printf("\n## Scaling (exchanges/s at N threads / at 1 thread)\n\n");
    std::printf("| target | client | limit | threads | ratio to 1 thread |\n");
    std::printf("|---|---|---|---:|---:|\n");
    for (const auto& s : results.series) {
        // 1-thread series are the baseline, not rows; every other series is divided by the
        // 1-thread series of the same client, target and limit.
        if (s.threads == 1) continue;
        const Series* one = Find(results.series, s.client, s.target, s.limit, 1);
        if (one == nullptr) continue;
        std::printf("| %s | %s | %s | %d | %.2f |\n", TargetName(s.target), ClientName(s.client),
                    LimitText(s.limit).c_str(), s.threads, Ratio(s.Rate(), one->Rate()));
    }
}

std::string CallsByName(const SystemCallCount& count) {
    std::string text;
    char item[64];
    // by_name is walked in its own order, each count printed with two significant digits, so 1.0
    // prints as 1 and 2.5 as 2.5.
    for (const auto& [name, n] : count.by_name) {
        std::snprintf(item, sizeof item, "%s%s %.2g", text.empty() ? "" : ", ", name.c_str(), n);
        text += item;
    }
    return text;
}

void PrintSystemCalls(const Results& results) {
    // The whole section is left out when no counts were collected.
    if (results.system_calls.empty()) return;
    std::printf("\n## System calls per exchange (keeper, 1 thread)\n\n");
    std::printf("| client | limit | system calls | by name |\n");
    std::printf("|---|---|---:|---|\n");
    for (const auto& c : results.system_calls) {
        if (c.counted) {
            std::printf("| %s | %s | %.2f | %s |\n", ClientName(c.client),
                        LimitText(c.limit).c_str(), c.total, CallsByName(c).c_str());
        } else {
            std::printf("| %s | %s | not counted | %s |\n", ClientName(c.client),
                        LimitText(c.limit).c_str(), c.not_counted_why.c_str());
        }
    }
    std::printf(
        "\n(Counted by the kernel: `perf stat -e raw_syscalls:sys_enter` (and "
        "syscalls:sys_enter_NAME for the names) on a child process of the bench that makes "
        "200 and then 1200 exchanges with one client and nothing else; the difference / "
        "1000. The library's log lines stay in a large stdout buffer there, so the count "
        "is the exchange's own.)\n");
}

void PrintHeap(const Results& results) {
    std::uint64_t library_allocations = 0;
    std::uint64_t floor_allocations = 0;
    std::uint64_t library_exchanges = 0;
    for (const auto& s : results.series) {
        (s.client == Client::kLibrary ? library_allocations : floor_allocations) += s.allocations;
        if (s.client == Client::kLibrary) library_exchanges += s.exchanges;
    }
    std::uint64_t timeout_allocations = 0;
    // Time-out calls are tallied apart from the exchanges.
    for (const auto& t : results.timeouts) timeout_allocations += t.allocations;

    std::printf("\n## Heap\n\n");
    std::printf(
        "allocation counter self-check (malloc, operator new, strdup each counted once): %s\n",
        results.counter_ok ? "ok" : "FAILED");
    std::printf(
        "allocations on exchanging threads during library calls: %llu in %llu exchanges "
        "(host \"127.0.0.1\")\n",
        static_cast<unsigned long long>(library_allocations),
        static_cast<unsigned long long>(library_exchanges));
    std::printf("allocations during floor exchanges: %llu\n",
                static_cast<unsigned long long>(floor_allocations));
    std::printf("allocations during the time-out calls: %llu\n",
                static_cast<unsigned long long>(timeout_allocations));
    std::printf(
        "first library call in the process (before warm-up, not in the figures above): "
        "%llu allocation(s); first floor exchange: %llu\n",
        static_cast<unsigned long long>(results.first_call_allocations),
        static_cast<unsigned long long>(results.first_floor_allocations));
}

void PrintTimeouts(const Results& results) {
    if (results.timeouts.empty()) return;
    std::printf("\n## Time-outs\n\n");
    std::printf(
        "(RegMCU on the main thread, on every CPU the bench could use at start, also in a "
        "pinned run.)\n\n");
    std::printf("| case | limit | returned | measured ms | overshoot ms |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    for (const auto& t : results.timeouts) {
        // %+.1f shows the overshoot with its sign, so an early return reads negative.
        std::printf("| %s | %d s | %d | %.1f | %+.1f |\n", t.what, t.limit, t.result, t.elapsed_ms,
                    t.OvershootMs());
    }
}

void PrintLeftovers(const Results& results) {
    std::printf("\n## Descriptors and ports\n\n");
    std::printf("open descriptors before: %d, after: %d\n", results.fds_before, results.fds_after);
    std::printf(
        "keeper log lines written while measuring (no line per request by default; errors, storage "
        "failures and lines about single connections): %d\n",
        results.keeper_log_lines);
    // The log head is printed only when the keeper wrote something.
    if (!results.keeper_log_head.empty()) {
        std::printf("\nthe first of them:\n\n```\n%s```\n\n", results.keeper_log_head.c_str());
    }
    std::printf(
        "TIME_WAIT sockets to the keeper port %u: client side %d, keeper side %d; to the "
        "responder port %u: client side %d, responder side %d\n",
        static_cast<unsigned>(results.keeper_port), results.keeper_time_wait.client_side,
        results.keeper_time_wait.server_side, static_cast<unsigned>(results.responder_port),
        results.responder_time_wait.client_side, results.responder_time_wait.server_side);
}

// ---------------------------------------------------------------- goals

enum class Verdict { kPass, kFail, kSkip };

struct Goal {
    Verdict verdict;
    std::string text;
};

// Maps a check to PASS or FAIL; SKIP is set directly, never through this.
Verdict Judge(bool pass) { return pass ? Verdict::kPass : Verdict::kFail; }

// The attribute lets the compiler check each call's arguments against the format string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // vsnprintf cuts text beyond 511 characters and still ends the buffer with a NUL.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The library (with `limit`) against the floor client, keeper, 1 thread:
// exchanges/s and client CPU per exchange, each as the median of per-round
// ratios.
void JudgeShare(const Options& options, const Results& results, int limit, double share,
                std::vector<Goal>* goals) {
    // The floor is always the run without a limit, so the limited library run is compared with an
    // unlimited floor.
    const Series* floor = Find(results.series, Client::kFloor, Target::kKeeper, 0, 1);
    const Series* library = Find(results.series, Client::kLibrary, Target::kKeeper, limit, 1);
    if (floor == nullptr || library == nullptr) return;
    // Appended to both goal texts when the run is not pinned to one CPU; the goal is judged either
    // way.
    const char* unpinned = PinnedToOneCpu(options) ? "" : "; not pinned to one CPU";
    const RoundRatios rate = CompareRates(*library, *floor);
    // A median per-round ratio of 0.975 passes the 0.97 no-limit share; 0.965 fails.
    goals->push_back(
        {Judge(rate.median >= share),
         Format("exchanges/s, keeper, 1 thread, limit %s: library >= %.2f x floor (median of "
                "per-round ratios %.5f [%.3f, %.3f]%s)",
                LimitText(limit).c_str(), share, rate.median, rate.low, rate.high, unpinned)});
    // Floor over library, so higher is better: floor 20.0 us and library 20.5 us give 0.976.
    const RoundRatios cpu = CompareCpu(*library, *floor);
    goals->push_back(
        {Judge(cpu.median >= share),
         Format("client CPU per exchange, keeper, 1 thread, limit %s: floor / library >= %.2f "
                "(median of per-round ratios %.5f [%.3f, %.3f]; library %.1f us, floor %.1f "
                "us%s)",
                LimitText(limit).c_str(), share, cpu.median, cpu.low, cpu.high,
                library->CpuUsPerExchange(), floor->CpuUsPerExchange(), unpinned)});
}

const SystemCallCount* FindCount(const Results& results, Client client, int limit) {
    for (const auto& c : results.system_calls) {
        if (c.client == client && c.limit == limit) return &c;
    }
    return nullptr;
}

void JudgeSystemCalls(const Options& options, const Results& results, std::vector<Goal>* goals) {
    if (!options.system_calls) {
        goals->push_back({Verdict::kSkip, "system calls per exchange (--no-syscalls)"});
        return;
    }
    const SystemCallCount* floor = FindCount(results, Client::kFloor, 0);
    const std::string floor_text =
        floor != nullptr && floor->counted ? Format("%.2f", floor->total) : "not counted";
    const struct {
        int limit;
        double most;
    } goals_by_limit[] = {{0, kNoLimitCalls}, {options.limit, kLimitCalls}};
    for (const auto& g : goals_by_limit) {
        const SystemCallCount* c = FindCount(results, Client::kLibrary, g.limit);
        if (c == nullptr) continue;
        const std::string what = Format("system calls per exchange, library, limit %s: <= %.0f",
                                        LimitText(g.limit).c_str(), g.most);
        if (!c->counted) {
            goals->push_back({Verdict::kFail, what + " (not counted: " + c->not_counted_why + ")"});
            continue;
        }
        goals->push_back(
            {Judge(c->total <= g.most + kCallSlack),
             what + Format(" (%.2f; the floor client: %s)", c->total, floor_text.c_str())});
    }
}

void JudgeScaling(const Options& options, const Results& results, std::vector<Goal>* goals) {
    const Series* floor1 = Find(results.series, Client::kFloor, Target::kKeeper, 0, 1);
    const Series* floor2 = Find(results.series, Client::kFloor, Target::kKeeper, 0, 2);
    const Series* lib1 = Find(results.series, Client::kLibrary, Target::kKeeper, 0, 1);
    const Series* lib2 = Find(results.series, Client::kLibrary, Target::kKeeper, 0, 2);
    // Nothing is judged unless both clients ran at 1 and 2 threads; the floor's ratio is shown
    // only for comparison.
    if (lib1 == nullptr || lib2 == nullptr || floor1 == nullptr || floor2 == nullptr) return;
    const double r = Ratio(lib2->Rate(), lib1->Rate());
    const std::string text = Format(
        "library 2 threads >= 1.2 x 1 thread, keeper, no limit (%.2f; the floor client: %.2f)", r,
        Ratio(floor2->Rate(), floor1->Rate()));
    // Printed as SKIP on a single pinned CPU; otherwise 2 threads need at least 1.2 times the
    // 1-thread rate.
    if (PinnedToOneCpu(options)) {
        goals->push_back({Verdict::kSkip, text + " - not judged on one CPU"});
    } else {
        goals->push_back({Judge(r >= 1.2), text});
    }
}

void JudgeTimeouts(const Results& results, std::vector<Goal>* goals) {
    // A set-up failure fails a goal even when no time-out result exists.
    if (results.timeout_setup_failed)
        goals->push_back({Verdict::kFail, "time-out listeners set up"});
    if (results.timeouts.empty()) return;
    double worst = 0;
    bool all_within = true;
    for (const auto& t : results.timeouts) {
        // Reports the largest overshoot by absolute value, early or late, but the verdict comes
        // from each result's Within(50.0).
        worst = std::max(worst, std::abs(t.OvershootMs()));
        all_within = all_within && t.Within(50.0);
    }
    goals->push_back(
        {Judge(all_within),
         Format("time-outs end within 50 ms after the limit (largest |overshoot| %.1f ms)",
                worst)});
}

void JudgeHeapAndLeftovers(const Results& results, std::vector<Goal>* goals) {
    std::uint64_t allocations = 0;
    for (const auto& s : results.series) {
        if (s.client == Client::kLibrary) allocations += s.allocations;
    }
    // Time-out calls count toward the zero-allocation goal; floor exchanges do not.
    for (const auto& t : results.timeouts) allocations += t.allocations;
    goals->push_back({Judge(results.counter_ok), "allocation counter works"});
    goals->push_back(
        {Judge(allocations == 0), Format("0 heap allocations in library exchanges (%llu)",
                                         static_cast<unsigned long long>(allocations))});
    goals->push_back(
        {Judge(results.fds_before >= 0 && results.fds_before == results.fds_after),
         Format("descriptors after == before (%d, %d)", results.fds_before, results.fds_after)});
    // Only the client side is judged; keeper-side TIME_WAIT is reported but not checked.
    goals->push_back({Judge(results.keeper_time_wait.client_side == 0),
                      Format("no client-side TIME_WAIT to the keeper (%d)",
                             results.keeper_time_wait.client_side)});
}

std::vector<Goal> JudgeGoals(const Options& options, const Results& results) {
    std::vector<Goal> goals;
    std::uint64_t failed = 0;
    for (const auto& s : results.series) failed += s.failures;
    // Failures are summed over every series, floor and responder included.
    goals.push_back({Judge(failed == 0), Format("every exchange answered (%llu failed)",
                                                static_cast<unsigned long long>(failed))});
    // Goals print in the order they are appended here.
    JudgeShare(options, results, 0, kNoLimitShare, &goals);
    JudgeShare(options, results, options.limit, kLimitShare, &goals);
    JudgeSystemCalls(options, results, &goals);
    JudgeScaling(options, results, &goals);
    JudgeTimeouts(results, &goals);
    JudgeHeapAndLeftovers(results, &goals);
    return goals;
}

}  // namespace

void PrintReport(int argc, char** argv, const Options& options, const Results& results) {
    PrintSetting(argc, argv, options, results);
    PrintThroughput(results);
    PrintRatios(results);
    PrintScaling(results);
    PrintSystemCalls(results);
    PrintHeap(results);
    PrintTimeouts(results);
    PrintLeftovers(results);
}

bool PrintGoals(const Options& options, const Results& results) {
    // Indexed by the Verdict value, so this order must match kPass, kFail, kSkip.
    static const char* const kVerdictText[] = {"PASS", "FAIL", "SKIP"};
    std::printf("\n## Goals\n\n");
    bool all_pass = true;
    for (const auto& g : JudgeGoals(options, results)) {
        std::printf("%s  %s\n", kVerdictText[static_cast<int>(g.verdict)], g.text.c_str());
        // Only FAIL clears the result; SKIP counts as passing.
        all_pass = all_pass && g.verdict != Verdict::kFail;
    }
    // Printed after the goals whatever their verdicts.
    std::printf("\nrun time: %.1f s\n", results.run_seconds);
    return all_pass;
}

}  // namespace bench
