// The keeper's life as its clients and its service manager see it: a keeper
// that dies with requests read resets their connections (never an orderly
// close without a reply); what each signal means while starting, serving and
// draining; readiness and notifications through a drain; and a connection
// served under the settings in force when it was accepted, whatever reloads
// come after.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "keeper_test_util.h"

extern char** environ;

namespace {

using keepertest::Ask;
using keepertest::NotifySocket;
using keepertest::SleepMs;
using keepertest::WaitForLog;
using qtest::bytes::Bytes;
using testutil::KeeperProcess;
using testutil::MsSince;
using testutil::RawClient;
using Clock = std::chrono::steady_clock;

// The first byte of `request`, then the rest: a client that is accepted
// (the listener hands over a connection once bytes arrive) before it has
// sent its whole request.
struct SplitRequest {
    Bytes head;
    Bytes rest;
};
SplitRequest Split(const Bytes& request) {
    return {Bytes(request.begin(), request.begin() + 1), Bytes(request.begin() + 1, request.end())};
}

// What a client saw: "reply", "reset", "closed" (orderly, without a reply)
// or "open" (nothing within the wait).
std::string Ending(RawClient& client, int wait_ms) {
    bool closed = false;
    const Bytes reply = client.ReadAll(wait_ms, closed);
    if (!reply.empty()) return "reply";
    if (!closed) return "open";
    return client.reset() ? "reset" : "closed";
}

// A keeper killed (SIGKILL) while the commit of a registration it has read
// is slow: the kernel closes its sockets, and every client whose request may
// have been read sees a reset, never an orderly close that the library would
// take for success.
TEST(KeeperDeath, AKilledKeeperResetsEveryConnectionWithoutItsReply) {
    constexpr int kSyncMs = 3000;
    testutil::TempDir dir;
    const std::string flag = dir.path() + "/slow";
    KeeperProcess keeper;
    keeper.set_launcher({"env", std::string("LD_PRELOAD=") + SLOW_SYNC_PATH,
                         "SLOW_SYNC_MS=" + std::to_string(kSyncMs), "SLOW_SYNC_WHILE=" + flag});
    ASSERT_TRUE(keeper.Start({"--db", dir.path() + "/k.db"}, dir.path() + "/keeper.log"))
        << keeper.error();
    const std::uint16_t port = keeper.port();
    ASSERT_EQ(Ask(port, qtest::bytes::Reg("fast")), "21");

    // One connection that only began its request, then the registration
    // whose commit the slow disk holds up, then one more request queued
    // behind it.
    const SplitRequest partial = Split(qtest::bytes::Reg("partial"));
    RawClient reading(port);
    ASSERT_TRUE(reading.Send(partial.head));
    SleepMs(100);
    std::ofstream(flag).put('1');
    RawClient committing(port);
    ASSERT_TRUE(committing.Send(qtest::bytes::Reg("slow")));
    SleepMs(300);  // read, and its sync under way
    RawClient queued(port);
    ASSERT_TRUE(queued.Send(qtest::bytes::Unreg("fast")));
    SleepMs(100);

    ASSERT_EQ(kill(keeper.pid(), SIGKILL), 0);
    keeper.Wait(5000);
    std::filesystem::remove(flag);
    EXPECT_EQ(Ending(committing, 2000), "reset");
    EXPECT_EQ(Ending(reading, 2000), "reset");
    EXPECT_EQ(Ending(queued, 2000), "reset");
}

// A reload that shortens the deadline while an older connection is open:
// a connection accepted after it is closed at its own, shorter deadline,
// while the older one keeps the longer one it was accepted with.
TEST(KeeperLifecycle, EachConnectionKeepsTheDeadlineItWasAcceptedWith) {
    testutil::TempDir dir;
    const std::string config = dir.path() + "/keeper.conf";
    const std::string log = dir.path() + "/keeper.log";
    std::ofstream(config) << "memory = true\ndeadline-ms = 8000\n";
    KeeperProcess keeper;
    ASSERT_TRUE(keeper.Start({"--config", config}, log)) << keeper.error();
    const SplitRequest request = Split(qtest::bytes::Get("x"));
    RawClient older(keeper.port());
    ASSERT_TRUE(older.Send(request.head));
    SleepMs(100);

    std::ofstream(config) << "memory = true\ndeadline-ms = 300\n";
    ASSERT_EQ(kill(keeper.pid(), SIGHUP), 0);
    ASSERT_NE(WaitForLog(log, "mcukeeper: reloaded"), std::string::npos) << testutil::ReadFile(log);
    RawClient newer(keeper.port());
    ASSERT_TRUE(newer.Send(request.head));
    const auto accepted = Clock::now();
    EXPECT_EQ(Ending(newer, 3000), "reset");
    const long long closed_after = MsSince(accepted);
    EXPECT_GE(closed_after, 250);
    EXPECT_LT(closed_after, 1500) << "closed at another connection's deadline";
    // The older connection is still open, and answered when it finishes.
    ASSERT_TRUE(older.Send(request.rest));
    EXPECT_EQ(Ending(older, 2000), "reply");
    EXPECT_EQ(keeper.Stop(), 0);
}

// A connection accepted before a reload narrows the allow lists is served
// as it would have been when it was accepted, for a look-up and a
// registration alike; connections accepted after the reload follow the new
// lists.
TEST(KeeperLifecycle, EachConnectionKeepsTheAllowListsItWasAcceptedUnder) {
    testutil::TempDir dir;
    const std::string config = dir.path() + "/keeper.conf";
    const std::string log = dir.path() + "/keeper.log";
    std::ofstream(config) << "memory = true\naddress = 127.0.0.1\nallow = 127.0.0.0/8\n"
                             "allow-changes = 127.0.0.0/29\n";
    KeeperProcess keeper;
    ASSERT_TRUE(keeper.Start({"--config", config}, log)) << keeper.error();
    const std::uint16_t port = keeper.port();

    // From 127.0.0.2, which the reload shuts out; from 127.0.0.3, which may
    // then only look up.
    const struct {
        const char* source;
        Bytes request;
        const char* before;  // a connection accepted before the reload
        const char* after;   // one accepted after it
    } cases[] = {
        {"127.0.0.2", qtest::bytes::Reg("shut-out"), "21", "none"},
        {"127.0.0.2", qtest::bytes::Get("shut"), "41 shut-out", "none"},
        {"127.0.0.3", qtest::bytes::Reg("read-only"), "21", "22/7"},
        {"127.0.0.3", qtest::bytes::Get("read"), "41 read-only", "41 read-only"},
    };
    std::vector<std::unique_ptr<RawClient>> accepted;
    for (const auto& c : cases) {
        accepted.push_back(std::make_unique<RawClient>(port, c.source));
        ASSERT_TRUE(accepted.back()->Send(Split(c.request).head));
    }
    SleepMs(100);
    std::ofstream(config) << "memory = true\naddress = 127.0.0.1\nallow = 127.0.0.1/32\n"
                             "allow = 127.0.0.3/32\nallow-changes = 127.0.0.1/32\n";
    ASSERT_EQ(kill(keeper.pid(), SIGHUP), 0);
    ASSERT_NE(WaitForLog(log, "mcukeeper: reloaded"), std::string::npos) << testutil::ReadFile(log);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].source) + " " + std::to_string(i));
        RawClient& client = *accepted[i];
        ASSERT_TRUE(client.Send(Split(cases[i].request).rest));
        bool closed = false;
        EXPECT_EQ(keepertest::Outcome(qtest::bytes::Parse(client.ReadAll(2000, closed))),
                  cases[i].before);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " after the reload");
        const keepertest::Exchange e = keepertest::Exchanged(port, c.request, c.source);
        EXPECT_EQ(keepertest::Outcome(qtest::bytes::Parse(e.reply)), c.after);
        if (std::string(c.after) == "none") {
            EXPECT_TRUE(e.reset);
        }
    }
    EXPECT_EQ(keeper.Stop(), 0);
}

