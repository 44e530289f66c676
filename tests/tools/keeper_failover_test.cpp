// Keepers on PostgreSQL through a failover and the server's warnings, with
// real processes and servers of the test's own on loopback TCP ports: a
// primary with a synchronous streaming standby, lost and replaced by the
// promoted standby; a first host that refuses connections; a commit whose
// wait for the synchronous standby is cancelled; the server's notices while
// nobody reads the keeper's standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "keeper_load.h"
#include "keeper_test_util.h"
#include "pg_server.h"
#include "process_util.h"
#include "protocol_test_util.h"

namespace {

using keeperload::Ask;
using keepertest::SleepMs;
using testutil::KeeperProcess;
using testutil::MsSince;
using testutil::PgServer;
using Clock = std::chrono::steady_clock;

// The longest pause between reconnection attempts, as documented.
constexpr long long kLongestPauseMs = 5000;

class KeeperFailover : public ::testing::Test {
  protected:
    void SetUp() override { KEEPERTEST_REQUIRE_POSTGRES(); }

    // A server listening on a fresh loopback port, with `options`.
    void StartServer(PgServer& server, const std::string& options = "") {
        server.set_tcp_port(testutil::UnusedPort());
        server.set_options(options);
        std::string error;
        ASSERT_TRUE(server.Start(error)) << error;
    }

    static std::string Sql(const PgServer& server, const std::string& database,
                           const std::string& sql) {
        std::string output;
        EXPECT_TRUE(server.Sql(database, sql, output)) << sql << ": " << output;
        return output;
    }

    // The connection string docs/keeper.md recommends for a primary with a
    // standby: both hosts, the one that takes writes chosen.
    static std::string TwoHosts(std::uint16_t first, std::uint16_t second) {
        return "host=127.0.0.1,127.0.0.1 port=" + std::to_string(first) + "," +
               std::to_string(second) +
               " user=postgres dbname=registry target_session_attrs=read-write";
    }

    std::string log(int n) const { return dir_.path() + "/keeper" + std::to_string(n) + ".log"; }

    void StartKeeper(KeeperProcess& keeper, int n, const std::string& conninfo) {
        ASSERT_TRUE(keeper.Start({"--postgres", conninfo, "--log-requests"}, log(n)))
            << keeper.error() << testutil::ReadFile(log(n));
    }

    // Registers fresh ids through the keeper until one is acknowledged;
    // returns the milliseconds that took, or -1 after `limit_ms`.
    static long long MsUntilServing(std::uint16_t port, const std::string& tag,
                                    long long limit_ms) {
        const auto start = Clock::now();
        for (int i = 0; MsSince(start) < limit_ms; ++i) {
            if (keeperload::Register(port, tag + "-" + std::to_string(i)) == 0) {
                return MsSince(start);
            }
            SleepMs(100);
        }
        return -1;
    }

    testutil::TempDir dir_;
};

// libpq tries the hosts in turn; when the first refuses, it closes that
// socket and opens one for the next, often under the same descriptor
// number. The keeper must hear from the new socket, or each attempt runs
// into its time limit and the keeper never serves again.
TEST_F(KeeperFailover, FirstHostRefusingDoesNotKeepTheKeeperAway) {
    PgServer server;
    StartServer(server);
    ASSERT_TRUE(server.CreateDatabase("registry"));
    KeeperProcess keeper;
    StartKeeper(keeper, 1, TwoHosts(testutil::UnusedPort(), server.port()));
    ASSERT_EQ(keeperload::Register(keeper.port(), "before"), 0);

    // Every reconnection goes past the refusing host first.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Sql(server, "postgres",
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
            " WHERE datname = 'registry' AND pid <> pg_backend_pid()");
        const long long ms = MsUntilServing(keeper.port(), "round" + std::to_string(round), 8000);
        EXPECT_GE(ms, 0) << "not serving 8 s after its connection was cut\n"
                         << testutil::ReadFile(log(1));
        // Well within one attempt's own time limit.
        EXPECT_LT(ms, 3000);
    }
    const std::string log_text = testutil::ReadFile(log(1));
    EXPECT_NE(log_text.find("database unreachable"), std::string::npos) << log_text;
    EXPECT_NE(log_text.find("database reachable again"), std::string::npos) << log_text;
    EXPECT_EQ(keeper.Stop(), 0);
}

