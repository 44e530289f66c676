// The built mcukeeper as an operator meets it: a log nobody reads, stop
// signals, store files that are not its own or hold bad rows, a full disk,
// more idle clients than slots, and hard kills under load.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "frames.h"
#include "process_util.h"

namespace {

// ThreadSanitizer's runtime writes a file of its own when a program starts,
// so a program built with it cannot start under a file size limit of zero.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

using frames::Bytes;
using testutil::KeeperProcess;
using testutil::RawClient;
using Clock = std::chrono::steady_clock;
using testutil::MsSince;

// One request on a fresh connection; the reply taken apart (ok false when
// there was none).
frames::Parsed Request(std::uint16_t port, const Bytes& request, int timeout_ms = 3000) {
    RawClient client(port);
    bool closed = false;
    if (!client.Send(request)) return {};
    return frames::Parse(client.ReadAll(timeout_ms, closed));
}

// The type and first payload byte of a reply, e.g. "21" or "22/5"; "none".
std::string Outcome(const frames::Parsed& reply) {
    if (!reply.ok) return "none";
    std::string text = std::to_string(reply.type);
    if (reply.payload.size() == 1) text += "/" + std::to_string(reply.payload[0]);
    if (reply.payload.size() == 24) text += " " + frames::IdText(reply.payload);
    return text;
}

// An id of 23 characters, so that every request makes a long log line.
std::string LongId(int n) {
    std::string id = "stalled-log-" + std::to_string(n);
    id.resize(23, 'x');
    return id;
}

// A pipe whose read end the test holds and does not read: the keeper's
// standard error with a reader that has stalled. One page of room, so that
// it fills after a few requests.
struct StalledPipe {
    StalledPipe() {
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        fcntl(fds[1], F_SETPIPE_SZ, 4096);
    }
    ~StalledPipe() {
        for (int fd : fds) close(fd);
    }
    // Reads what is there until `text` turns up or timeout_ms passes.
    std::string ReadUntil(const std::string& text, int timeout_ms) {
        std::string got;
        const auto start = Clock::now();
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        while (got.find(text) == std::string::npos && MsSince(start) < timeout_ms) {
            char buffer[65536];
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n > 0) {
                got.append(buffer, static_cast<std::size_t>(n));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return got;
    }
    int fds[2] = {-1, -1};
};

// Registers `count` long ids one after another, up to the first that is not
// acknowledged; returns how many were, and the slowest exchange in
// `slowest_ms`.
int Flood(std::uint16_t port, int first, int count, long long& slowest_ms) {
    int acked = 0;
    slowest_ms = 0;
    for (int i = first; i < first + count; ++i) {
        const auto start = Clock::now();
        const bool ok = Outcome(Request(port, frames::Reg(LongId(i)), 2000)) == "21";
        slowest_ms = std::max(slowest_ms, MsSince(start));
        if (!ok) break;  // no use waiting on a keeper that stopped answering
        ++acked;
    }
    return acked;
}

// Sends a signal and returns how long the keeper took to exit, and its
// status in `status`.
long long StopWith(KeeperProcess& keeper, int signal_number, int& status) {
    const auto start = Clock::now();
    kill(keeper.pid(), signal_number);
    status = keeper.Wait(5000);
    return MsSince(start);
}

TEST(KeeperLog, AStalledReaderDelaysNoClientAndNoStop) {
    StalledPipe pipe;
    KeeperProcess keeper;
    keeper.set_stderr_fd(pipe.fds[1]);
    ASSERT_TRUE(keeper.Start({"--memory"}, "")) << keeper.error();

    // Far more log than the pipe and the keeper's buffer hold together.
    long long slowest_ms = 0;
    EXPECT_EQ(Flood(keeper.port(), 0, 2500, slowest_ms), 2500);
    EXPECT_LT(slowest_ms, 1000) << "an exchange waited for the log";

    // The reader comes back: what waited comes out, then the count of the
    // lines that were dropped.
    const std::string log = pipe.ReadUntil("log lines dropped", 5000);
    const auto report = log.find("log lines dropped while standard error was not writable");
    ASSERT_NE(report, std::string::npos) << log.substr(0, 300);
    const auto count_at = log.rfind("mcukeeper: ", report) + 11;
    const long dropped = std::atol(log.c_str() + count_at);
    EXPECT_GT(dropped, 0);
    EXPECT_LT(dropped, 2500);
    EXPECT_NE(log.find("reg \"" + LongId(0) + "\": ACK"), std::string::npos);

    // Stalled again, and stopped: within a second all the same.
    EXPECT_EQ(Flood(keeper.port(), 2500, 2500, slowest_ms), 2500);
    int status = -1;
    EXPECT_LT(StopWith(keeper, SIGTERM, status), 1000);
    EXPECT_EQ(status, 0);
}

TEST(KeeperLog, EveryStopSignalStopsWithinASecondWhateverTheLog) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        StalledPipe pipe;
        KeeperProcess keeper;
        keeper.set_stderr_fd(pipe.fds[1]);
        ASSERT_TRUE(keeper.Start({"--memory"}, "")) << keeper.error();
        long long slowest_ms = 0;
        EXPECT_EQ(Flood(keeper.port(), 0, 400, slowest_ms), 400);
        int status = -1;
        EXPECT_LT(StopWith(keeper, signal_number, status), 1000);
        EXPECT_EQ(status, 0);
    }
    // With a log that is read, the stop is logged with the signal.
    testutil::TempDir dir;
    KeeperProcess keeper;
    ASSERT_TRUE(keeper.Start({"--memory"}, dir.path() + "/keeper.log")) << keeper.error();
    int status = -1;
    StopWith(keeper, SIGHUP, status);
    EXPECT_EQ(status, 0);
    const std::string log = testutil::ReadFile(dir.path() + "/keeper.log");
    EXPECT_NE(log.find("stopping on signal 1 (Hangup)"), std::string::npos) << log;
    EXPECT_NE(log.find("mcukeeper: stopped"), std::string::npos) << log;
}

