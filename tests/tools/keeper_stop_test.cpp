// How the keeper stops: on each stop signal within a second, whatever its
// log (a reader that has stalled), and on a slow disk once the sync under
// way ends, with what it acknowledged there at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "keeper_test_util.h"

namespace {

using keepertest::Ask;
using keepertest::Flood;
using keepertest::SleepMs;
using keepertest::StalledPipe;
using keepertest::StopWith;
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

}  // namespace
