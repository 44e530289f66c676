// How the keeper stops: on each stop signal within a second, whatever its
// log (a reader that has stalled), and on a slow disk once the sync under
// way ends, with what it acknowledged there at the next start; a stop under
// load answers what it has read and resets the rest, never closing a
// connection in an orderly way without its reply, with either store; a
// connection ended at its deadline is reset too.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keeper_load.h"
#include "keeper_test_util.h"

namespace {

using keepertest::Ask;
using keepertest::Flood;
using keepertest::SleepMs;
using keepertest::StalledPipe;
using keepertest::StopWith;
using qtest::bytes::Bytes;
using testutil::KeeperProcess;
using testutil::MsSince;
using Clock = std::chrono::steady_clock;

TEST(KeeperStop, EveryStopSignalStopsWithinASecondWhateverTheLog) {
    for (const int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal_number));
        StalledPipe pipe;
        KeeperProcess keeper;
        keeper.set_stderr_fd(pipe.write_end());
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
    StopWith(keeper, SIGINT, status);
    EXPECT_EQ(status, 0);
    const std::string log = testutil::ReadFile(dir.path() + "/keeper.log");
    EXPECT_NE(log.find("stopping on signal 2 (Interrupt)"), std::string::npos) << log;
    EXPECT_NE(log.find("mcukeeper: stopped"), std::string::npos) << log;
}

// A stop while the disk takes long over a sync: the keeper answers the batch
// being synced, then stops within about a second after that sync ends (no
// closing checkpoint, which would sync twice more), and what it acknowledged
// is there at the next start, read from the write-ahead log.
TEST(KeeperStop, AStopOnASlowDiskWaitsOnlyForTheSyncUnderWay) {
    constexpr int kSyncMs = 1500;
    testutil::TempDir dir;
    const std::string flag = dir.path() + "/slow";
    const std::string db = dir.path() + "/k.db";
    KeeperProcess keeper;
    keeper.set_launcher({"env", std::string("LD_PRELOAD=") + SLOW_SYNC_PATH,
                         "SLOW_SYNC_MS=" + std::to_string(kSyncMs), "SLOW_SYNC_WHILE=" + flag});
    ASSERT_TRUE(keeper.Start({"--db", db}, dir.path() + "/keeper.log")) << keeper.error();
    const std::uint16_t port = keeper.port();
    ASSERT_EQ(Ask(port, qtest::bytes::Reg("fast")), "21");

    std::ofstream(flag).put('1');
    std::string slow_outcome;
    const auto sent = Clock::now();
    std::thread client([&] { slow_outcome = Ask(port, qtest::bytes::Reg("slow")); });
    SleepMs(300);  // the sync of its commit is under way
    const auto signalled = Clock::now();
    kill(keeper.pid(), SIGTERM);
    const int status = keeper.Wait(10000);
    const long long stop_ms = MsSince(signalled);
    client.join();
    std::filesystem::remove(flag);
    EXPECT_EQ(status, 0);
    // The batch whose sync was under way is answered before the stop.
    EXPECT_EQ(slow_outcome, "21");
    const long long sync_left =
        kSyncMs - std::chrono::duration_cast<std::chrono::milliseconds>(signalled - sent).count();
    std::fprintf(stderr, "stopped %lld ms after SIGTERM, the sync had about %lld ms left\n",
                 stop_ms, sync_left);
    EXPECT_LT(stop_ms, sync_left + 1000);

    ASSERT_TRUE(keeper.Start({"--db", db}, dir.path() + "/keeper.log")) << keeper.error();
    EXPECT_EQ(Ask(keeper.port(), qtest::bytes::Unreg("fast")), "31");
    EXPECT_EQ(Ask(keeper.port(), qtest::bytes::Unreg("slow")), "31");
    EXPECT_EQ(keeper.Stop(), 0);
}

// The stores a stop is tried with: a file, or a PostgreSQL database.
enum class StoreKind { kSqlite, kPostgres };

class KeeperStopWithStore : public ::testing::TestWithParam<StoreKind> {
  protected:
    void SetUp() override {
        if (GetParam() == StoreKind::kSqlite) return;
        KEEPERTEST_REQUIRE_POSTGRES();
        std::string error;
        ASSERT_TRUE(server_.Start(error)) << error;
    }
    // A fresh store named `name`, as keeper arguments.
    std::vector<std::string> FreshStore(const std::string& name) {
        if (GetParam() == StoreKind::kSqlite) return {"--db", dir_.path() + "/" + name + ".db"};
        EXPECT_TRUE(server_.CreateDatabase(name));
        return {"--postgres", server_.Conninfo(name)};
    }
    std::string log_path() const { return dir_.path() + "/keeper.log"; }

    testutil::PgServer server_;
    testutil::TempDir dir_;
};

