// No acknowledged change is lost: registrations outlive a restart and a
// hard kill (and a second keeper cannot take the same store), and every
// change the keeper acknowledged under concurrent load is there after
// repeated SIGKILLs, checked after each kill and through a ledger of many
// clients whose requests share group-commit batches.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "keeper_load.h"
#include "keeper_test_util.h"

namespace {

using keepertest::Bytes;
using keepertest::Exchanged;
using keepertest::Outcome;
using keepertest::Request;
using keepertest::SleepMs;
using testutil::KeeperProcess;

class KeeperDurability : public keepertest::KeeperTest {};

TEST_F(KeeperDurability, RegistrationsSurviveARestart) {
    const std::string db = dir_.path() + "/store.db";
    using namespace qtest::bytes;
    StartKeeper({"--db", db});
    ExpectReply(Reg("kept-1"), kAckReg, {});
    ExpectReply(Reg("kept-2"), kAckReg, {});
    ExpectReply(Reg("dropped"), kAckReg, {});
    ExpectReply(Unreg("dropped"), kAckUnreg, {});
    // A hard kill: what was acknowledged is on disk already.
    kill(keeper_.pid(), SIGKILL);
    EXPECT_EQ(keeper_.Wait(5000), -1);

    KeeperProcess again;
    ASSERT_TRUE(again.Start({"--db", db}, log_path())) << again.error();
    const std::uint16_t port = again.port();
    auto ask = [&](const Bytes& request) {
        return qtest::bytes::Parse(Exchanged(port, request).reply);
    };
    EXPECT_EQ(ask(Reg("kept-1")).payload, Bytes{2});
    EXPECT_EQ(ask(Unreg("dropped")).payload, Bytes{3});
    EXPECT_EQ(qtest::bytes::IdText(ask(Get("kept")).payload), "kept-1");
    EXPECT_EQ(qtest::bytes::IdText(ask(Get("kept")).payload), "kept-2");
    EXPECT_NE(Log().find("2 registrations in " + db), std::string::npos) << Log();

    // A second keeper on the same store refuses to start.
    KeeperProcess rival;
    EXPECT_FALSE(rival.Start({"--db", db}, dir_.path() + "/rival.log"));
    EXPECT_EQ(rival.Wait(5000), 1);
    EXPECT_NE(testutil::ReadFile(dir_.path() + "/rival.log").find("locked"), std::string::npos);
    EXPECT_EQ(again.Stop(), 0);
}

// Hard kills in the middle of concurrent registrations and unregistrations:
// every change the keeper acknowledged is in the store when it comes back.
TEST_F(KeeperDurability, AcknowledgedChangesSurviveKillsUnderLoad) {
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
                Outcome(Request(port, qtest::bytes::Get(id_of(static_cast<int>(i)))));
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
                    const auto reply = Request(
                        port, add ? qtest::bytes::Reg(id_of(i)) : qtest::bytes::Unreg(id_of(i)),
                        1000);
                    if (!reply.ok) {
                        state[i] = -1;  // the keeper died under it
                        return;
                    }
                    ASSERT_EQ(reply.type, add ? qtest::bytes::kAckReg : qtest::bytes::kAckUnreg)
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
        EXPECT_EQ(Outcome(Request(last.port(), qtest::bytes::Get(id_of(static_cast<int>(i))))),
                  want);
    }
    EXPECT_EQ(last.Stop(), 0);
    std::fprintf(stderr, "%d acknowledged changes over %d kills\n", acknowledged, kKills);
}

// Several hard kills under concurrent registrations and unregistrations:
// after each restart every acknowledged change is there and nothing else.
TEST_F(KeeperDurability, AcknowledgedChangesSurviveRepeatedKills) {
    const std::string db = dir_.path() + "/store.db";
    std::atomic<std::uint16_t> port{0};
    KeeperProcess keeper;
    ASSERT_TRUE(keeper.Start({"--db", db, "--quiet"}, log_path())) << keeper.error();
    port = keeper.port();

    keeperload::Load load("kill", 32, [&](int) { return port.load(); });
    load.Start();
    for (int round = 0; round < 3; ++round) {
        SleepMs(400);
        kill(keeper.pid(), SIGKILL);
        EXPECT_EQ(keeper.Wait(5000), -1);
        SleepMs(50);  // clients meanwhile find nobody listening
        ASSERT_TRUE(keeper.Start({"--db", db, "--quiet"}, log_path())) << keeper.error();
        port = keeper.port();
    }
    SleepMs(300);
    load.Stop();
    EXPECT_GT(load.acked(), 500) << "too little load to tell anything";
    EXPECT_EQ(load.unexpected(), 0);
    EXPECT_EQ(load.refused_storage(), 0);

    kill(keeper.pid(), SIGKILL);
    keeper.Wait(5000);
    ASSERT_TRUE(keeper.Start({"--db", db, "--quiet"}, log_path())) << keeper.error();
    const auto problems = keeperload::Verify(keeper.port(), load.Ledger());
    EXPECT_TRUE(problems.empty()) << problems.size() << " mismatches, first: " << problems[0];
    EXPECT_EQ(keeper.Stop(), 0);
}

}  // namespace
