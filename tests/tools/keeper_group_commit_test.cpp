// Group commit in the keeper with its SQLite file store: the requests of one
// event-loop pass share one transaction, and their replies wait for its
// commit. Checked with the built keeper under concurrent clients, hard kills,
// and a store that cannot write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "frames.h"
#include "keeper_load.h"
#include "process_util.h"

namespace {

using keeperload::Ask;
using testutil::KeeperProcess;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class GroupCommit : public ::testing::Test {
  protected:
    std::string db() const { return dir_.path() + "/store.db"; }
    std::string log_path() const { return dir_.path() + "/keeper.log"; }
    testutil::TempDir dir_;
};

// Several hard kills under concurrent registrations and unregistrations:
// after each restart every acknowledged change is there and nothing else.
TEST_F(GroupCommit, AcknowledgedChangesSurviveRepeatedKills) {
    std::atomic<std::uint16_t> port{0};
    KeeperProcess keeper;
    ASSERT_TRUE(keeper.Start({"--db", db(), "--quiet"}, log_path())) << keeper.error();
    port = keeper.port();

    keeperload::Load load("kill", 32, [&](int) { return port.load(); });
    load.Start();
    for (int round = 0; round < 3; ++round) {
        SleepMs(400);
        kill(keeper.pid(), SIGKILL);
        EXPECT_EQ(keeper.Wait(5000), -1);
        SleepMs(50);  // clients meanwhile find nobody listening
        ASSERT_TRUE(keeper.Start({"--db", db(), "--quiet"}, log_path())) << keeper.error();
        port = keeper.port();
    }
    SleepMs(300);
    load.Stop();
    EXPECT_GT(load.acked(), 500) << "too little load to tell anything";
    EXPECT_EQ(load.unexpected(), 0);
    EXPECT_EQ(load.refused_storage(), 0);

    kill(keeper.pid(), SIGKILL);
    keeper.Wait(5000);
    ASSERT_TRUE(keeper.Start({"--db", db(), "--quiet"}, log_path())) << keeper.error();
    const auto problems = keeperload::Verify(keeper.port(), load.Ledger());
    EXPECT_TRUE(problems.empty()) << problems.size() << " mismatches, first: " << problems[0];
    EXPECT_EQ(keeper.Stop(), 0);
}

// A commit that fails (here: the file size limit makes every write of the
// store fail) refuses the batch's changes with code 5 (its look-ups are
// answered from the store as it was), and leaves the keeper as if the
// changes had never come: the count of registrations (seen through the
// capacity limit), the round-robin position, and the file. Once the store
// can write again the keeper serves as before.
TEST_F(GroupCommit, FailedCommitRefusesTheWholeBatch) {
    KeeperProcess keeper;
    ASSERT_TRUE(keeper.Start({"--db", db(), "--max-endpoints", "30"}, log_path()))
        << keeper.error();
    const std::uint16_t port = keeper.port();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(Ask(port, frames::Reg("base-" + std::to_string(i))).code(), 0);
    }
    const auto first = Ask(port, frames::Get("base"));
    ASSERT_EQ(first.code(), 0);
    EXPECT_EQ(frames::IdText(first.reply.payload), "base-0");

    // No file of the keeper may grow past one byte from now on.
    rlimit tiny{1, RLIM_INFINITY};
    rlimit saved{};
    ASSERT_EQ(prlimit(keeper.pid(), RLIMIT_FSIZE, &tiny, &saved), 0);

    // Concurrent clients, so that batches hold several requests of each
    // kind. Every change is refused, every look-up answered.
    std::vector<std::thread> clients;
    std::mutex mutex;
    std::vector<std::string> handed_out;
    std::atomic<int> refused{0}, other{0};
    for (int t = 0; t < 16; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                const int n = t * 5 + i;
                const bool look_up = n % 4 == 1;
                const frames::Bytes request =
                    n % 4 == 0 ? frames::Unreg("base-" + std::to_string(n % 20))
                    : look_up  ? frames::Get("base")
                               : frames::Reg("failed-" + std::to_string(n));
                const auto answer = Ask(port, request);
                if (answer.code() == 5) {
                    ++refused;
                } else if (look_up && answer.code() == 0) {
                    std::lock_guard<std::mutex> lock(mutex);
                    handed_out.push_back(frames::IdText(answer.reply.payload));
                } else {
                    ++other;
                }
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(refused.load() + static_cast<int>(handed_out.size()), 80);
    EXPECT_EQ(refused.load(), 60);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(kill(keeper.pid(), 0), 0) << "the keeper died of the failed writes";

    ASSERT_EQ(prlimit(keeper.pid(), RLIMIT_FSIZE, &saved, nullptr), 0);
    // The look-up position moved for the look-ups alone: the ids in byte
    // order after base-0 are base-1, base-10, ..., base-19, base-2, ...,
    // base-9, then base-0 again, and the 20 look-ups handed out the ids next
    // in that order.
    std::vector<std::string> order;
    for (int i = 0; i < 20; ++i) order.push_back("base-" + std::to_string(i));
    std::sort(order.begin(), order.end());
    std::rotate(order.begin(), order.begin() + 1, order.end());
    ASSERT_LE(handed_out.size(), order.size());
    std::vector<std::string> expected(order.begin(),
                                      order.begin() + static_cast<long>(handed_out.size()));
    std::sort(handed_out.begin(), handed_out.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(handed_out, expected);
    const auto next = Ask(port, frames::Get("base"));
    ASSERT_EQ(next.code(), 0);
    EXPECT_EQ(frames::IdText(next.reply.payload), order[handed_out.size() % order.size()]);
    // Every refused unregistration left its id, every refused registration
    // left nothing, and the count is still 20: ten more fit, not eleven.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(Ask(port, frames::Reg("base-" + std::to_string(i))).code(), 2) << i;
    }
    for (int n = 2; n < 22; n += 2) {
        EXPECT_EQ(Ask(port, frames::Reg("failed-" + std::to_string(n))).code(), 0) << n;
    }
    EXPECT_EQ(Ask(port, frames::Reg("failed-3")).code(), 6);

    // And so it is on disk.
    kill(keeper.pid(), SIGKILL);
    keeper.Wait(5000);
    ASSERT_TRUE(keeper.Start({"--db", db(), "--max-endpoints", "30"}, log_path()))
        << keeper.error();
    EXPECT_EQ(Ask(keeper.port(), frames::Reg("failed-3")).code(), 6);
    EXPECT_EQ(Ask(keeper.port(), frames::Unreg("failed-4")).code(), 0);
    EXPECT_EQ(Ask(keeper.port(), frames::Unreg("failed-5")).code(), 3);
    EXPECT_EQ(keeper.Stop(), 0);
}

}  // namespace