// How one request ended, seen from a raw client.
enum class End { kReplied, kReset, kBareClose, kNoEnd, kUnsent };

struct Sent {
    std::string id;
    End end = End::kNoEnd;
    int code = -1;  // with a reply: 0 for an ACK, else the refusal code
};

// Clients registering fresh ids on fresh connections, each thread until its
// connect is refused (the keeper stopped listening) or Stop.
class Registrars {
  public:
    Registrars(std::uint16_t port, const std::string& tag, int threads) {
        for (int t = 0; t < threads; ++t) {
            workers_.emplace_back([this, port, tag, t] {
                for (int n = 0; !stop_; ++n) {
                    testutil::RawClient client(port, nullptr, 2000);
                    if (!client.connected()) return;
                    Sent sent;
                    sent.id = tag + "t" + std::to_string(t) + "n" + std::to_string(n);
                    if (!client.Send(qtest::bytes::Reg(sent.id))) {
                        sent.end = End::kUnsent;
                    } else {
                        bool closed = false;
                        const auto reply = qtest::bytes::Parse(client.ReadAll(3000, closed));
                        if (reply.ok) {
                            sent.end = End::kReplied;
                            sent.code = reply.type == qtest::bytes::kAckReg ? 0
                                        : reply.payload.size() == 1         ? reply.payload[0]
                                                                            : -1;
                        } else if (closed) {
                            sent.end = client.reset() ? End::kReset : End::kBareClose;
                        }
                    }
                    std::lock_guard<std::mutex> lock(mutex_);
                    sent_.push_back(sent);
                }
            });
        }
    }
    ~Registrars() { Stop(); }
    void Stop() {
        stop_ = true;
        for (std::thread& w : workers_) {
            if (w.joinable()) w.join();
        }
    }
    const std::vector<Sent>& sent() const { return sent_; }
    long acked() {
        std::lock_guard<std::mutex> lock(mutex_);
        long n = 0;
        for (const Sent& s : sent_) n += s.end == End::kReplied && s.code == 0;
        return n;
    }

  private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Sent> sent_;
    std::vector<std::thread> workers_;
};

// SIGTERM under 32 registering clients, three times: every connection
// whose request went out gets its reply or a reset, never an orderly close
// without a reply; two connections holding half a request are reset at
// once; the keeper exits within 2 s; at the next start every registration
// acknowledged is there and none that was reset is, unless the drain ran
// out of time with a commit under way and the log says so.
TEST_P(KeeperStopWithStore, SigtermUnderLoadAnswersOrResetsEveryRequest) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const std::vector<std::string> store = FreshStore("drain" + std::to_string(attempt));
        std::vector<std::string> args = store;
        args.insert(args.end(), {"--quiet", "--deadline-ms", "10000"});
        KeeperProcess keeper;
        ASSERT_TRUE(keeper.Start(args, log_path())) << keeper.error();
        testutil::RawClient half_header(keeper.port());
        testutil::RawClient half_frame(keeper.port());
        const Bytes frame = qtest::bytes::Reg("half");
        ASSERT_TRUE(half_header.Send({24, 0}));
        ASSERT_TRUE(half_frame.Send(Bytes(frame.begin(), frame.begin() + 12)));

        Registrars registrars(keeper.port(), "a" + std::to_string(attempt), 32);
        const auto start = Clock::now();
        while (registrars.acked() < 200 && MsSince(start) < 5000) SleepMs(20);
        int status = -1;
        const long long stop_ms = StopWith(keeper, SIGTERM, status);
        registrars.Stop();
        EXPECT_EQ(status, 0);
        EXPECT_LT(stop_ms, 2000);
        for (testutil::RawClient* held : {&half_header, &half_frame}) {
            bool closed = false;
            EXPECT_TRUE(held->ReadAll(1000, closed).empty());
            EXPECT_TRUE(closed && held->reset()) << "a partial request was not reset";
        }

        const std::string log = testutil::ReadFile(log_path());
        // A batch the drain gave up on may have committed: the log says so.
        const bool gave_up = log.find("drain limit of") != std::string::npos;
        std::vector<std::pair<std::string, keeperload::State>> ledger;
        long replied = 0, reset = 0, unsent = 0;
        for (const Sent& s : registrars.sent()) {
            EXPECT_NE(s.end, End::kBareClose) << s.id << ": closed without a reply";
            EXPECT_NE(s.end, End::kNoEnd) << s.id << ": neither answered nor closed";
            EXPECT_TRUE(s.end != End::kReplied || s.code == 0 || s.code == 5)
                << s.id << ": code " << s.code;
            replied += s.end == End::kReplied;
            reset += s.end == End::kReset;
            unsent += s.end == End::kUnsent;
            keeperload::State state = keeperload::State::kAbsent;
            if (s.end == End::kReplied && s.code == 0) state = keeperload::State::kPresent;
            if (s.end == End::kReplied && s.code == 5) state = keeperload::State::kUnknown;
            if (s.end == End::kReset && gave_up) state = keeperload::State::kUnknown;
            ledger.emplace_back(s.id, state);
        }
        std::fprintf(stderr,
                     "stopped %lld ms after SIGTERM: %ld replies, %ld resets, %ld unsent%s\n",
                     stop_ms, replied, reset, unsent, gave_up ? " (drain limit reached)" : "");
        EXPECT_GE(replied, 200);

        ASSERT_TRUE(keeper.Start(store, log_path())) << keeper.error();
        const std::vector<std::string> wrong = keeperload::Verify(keeper.port(), ledger);
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, the first: " << wrong.front();
        EXPECT_EQ(keeper.Stop(), 0);
    }
}

