#include "keeper_startup.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keeper_load.h"
#include "process_util.h"
#include "service_sockets.h"

namespace keeperbench {

namespace {

using Clock = std::chrono::steady_clock;

// Runs of each program per round for the --version figure: one exec is
// about a millisecond, so a round takes many and keeps their median.
constexpr int kExecsPerRound = 20;
constexpr int kRestartClients = 8;
// How long the clients run before the restart (the wait without one is
// taken there) and after the new keeper was started.
constexpr int kSteadyMs = 400;

double MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double Median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string KeeperPath() {
    const char* binary = std::getenv("MCUKEEPER_BINARY");
    return binary && *binary ? binary : MCUKEEPER_PATH;
}

// Wall time of fork, exec and exit of `argv`, its output to /dev/null; -1
// when it fails.
double ExecMs(const std::vector<std::string>& argv) {
    const auto start = Clock::now();
    const pid_t pid = testutil::SpawnWithSockets(argv, {}, "");
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    const auto end = Clock::now();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? MsBetween(start, end) : -1;
}

// Stops a keeper started here; its exit status, -1 when it did not stop
// cleanly within 10 s (it is then killed).
int StopKeeper(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 10000; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// Starts a keeper on the held socket `listener` with `args`; its pid.
pid_t StartKeeper(int listener, const std::vector<std::string>& args) {
    std::vector<std::string> argv{KeeperPath(), "--quiet"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::SpawnWithSockets(argv, {listener}, "protocol");
}

// Time from the keeper's start to the answer to a look-up of `id` (sent at
// once, waiting in the held socket's queue meanwhile); -1 when no answer
// came or (with `expect_id`) it did not return `id`.
double FirstAnswerMs(int listener, std::uint16_t port, const std::vector<std::string>& args,
                     const std::string& id, bool expect_id) {
    const auto start = Clock::now();
    const pid_t pid = StartKeeper(listener, args);
    if (pid < 0) return -1;
    const keeperload::Answer answer = keeperload::Ask(port, qtest::bytes::Get(id), 10000);
    const auto end = Clock::now();
    StopKeeper(pid);
    const bool returned = answer.code() == 0 && qtest::bytes::IdText(answer.reply.payload) == id;
    if (!answer.reply.ok || (expect_id && !returned)) {
        std::fprintf(stderr, "no%s answer to the first look-up (code %d)\n",
                     expect_id ? " right" : "", answer.code());
        return -1;
    }
    return MsBetween(start, end);
}

// The `i`th registration of a full store.
std::string StoredId(long i) {
    char id[32];
    std::snprintf(id, sizeof id, "id-%07ld", i);
    return id;
}

// A store of `count` registrations StoredId(0), ... (none for 0): made by a keeper (so
// that it is marked as its store), filled by SQLite directly.
bool MakeFullStore(const std::string& path, long count) {
    testutil::TempDir dir;
    std::uint16_t port = 0;
    const int listener = testutil::ListeningSocket(port);
    if (listener < 0) return false;
    const bool made = FirstAnswerMs(listener, port, {"--db", path}, "x", false) >= 0;
    close(listener);
    sqlite3* db = nullptr;
    if (!made || sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_stmt* insert = nullptr;
    bool ok =
        sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "INSERT INTO endpoints (id, registered_at) VALUES (?1, ?2)", -1,
                           &insert, nullptr) == SQLITE_OK;
    for (long i = 0; ok && i < count; ++i) {
        const std::string id = StoredId(i);
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 2, 1700000000000LL + i);
        ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
    }
    sqlite3_finalize(insert);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// The longest waits the clients saw, with and without a restart.
struct RestartWaits {
    double steady_ms = -1;    // over kSteadyMs before the restart
    double restart_ms = -1;   // from the stop signal to kSteadyMs after the start
    long failed = 0;          // requests without an answer
    bool clean_stops = true;  // both keepers exited with status 0
};

// Starts a keeper, then restarts it once under kRestartClients clients
// that each register a fresh id and look it up, over and over; stops the
// new keeper at the end.
RestartWaits MeasureRestart(int listener, std::uint16_t port, const std::vector<std::string>& args,
                            int round) {
    RestartWaits waits;
    pid_t pid = StartKeeper(listener, args);
    if (pid < 0 || !keeperload::Ask(port, qtest::bytes::Get("warm-up"), 10000).reply.ok) {
        if (pid > 0) StopKeeper(pid);
        return waits;
    }
    std::atomic<bool> stop{false};
    std::atomic<bool> restarting{false};
    std::mutex mutex;
    waits.steady_ms = 0;
    waits.restart_ms = 0;
    std::vector<std::thread> clients;
    for (int c = 0; c < kRestartClients; ++c) {
        clients.emplace_back([&, c] {
            const std::string prefix = "r" + std::to_string(round) + "-" + std::to_string(c) + "-";
            for (long i = 0; !stop; ++i) {
                const std::string id = prefix + std::to_string(i / 2);
                const auto request = i % 2 == 0 ? qtest::bytes::Reg(id) : qtest::bytes::Get(id);
                const bool during = restarting;
                const auto start = Clock::now();
                const keeperload::Answer answer = keeperload::Ask(port, request, 10000);
                const double ms = MsBetween(start, Clock::now());
                std::lock_guard<std::mutex> lock(mutex);
                if (!answer.reply.ok) ++waits.failed;
                double& longest = during || restarting ? waits.restart_ms : waits.steady_ms;
                longest = std::max(longest, ms);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kSteadyMs));
    restarting = true;
    waits.clean_stops = StopKeeper(pid) == 0;
    pid = StartKeeper(listener, args);
    std::this_thread::sleep_for(std::chrono::milliseconds(kSteadyMs));
    stop = true;
    for (auto& t : clients) t.join();
    waits.clean_stops = pid > 0 && StopKeeper(pid) == 0 && waits.clean_stops;
    return waits;
}

void PrintFigure(const char* what, double ms, const std::string& note = "") {
    if (ms < 0) {
        std::printf("  %-46s FAILED\n", what);
    } else {
        std::printf("  %-46s %8.2f ms%s\n", what, ms, note.c_str());
    }
}

}  // namespace

bool RunStartup(int rounds, long stored) {
    testutil::TempDir dir;
    const std::string full_db = dir.path() + "/full.db";
    std::printf("start-up: filling a store with %ld registrations...\n", stored);
    std::fflush(stdout);
    if (!MakeFullStore(full_db, stored)) {
        std::fprintf(stderr, "could not fill the store %s\n", full_db.c_str());
        return false;
    }
    // The empty store exists, as at a restart: made by a keeper, then
    // reopened in each round.
    const std::string empty_db = dir.path() + "/empty.db";
    if (!MakeFullStore(empty_db, 0)) {
        std::fprintf(stderr, "could not make the store %s\n", empty_db.c_str());
        return false;
    }
    std::uint16_t port = 0;
    const int listener = testutil::ListeningSocket(port);
    if (listener < 0) return false;
    const std::string keeper = KeeperPath();
    const std::string stored_id = StoredId(stored / 2);

    std::vector<double> true_ms, version_ms, empty_ms, http_ms, full_ms, steady_ms, restart_ms;
    long failed = 0;
    bool clean_stops = true;
    const std::vector<std::string> restart_args{"--db", dir.path() + "/restart.db"};
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> t, v;
        for (int i = 0; i < kExecsPerRound; ++i) {
            t.push_back(ExecMs({"/bin/true"}));
            v.push_back(ExecMs({keeper, "--version"}));
        }
        true_ms.push_back(Median(t));
        version_ms.push_back(Median(v));
        empty_ms.push_back(FirstAnswerMs(listener, port, {"--db", empty_db}, "nothing", false));
        http_ms.push_back(FirstAnswerMs(listener, port, {"--db", empty_db, "--http", "127.0.0.1:0"},
                                        "nothing", false));
        full_ms.push_back(FirstAnswerMs(listener, port, {"--db", full_db}, stored_id, true));
        const RestartWaits waits = MeasureRestart(listener, port, restart_args, round);
        steady_ms.push_back(waits.steady_ms);
        restart_ms.push_back(waits.restart_ms);
        failed += waits.failed;
        clean_stops = clean_stops && waits.clean_stops;
    }
    close(listener);

    const double base = Median(true_ms), version = Median(version_ms);
    char ratio[48] = "";
    if (base > 0 && version > 0) std::snprintf(ratio, sizeof ratio, "   (%.2fx)", version / base);
    std::printf("start-up, medians of %d rounds (exec: median of %d runs a round):\n", rounds,
                kExecsPerRound);
    PrintFigure("/bin/true", base);
    PrintFigure("mcukeeper --version", version, ratio);
    PrintFigure("exec to first answer, empty store", Median(empty_ms));
    PrintFigure("exec to first answer, empty store, --http", Median(http_ms));
    PrintFigure(("exec to first answer, " + std::to_string(stored) + " stored").c_str(),
                Median(full_ms));
    PrintFigure("longest client wait, 8 clients, no restart", Median(steady_ms));
    PrintFigure("longest client wait across a restart", Median(restart_ms),
                "   (" + std::to_string(failed) + " requests unanswered)");
    for (const auto* figures :
         {&version_ms, &empty_ms, &http_ms, &full_ms, &steady_ms, &restart_ms}) {
        if (std::count_if(figures->begin(), figures->end(), [](double x) { return x < 0; }) > 0)
            return false;
    }
    if (!clean_stops) std::fprintf(stderr, "a keeper did not stop with status 0\n");
    return failed == 0 && clean_stops;
}

}  // namespace keeperbench