// A primary with a synchronous standby; the primary lost (stopped like a
// crash), the standby promoted. Keepers under load and an idle one serve
// writes again within the longest reconnection pause plus a few seconds,
// and every registration acknowledged before, during or after is on the new
// primary.
TEST_F(KeeperFailover, KeepersFollowThePromotedStandbyAndLoseNothing) {
    PgServer primary, standby;
    StartServer(primary, "-c synchronous_standby_names=*");
    std::string error;
    standby.set_tcp_port(testutil::UnusedPort());
    ASSERT_TRUE(standby.CloneAsStandby(primary, error)) << error;
    ASSERT_TRUE(standby.Start(error)) << error;
    ASSERT_TRUE(primary.WaitForSynchronousStandby()) << primary.Log();
    ASSERT_TRUE(primary.CreateDatabase("registry"));

    const std::string conninfo = TwoHosts(primary.port(), standby.port());
    KeeperProcess busy1, busy2, idle;
    StartKeeper(busy1, 1, conninfo);
    StartKeeper(busy2, 2, conninfo);
    StartKeeper(idle, 3, conninfo);
    ASSERT_EQ(keeperload::Register(idle.port(), "idle-before"), 0);
    const std::uint16_t ports[2] = {busy1.port(), busy2.port()};
    keeperload::Load load("failover", 12, [&](int thread) { return ports[thread % 2]; });
    // Code 5 while a commit is under way when the primary goes: may or may
    // not have been applied.
    load.RefusalsMayBeInDoubt();
    load.Start();
    SleepMs(1500);
    const long acked_before = load.acked();

    ASSERT_TRUE(primary.Stop("immediate"));
    // Long enough for the pauses between attempts to grow, every attempt
    // refused by the first host and turned away by the read-only second.
    SleepMs(3000);
    ASSERT_TRUE(standby.Promote()) << standby.Log();
    const auto promoted = Clock::now();
    const long acked_at_promotion = load.acked();

    // Each keeper probed at once, from its own thread.
    constexpr long long limit_ms = kLongestPauseMs + 7000;
    std::vector<std::future<long long>> probes;
    for (KeeperProcess* keeper : {&busy1, &busy2, &idle}) {
        const std::uint16_t port = keeper->port();
        probes.push_back(std::async(std::launch::async, [port] {
            return MsUntilServing(port, "probe" + std::to_string(port), limit_ms);
        }));
    }
    for (std::size_t k = 0; k < probes.size(); ++k) {
        const long long ms = probes[k].get();
        EXPECT_GE(ms, 0) << "keeper " << k + 1 << " not serving " << limit_ms
                         << " ms after the promotion\n"
                         << testutil::ReadFile(log(static_cast<int>(k) + 1));
    }
    const long long all_serving_ms = MsSince(promoted);
    SleepMs(1000);
    load.Stop();
    std::cout << "[ figures  ] acked before the loss " << acked_before << ", by promotion "
              << acked_at_promotion << ", in all " << load.acked() << "; every keeper serving "
              << all_serving_ms << " ms after the promotion\n";
    EXPECT_GT(acked_before, 20);
    EXPECT_GT(load.acked(), acked_at_promotion) << "no writes under load after the promotion";
    EXPECT_EQ(load.unexpected(), 0);

    // Checked through a keeper, which now knows only the new primary.
    EXPECT_EQ(Sql(standby, "registry",
                  "SELECT count(*) FROM mcukeeper_endpoints"
                  " WHERE id = 'idle-before'"),
              "1");
    const auto problems = keeperload::Verify(idle.port(), load.Ledger());
    EXPECT_TRUE(problems.empty()) << problems.size() << " mismatches, first: " << problems[0];
    EXPECT_EQ(Sql(standby, "registry", "SELECT registrations FROM mcukeeper_meta"),
              Sql(standby, "registry", "SELECT count(*) FROM mcukeeper_endpoints"));
    for (KeeperProcess* keeper : {&busy1, &busy2, &idle}) EXPECT_EQ(keeper->Stop(), 0);

    // Failed attempts are logged, and libpq's report of each host tried is
    // one line: every line is the keeper's own or a request's.
    for (int n = 1; n <= 3; ++n) {
        const std::string text = testutil::ReadFile(log(n));
        EXPECT_NE(text.find("reconnecting failed, attempt 1 ("), std::string::npos) << text;
        for (const std::string& line : keepertest::LogLines(text)) {
            EXPECT_TRUE(line.rfind("mcukeeper: ", 0) == 0 || line.rfind("127.0.0.1:", 0) == 0)
                << "keeper " << n << ": " << line;
        }
    }
}