// A connection ended at its deadline after part of a request sees a reset,
// whichever part it sent.
TEST_P(KeeperStopWithStore, ADeadlineAfterPartOfARequestIsAReset) {
    std::vector<std::string> args = FreshStore("deadline");
    args.insert(args.end(), {"--deadline-ms", "300"});
    KeeperProcess keeper;
    ASSERT_TRUE(keeper.Start(args, log_path())) << keeper.error();
    const Bytes frame = qtest::bytes::Reg("part");
    const struct {
        const char* name;
        std::size_t bytes;
    } kParts[] = {{"half a header", 2}, {"the header", 4}, {"half the payload", 16}};
    std::vector<std::unique_ptr<testutil::RawClient>> clients;
    for (const auto& part : kParts) {
        clients.push_back(std::make_unique<testutil::RawClient>(keeper.port()));
        ASSERT_TRUE(clients.back()->Send(Bytes(frame.begin(), frame.begin() + part.bytes)));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(kParts[i].name);
        bool closed = false;
        EXPECT_TRUE(clients[i]->ReadAll(3000, closed).empty());
        EXPECT_TRUE(closed);
        EXPECT_TRUE(clients[i]->reset()) << "an orderly close without a reply";
    }
    EXPECT_EQ(Ask(keeper.port(), qtest::bytes::Unreg("part")), "32/3");
    EXPECT_EQ(keeper.Stop(), 0);
}

#if MCUKEEPER_WITH_POSTGRES
// A batch the store holds up (its table locked by another session) when the
// drain runs out of time: its client is reset, and the log and the summary
// line say that a commit may have been under way.
TEST(KeeperStop, TheDrainLimitResetsABatchTheStoreHoldsUpAndSaysSo) {
    KEEPERTEST_REQUIRE_POSTGRES();
    testutil::PgServer server;
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    ASSERT_TRUE(server.CreateDatabase("held"));
    testutil::TempDir dir;
    const std::string log_path = dir.path() + "/keeper.log";
    KeeperProcess keeper;
    ASSERT_TRUE(
        keeper.Start({"--postgres", server.Conninfo("held"), "--drain-ms", "500"}, log_path))
        << keeper.error();
    std::thread locker([&] {
        std::string ignored;
        server.Sql("held",
                   "BEGIN; LOCK TABLE mcukeeper_endpoints IN ACCESS EXCLUSIVE MODE;"
                   " SELECT pg_sleep(2); COMMIT;",
                   ignored);
    });
    SleepMs(300);  // the lock is taken
    testutil::RawClient held(keeper.port());
    ASSERT_TRUE(held.Send(qtest::bytes::Reg("held")));
    bool closed = false;
    EXPECT_TRUE(held.ReadAll(300, closed).empty());
    ASSERT_FALSE(closed) << "the store did not hold the batch up";

    int status = -1;
    const long long stop_ms = StopWith(keeper, SIGTERM, status);
    EXPECT_EQ(status, 0);
    EXPECT_GE(stop_ms, 400);
    EXPECT_LT(stop_ms, 2000);
    EXPECT_TRUE(held.ReadAll(1000, closed).empty());
    EXPECT_TRUE(closed && held.reset()) << "not reset at the drain limit";
    locker.join();
    const std::string log = testutil::ReadFile(log_path);
    EXPECT_NE(log.find("drain limit of 500 ms reached: 1 connections reset without their reply, "
                       "1 of them with their request in a batch with the store"),
              std::string::npos)
        << log;
    EXPECT_NE(keepertest::LastSummary(log).find(" drain-limit-reset=1"), std::string::npos) << log;
}
#endif

INSTANTIATE_TEST_SUITE_P(Stores, KeeperStopWithStore,
                         ::testing::Values(StoreKind::kSqlite, StoreKind::kPostgres),
                         [](const ::testing::TestParamInfo<StoreKind>& param_info) {
                             return std::string(
                                 param_info.param == StoreKind::kSqlite ? "Sqlite" : "Postgres");
                         });

}  // namespace