// SQL run on a database file with the system's SQLite, as another
// application (or an operator) would.
void RunSql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

long long QueryNumber(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    long long value = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        value = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

// The names of the files in a directory.
std::set<std::string> Files(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// A keeper run with the given arguments that must fail to start: its exit
// status and what it printed.
testutil::ProcessResult StartFails(const std::vector<std::string>& args) {
    std::vector<std::string> argv{MCUKEEPER_PATH};
    if (std::find(args.begin(), args.end(), "--port") == args.end()) {
        argv.insert(argv.end(), {"--port", "0"});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::RunProcess(argv, {}, 5000);
}

TEST(KeeperStoreFile, ForeignDatabasesAreRefusedAndLeftUnchanged) {
    testutil::TempDir dir;
    const struct {
        const char* name;
        std::string sql;  // run on a fresh database; empty: a text file
        const char* message;
    } cases[] = {
        {"another application's table", "CREATE TABLE t(x); INSERT INTO t VALUES(1);",
         "not a keeper store (it holds 1 tables"},
        {"a high user_version", "PRAGMA user_version=9; CREATE TABLE t(x);",
         "not a keeper store (it holds 1 tables"},
        {"another application id", "PRAGMA application_id=1234;",
         "another application's, id 0x000004d2"},
        {"write-ahead log mode",
         "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1);",
         "not a keeper store"},
        {"the keeper's table beside another",
         "CREATE TABLE endpoints ( id TEXT PRIMARY KEY NOT NULL, registered_at INTEGER NOT "
         "NULL) WITHOUT ROWID; CREATE TABLE t(x); PRAGMA user_version=1;",
         "not a keeper store (it holds 2 tables"},
        {"not a database", "", "file is not a database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sub = dir.path() + "/" + std::to_string(&c - cases);
        std::filesystem::create_directory(sub);
        const std::string path = sub + "/other.db";
        if (c.sql.empty()) {
            std::ofstream(path) << std::string(5000, 'x');
        } else {
            RunSql(path, c.sql);
        }
        const std::string before = testutil::ReadFile(path);
        const auto files_before = Files(sub);
        const auto result = StartFails({"--db", path});
        EXPECT_EQ(result.exit_status, 1) << result.output;
        EXPECT_NE(result.output.find(path + ": "), std::string::npos) << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("SELECT"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("PRAGMA"), std::string::npos) << result.output;
        EXPECT_TRUE(testutil::ReadFile(path) == before) << "the file was changed";
        EXPECT_EQ(Files(sub), files_before);
    }
}

TEST(KeeperStoreFile, NewEmptyAndEarlierStoresAreTakenAndMarked) {
    testutil::TempDir dir;
    const std::string fresh = dir.path() + "/fresh.db";
    const std::string empty = dir.path() + "/empty.db";
    const std::string earlier = dir.path() + "/earlier.db";
    std::ofstream(empty).close();
    RunSql(earlier,
           "CREATE TABLE IF NOT EXISTS endpoints ( id TEXT PRIMARY KEY NOT NULL,"
           " registered_at INTEGER NOT NULL) WITHOUT ROWID; PRAGMA user_version=1;"
           "INSERT INTO endpoints VALUES('old-a', 0);");
    for (const std::string& path : {fresh, empty, earlier}) {
        SCOPED_TRACE(path);
        KeeperProcess keeper;
        ASSERT_TRUE(keeper.Start({"--db", path}, dir.path() + "/keeper.log")) << keeper.error();
        EXPECT_EQ(Outcome(Request(keeper.port(), frames::Reg("new-a"))), "21");
        EXPECT_EQ(keeper.Stop(), 0);
        EXPECT_EQ(QueryNumber(path, "PRAGMA application_id"), 0x4D43554B);
        EXPECT_EQ(QueryNumber(path, "PRAGMA user_version"), 1);
    }
    EXPECT_EQ(QueryNumber(earlier, "SELECT count(*) FROM endpoints"), 2);
}

TEST(KeeperStoreFile, InvalidStoredIdsAreNamedAndTheStartRefused) {
    testutil::TempDir dir;
    const std::string path = dir.path() + "/k.db";
    {
        KeeperProcess keeper;
        ASSERT_TRUE(keeper.Start({"--db", path}, dir.path() + "/keeper.log")) << keeper.error();
        EXPECT_EQ(Outcome(Request(keeper.port(), frames::Reg("good"))), "21");
        EXPECT_EQ(keeper.Stop(), 0);
    }
    RunSql(path,
           "INSERT INTO endpoints VALUES('abcdefghijklmnopqrstuvwxyz0123', 0);"
           "INSERT INTO endpoints VALUES('with space', 0);"
           "INSERT INTO endpoints VALUES('tab' || char(9), 0);"
           "INSERT INTO endpoints VALUES(X'6869', 0);"
           "INSERT INTO endpoints VALUES('', 0);");
    const std::string before = testutil::ReadFile(path);
    const auto result = StartFails({"--db", path});
    EXPECT_EQ(result.exit_status, 1);
    for (const char* named :
         {"5 stored ids break the id rules", "\"abcdefghijklmnopqrstuvwxyz0123\" (30 bytes)",
          "\"with space\"", "\"tab\\x09\"", "\"hi\" (not text)", "\"\""}) {
        EXPECT_NE(result.output.find(named), std::string::npos) << named << " in\n"
                                                                << result.output;
    }
    EXPECT_EQ(result.output.find("\"good\""), std::string::npos) << result.output;
    EXPECT_TRUE(testutil::ReadFile(path) == before) << "the file was changed";

    // Once the rows are put right, it starts.
    RunSql(path, "DELETE FROM endpoints WHERE id != 'good'");
    KeeperProcess keeper;
    ASSERT_TRUE(keeper.Start({"--db", path}, dir.path() + "/keeper.log")) << keeper.error();
    EXPECT_EQ(Outcome(Request(keeper.port(), frames::Get(""))), "41 good");
    EXPECT_EQ(keeper.Stop(), 0);
}

// A keeper that starts where its store can no longer grow serves look-ups
// and refuses changes with code 5. "No room" is made two ways: a file size
// limit (always), and a filesystem that is really full (a small tmpfs in a
// mount namespace of its own, where the machine allows one).
TEST(KeeperStoreFile, StartsOnAFullDiskServesLookUpsAndRefusesChanges) {
    testutil::TempDir dir;
    const std::string stage = dir.path() + "/stage";
    const std::string mount_point = dir.path() + "/full";
    std::filesystem::create_directory(stage);
    std::filesystem::create_directory(mount_point);
    {
        KeeperProcess keeper;
        ASSERT_TRUE(keeper.Start({"--db", stage + "/k.db"}, dir.path() + "/setup.log"))
            << keeper.error();
        EXPECT_EQ(Outcome(Request(keeper.port(), frames::Reg("kept"))), "21");
        EXPECT_EQ(keeper.Stop(), 0);
    }
    const std::vector<std::string> full_tmpfs =
        testutil::FullTmpfsLauncher(stage, mount_point, "256k", "4k");
    const bool can_mount = !full_tmpfs.empty();
    const struct {
        const char* name;
        std::vector<std::string> launcher;
        std::string db;
        bool log_written;  // a file size limit keeps the log file from growing too
    } cases[] = {
        {"file size limit",
         {"sh", "-c", "ulimit -f 0; exec \"$0\" \"$@\""},
         stage + "/k.db",
         false},
        {"full filesystem", full_tmpfs, mount_point + "/k.db", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.db.rfind(mount_point, 0) == 0 && !can_mount) {
            std::fprintf(stderr,
                         "(no mount namespace here: the full filesystem case is left out)\n");
            continue;
        }
        if (c.db.rfind(mount_point, 0) != 0 && kThreadSanitizer) {
            std::fprintf(stderr, "(ThreadSanitizer build: the file size limit case is left out)\n");
            continue;
        }
        KeeperProcess keeper;
        keeper.set_launcher(c.launcher);
        const std::string log_path = dir.path() + "/keeper.log";
        ASSERT_TRUE(keeper.Start({"--db", c.db}, log_path)) << keeper.error();
        const std::uint16_t port = keeper.port();
        EXPECT_EQ(Outcome(Request(port, frames::Get("ke"))), "41 kept");
        EXPECT_EQ(Outcome(Request(port, frames::Reg("new"))), "22/5");
        EXPECT_EQ(Outcome(Request(port, frames::Unreg("kept"))), "32/5");
        EXPECT_EQ(Outcome(Request(port, frames::Get("ke"))), "41 kept");
        EXPECT_EQ(keeper.Stop(), 0);
        if (c.log_written) {
            const std::string log = testutil::ReadFile(log_path);
            EXPECT_NE(log.find("reg \"new\": NAK 5 (storage failure)"), std::string::npos) << log;
        }
    }
}

TEST(KeeperCommandLine, PortIsBoundBeforeTheStoreIsOpened) {
    testutil::TempDir dir;
    KeeperProcess holder;
    ASSERT_TRUE(holder.Start({"--memory"}, dir.path() + "/holder.log")) << holder.error();
    const std::string db = dir.path() + "/never.db";
    const auto result = StartFails({"--port", std::to_string(holder.port()), "--db", db});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.output.find("cannot listen on 127.0.0.1:" + std::to_string(holder.port()) +
                                 ": Address already in use"),
              std::string::npos)
        << result.output;
    EXPECT_FALSE(std::filesystem::exists(db)) << "store created by a keeper that could not listen";
    EXPECT_EQ(holder.Stop(), 0);
}

// At the connection cap, a newcomer takes the slot of the oldest connection
// still waiting for its request, so idle clients cannot keep answered ones
// out; a client that sends nothing is held by the kernel, not in a slot.
TEST(KeeperConnections, IdleClientsGiveWayAtTheCap) {
    testutil::TempDir dir;
    KeeperProcess keeper;
    const std::string log_path = dir.path() + "/keeper.log";
    ASSERT_TRUE(
        keeper.Start({"--memory", "--deadline-ms", "1500", "--max-connections", "2"}, log_path))
        << keeper.error();
    RawClient silent(keeper.port());
    RawClient first(keeper.port());
    ASSERT_TRUE(first.Send({24, 0}));  // half a header: accepted, then idle
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    RawClient second(keeper.port());
    ASSERT_TRUE(second.Send({24, 0}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const auto start = Clock::now();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Outcome(Request(keeper.port(), frames::Reg("n" + std::to_string(i)))), "21");
    }
    EXPECT_LT(MsSince(start), 1000) << "answers waited behind idle clients";

    bool closed = false;
    EXPECT_TRUE(first.ReadAll(500, closed).empty());
    EXPECT_TRUE(closed) << "the oldest idle connection was not closed";
    second.ReadAll(100, closed);
    EXPECT_FALSE(closed) << "more idle connections closed than newcomers needed";
    // The silent client is accepted after about a second and closed at its
    // deadline, like any other: it held no slot until then.
    silent.ReadAll(5000, closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(keeper.Stop(), 0);
    const std::string log = testutil::ReadFile(log_path);
    EXPECT_NE(log.find("closed while reading (2 bytes read) to make room for a new connection"),
              std::string::npos)
        << log;
}

// Hard kills in the middle of concurrent registrations and unregistrations:
// every change the keeper acknowledged is in the store when it comes back.
TEST(KeeperDurability, AcknowledgedChangesSurviveKillsUnderLoad) {
    testutil::TempDir dir;
    const std::string db = dir.path() + "/k.db";
    constexpr int kThreads = 4;
    constexpr int kIdsPerThread = 40;
    constexpr int kKills = 5;
    // What each id must be after a kill: 1 present, 0 absent, -1 unknown
    // (its last change got no reply, so it may or may not have been made).
    std::vector<int> state(kThreads * kIdsPerThread, 0);
    auto id_of = [](int index) {
        char id[16];
        std::snprintf(id, sizeof id, "d%04d", index);
        return std::string(id);
    };
    std::mt19937 random(7);
    int acknowledged = 0;
    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        KeeperProcess keeper;
        ASSERT_TRUE(keeper.Start({"--db", db, "--quiet"}, dir.path() + "/keeper.log"))
            << keeper.error();
        const std::uint16_t port = keeper.port();
        // Check what the previous round left, then learn the unknown ones.
        for (std::size_t i = 0; i < state.size(); ++i) {
            const std::string found =
                Outcome(Request(port, frames::Get(id_of(static_cast<int>(i)))));
            const int present = found == "41 " + id_of(static_cast<int>(i)) ? 1 : 0;
            ASSERT_TRUE(present == 1 || found == "42/4") << found;
            if (state[i] >= 0) {
                ASSERT_EQ(present, state[i]) << id_of(static_cast<int>(i)) << " lost its change";
            }
            state[i] = present;
        }
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        std::atomic<int> acked{0};
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 own(static_cast<unsigned>(round * 100 + t));
                while (!stop) {
                    const int i = t * kIdsPerThread + static_cast<int>(own() % kIdsPerThread);
                    const bool add = state[i] != 1;
                    const auto reply =
                        Request(port, add ? frames::Reg(id_of(i)) : frames::Unreg(id_of(i)), 1000);
                    if (!reply.ok) {
                        state[i] = -1;  // the keeper died under it
                        return;
                    }
                    ASSERT_EQ(reply.type, add ? frames::kAckReg : frames::kAckUnreg)
                        << Outcome(reply);
                    state[i] = add ? 1 : 0;
                    ++acked;
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 150));
        kill(keeper.pid(), SIGKILL);
        stop = true;
        for (auto& t : threads) t.join();
        EXPECT_EQ(keeper.Wait(5000), -1);
        EXPECT_GT(acked.load(), 0);
        acknowledged += acked.load();
    }
    KeeperProcess last;
    ASSERT_TRUE(last.Start({"--db", db, "--quiet"}, dir.path() + "/keeper.log")) << last.error();
    for (std::size_t i = 0; i < state.size(); ++i) {
        if (state[i] < 0) continue;
        const std::string want = state[i] == 1 ? "41 " + id_of(static_cast<int>(i)) : "42/4";
        EXPECT_EQ(Outcome(Request(last.port(), frames::Get(id_of(static_cast<int>(i))))), want);
    }
    EXPECT_EQ(last.Stop(), 0);
    std::fprintf(stderr, "%d acknowledged changes over %d kills\n", acknowledged, kKills);
}

}  // namespace