// A commit whose wait for the synchronous standby is cancelled is made only
// locally: PostgreSQL says so in a warning, and the change may be lost with
// the primary. The keeper answers code 5 (not known to be done), logs the
// warning as one line, and does so without waiting when nobody reads its
// standard error.
class CancelledSyncWait : public KeeperFailover {
  protected:
    void SetUp() override {
        KeeperFailover::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        StartServer(server_);
    }

    // A keeper on a fresh database; its next commit waits for a standby
    // that never comes, and is cancelled while it waits. Returns the code
    // of the registration that made it.
    int RegisterWithCancelledWait(KeeperProcess& keeper, const std::string& database) {
        EXPECT_TRUE(server_.CreateDatabase(database));
        EXPECT_TRUE(keeper.Start({"--postgres", server_.Conninfo(database)}, log(1)))
            << keeper.error();
        // Set once the keeper's schema is committed, for every session.
        Sql(server_, "postgres", "ALTER SYSTEM SET synchronous_standby_names = 'nobody'");
        Sql(server_, "postgres", "SELECT pg_reload_conf()");
        SleepMs(300);
        auto reply = std::async(std::launch::async,
                                [&] { return Ask(keeper.port(), qtest::bytes::Reg("waits")); });
        std::string cancelled;
        for (int i = 0; i < 40 && cancelled != "t"; ++i) {
            SleepMs(100);
            server_.Sql("postgres",
                        "SELECT pg_cancel_backend(pid) FROM pg_stat_activity"
                        " WHERE wait_event = 'SyncRep' AND datname = '" +
                            database + "'",
                        cancelled);
        }
        EXPECT_EQ(cancelled, "t") << "the keeper's commit never waited for the standby";
        const keeperload::Answer answer = reply.get();
        Sql(server_, "postgres", "ALTER SYSTEM RESET synchronous_standby_names");
        Sql(server_, "postgres", "SELECT pg_reload_conf()");
        // Committed locally all the same: why the answer is "not known".
        EXPECT_EQ(Sql(server_, database, "SELECT count(*) FROM mcukeeper_endpoints"), "1");
        return answer.code();
    }

    PgServer server_;
};

TEST_F(CancelledSyncWait, IsRefusedWithCode5AndLoggedAsOneLine) {
    KeeperProcess keeper;
    EXPECT_EQ(RegisterWithCancelledWait(keeper, "logged"), 5);
    // The keeper goes on serving with commits that are confirmed.
    EXPECT_EQ(keeperload::Register(keeper.port(), "after"), 0);
    EXPECT_EQ(keeper.Stop(), 0);

    std::string warning;
    int warnings = 0;
    for (const std::string& line : keepertest::LogLines(testutil::ReadFile(log(1)))) {
        if (line.find("synchronous replication") == std::string::npos) continue;
        ++warnings;
        warning = line;
    }
    EXPECT_EQ(warnings, 1) << testutil::ReadFile(log(1));
    EXPECT_EQ(warning.rfind("mcukeeper: PostgreSQL WARNING:", 0), 0) << warning;
    // The server's DETAIL line joined to it.
    EXPECT_NE(warning.find("committed locally"), std::string::npos) << warning;
}

TEST_F(CancelledSyncWait, NoticeWithNobodyReadingStandardErrorBlocksNothing) {
    // A pipe as small as the kernel allows, filled, never read.
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
    fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'x');
    while (write(pipe_fds[1], filler.data(), filler.size()) > 0) {
    }
    fcntl(pipe_fds[1], F_SETFL, 0);  // the keeper gets it as it would: blocking

    KeeperProcess keeper;
    keeper.set_stderr_fd(pipe_fds[1]);
    EXPECT_EQ(RegisterWithCancelledWait(keeper, "unread"), 5);
    EXPECT_EQ(keeperload::Register(keeper.port(), "after"), 0);
    const auto start = Clock::now();
    EXPECT_EQ(keeper.Stop(), 0);
    EXPECT_LT(MsSince(start), 2000);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

}  // namespace