#if MCUKEEPER_WITH_POSTGRES
// Starts the keeper with `args`, its log in `log_path`; its pid, or -1.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log_path) {
    std::vector<std::string> all = {MCUKEEPER_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Its exit status, or -1 when it was killed or had not exited within
// `timeout_ms` (it is killed then).
int WaitFor(pid_t pid, int timeout_ms) {
    const auto start = Clock::now();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (MsSince(start) > timeout_ms) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        SleepMs(10);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// SIGTERM while the keeper connects to a PostgreSQL server that accepts and
// never answers: the start ends at once, long before the connect's own
// bound (60 s here).
TEST(KeeperStart, AStopSignalEndsAConnectToADatabaseThatNeverAnswers) {
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(silent, 8), 0);  // the kernel completes connects; nobody answers
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(ntohs(address.sin_port)) +
                                 " dbname=keeper connect_timeout=60 sslmode=disable";
    testutil::TempDir dir;
    const std::string log = dir.path() + "/keeper.log";
    const pid_t pid = Spawn({"--postgres", conninfo, "--port", "0"}, log);
    ASSERT_GT(pid, 0);
    SleepMs(500);  // connecting: the server has not answered
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const auto signalled = Clock::now();
    EXPECT_EQ(WaitFor(pid, 5000), 0);
    EXPECT_LT(MsSince(signalled), 5000);
    close(silent);
    const std::string text = testutil::ReadFile(log);
    EXPECT_NE(text.find("stopping on signal 15 (Terminated) while starting"), std::string::npos)
        << text;
    EXPECT_NE(text.find("mcukeeper: stopped"), std::string::npos) << text;
}

// Through a drain that a batch the store holds up keeps going: the keeper
// is not ready (/readyz, mcukeeper_ready) while it stops, a SIGHUP is
// ignored, and a second SIGTERM ends the drain at once, resetting and
// counting what is left. The service manager hears READY=1, then
// STOPPING=1 and nothing after it.
TEST(KeeperLifecycle, ThroughADrainNotReadyASighupIgnoredASecondSignalEndsIt) {
    KEEPERTEST_REQUIRE_POSTGRES();
    testutil::PgServer server;
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    ASSERT_TRUE(server.CreateDatabase("held"));
    testutil::TempDir dir;
    const std::string log = dir.path() + "/keeper.log";
    std::ofstream(dir.path() + "/keeper.conf") << "drain-ms = 20000\n";
    NotifySocket manager(dir.path() + "/notify");
    ASSERT_TRUE(manager.ok());
    const std::uint16_t http_port = testutil::UnusedPort();
    KeeperProcess keeper;
    keeper.set_launcher({"env", "NOTIFY_SOCKET=" + manager.path()});
    ASSERT_TRUE(keeper.Start(
        {"--postgres", server.Conninfo("held"), "--config", dir.path() + "/keeper.conf", "--http",
         "127.0.0.1:" + std::to_string(http_port)},
        log))
        << keeper.error();
    ASSERT_EQ(Ask(keeper.port(), qtest::bytes::Reg("first")), "21");
    ASSERT_EQ(testutil::HttpGet(http_port, "/readyz").status, 200);

    std::thread locker([&] {
        std::string ignored;
        server.Sql("held",
                   "BEGIN; LOCK TABLE mcukeeper_endpoints IN ACCESS EXCLUSIVE MODE;"
                   " SELECT pg_sleep(4); COMMIT;",
                   ignored);
    });
    SleepMs(300);  // the lock is taken
    RawClient held(keeper.port());
    ASSERT_TRUE(held.Send(qtest::bytes::Reg("held")));
    SleepMs(200);

    ASSERT_EQ(kill(keeper.pid(), SIGTERM), 0);
    ASSERT_NE(WaitForLog(log, "draining:"), std::string::npos) << testutil::ReadFile(log);
    const testutil::HttpAnswer readyz = testutil::HttpGet(http_port, "/readyz");
    EXPECT_EQ(readyz.status, 503) << readyz.body;
    EXPECT_EQ(
        testutil::MetricsSeries(testutil::HttpGet(http_port, "/metrics").body, "mcukeeper_ready"),
        0);
    ASSERT_EQ(kill(keeper.pid(), SIGHUP), 0);
    EXPECT_NE(WaitForLog(log, "SIGHUP while stopping: ignored"), std::string::npos)
        << testutil::ReadFile(log);

    const auto second = Clock::now();
    int status = -1;
    keepertest::StopWith(keeper, SIGTERM, status);
    EXPECT_EQ(status, 0);
    EXPECT_LT(MsSince(second), 1500);
    EXPECT_EQ(Ending(held, 1000), "reset");
    locker.join();
    const std::string text = testutil::ReadFile(log);
    EXPECT_NE(text.find("again while stopping: ending the drain now"), std::string::npos) << text;
    EXPECT_NE(keepertest::LastSummary(text).find(" drain-limit-reset=1"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("reloading the settings"), std::string::npos) << text;

#if MCUKEEPER_SENDS_NOTIFICATIONS
    std::vector<std::string> told;
    for (std::string n; !(n = manager.Next(300)).empty();) told.push_back(n);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_TRUE(keepertest::Has(told[0], "READY=1")) << told[0];
    EXPECT_TRUE(keepertest::Has(told[1], "STOPPING=1")) << told[1];
#endif
}
#endif

}  // namespace
