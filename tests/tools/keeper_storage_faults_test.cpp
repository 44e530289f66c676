// The keeper on a store that cannot write: a disk with no room left (a file
// size limit, or a small filesystem filled up), and commits that fail under
// group commit. Look-ups are answered throughout, changes refused with code
// 5, and a failed batch leaves no trace.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keeper_load.h"
#include "keeper_test_util.h"

namespace {

using keepertest::Ask;
using testutil::KeeperProcess;

// How a disk is made to have no room.
enum class NoRoom {
    kFileSizeLimit,   // RLIMIT_FSIZE of zero on the keeper (its log file too)
    kFullFilesystem,  // a small tmpfs, filled up, in a mount namespace of its own
};

std::string NoRoomName(const ::testing::TestParamInfo<NoRoom>& info) {
    return info.param == NoRoom::kFileSizeLimit ? "FileSizeLimit" : "FullFilesystem";
}

// A store holding "kept", made by a keeper of its own, and keepers started
// on it where it cannot grow.
class KeeperFullDisk : public ::testing::TestWithParam<NoRoom> {
  protected:
    void SetUp() override {
        std::filesystem::create_directory(stage());
        std::filesystem::create_directory(mount_point());
        KeeperProcess keeper;
        ASSERT_TRUE(keeper.Start({"--db", stage() + "/k.db"}, dir_.path() + "/setup.log"))
            << keeper.error();
        ASSERT_EQ(Ask(keeper.port(), qtest::bytes::Reg("kept")), "21");
        ASSERT_EQ(keeper.Stop(), 0);
        if (GetParam() == NoRoom::kFullFilesystem && FullTmpfs().empty()) {
            GTEST_SKIP() << "no mount namespace here (not root?): the full filesystem case is "
                            "left out";
        }
    }

    // Starts `keeper` on the store with `args` besides --db: in a mount
    // namespace of its own over a filled tmpfs holding a copy of the store,
    // or with a file size limit of zero on it. The limit is set from the
    // start where it can be (so the start itself meets it), right after the
    // start under ThreadSanitizer, whose runtime writes a file as a program
    // starts.
    void StartKeeper(KeeperProcess& keeper, const std::vector<std::string>& args) {
        std::vector<std::string> all = {"--db", db()};
        all.insert(all.end(), args.begin(), args.end());
        const bool limit = GetParam() == NoRoom::kFileSizeLimit;
        if (!limit) {
            keeper.set_launcher(FullTmpfs());
        } else if (!keepertest::kThreadSanitizer) {
            keeper.set_launcher({"sh", "-c", "ulimit -f 0; exec \"$0\" \"$@\""});
        }
        ASSERT_TRUE(keeper.Start(all, log_path())) << keeper.error();
        if (limit && keepertest::kThreadSanitizer) {
            rlimit none{0, RLIM_INFINITY};
            ASSERT_EQ(prlimit(keeper.pid(), RLIMIT_FSIZE, &none, nullptr), 0);
        }
    }

    std::string db() const {
        return (GetParam() == NoRoom::kFullFilesystem ? mount_point() : stage()) + "/k.db";
    }
    std::string log_path() const { return dir_.path() + "/keeper.log"; }
    // Whether the keeper's log file can take lines (not under a size limit).
    bool log_written() const { return GetParam() == NoRoom::kFullFilesystem; }

  private:
    std::string stage() const { return dir_.path() + "/stage"; }
    std::string mount_point() const { return dir_.path() + "/full"; }
    // A small tmpfs holding a copy of the store, filled up.
    std::vector<std::string> FullTmpfs() const {
        return testutil::FullTmpfsLauncher(stage(), mount_point(), "256k", "4k");
    }

    testutil::TempDir dir_;
};

// A keeper that starts where its store can no longer grow serves look-ups
// and refuses changes with code 5.
TEST_P(KeeperFullDisk, StartsServingLookUpsAndRefusingChanges) {
    KeeperProcess keeper;
    StartKeeper(keeper, {});
    const std::uint16_t port = keeper.port();
    EXPECT_EQ(Ask(port, qtest::bytes::Get("ke")), "41 kept");
    EXPECT_EQ(Ask(port, qtest::bytes::Reg("new")), "22/5");
    EXPECT_EQ(Ask(port, qtest::bytes::Unreg("kept")), "32/5");
    EXPECT_EQ(Ask(port, qtest::bytes::Get("ke")), "41 kept");
    EXPECT_EQ(keeper.Stop(), 0);
    if (log_written()) {
        const std::string log = testutil::ReadFile(log_path());
        EXPECT_NE(log.find("reg \"new\": NAK 5 (storage failure)"), std::string::npos) << log;
    }
}

// Under group commit, clients registering fresh ids (each refused with code
// 5) share batches with clients looking up the stored id, and every look-up
// is answered.
TEST_P(KeeperFullDisk, LookUpsAreAnsweredWhileRegistrationsFail) {
    KeeperProcess keeper;
    StartKeeper(keeper, {"--quiet"});
    const std::uint16_t port = keeper.port();
    std::mutex mutex;
    std::map<std::string, int> outcomes;  // "reg 22/5", "get 41 kept", ...
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                const bool look_up = t % 2 == 0;
                const std::string outcome =
                    look_up ? "get " + Ask(port, qtest::bytes::Get("kep"))
                            : "reg " + Ask(port, qtest::bytes::Reg("new-" + std::to_string(t) +
                                                                   "-" + std::to_string(i)));
                std::lock_guard<std::mutex> lock(mutex);
                ++outcomes[outcome];
            }
        });
    }
    for (auto& client : clients) client.join();
    std::ostringstream seen;
    for (const auto& [outcome, count] : outcomes) seen << outcome << ": " << count << "; ";
    EXPECT_EQ(outcomes["get 41 kept"], 240) << seen.str();
    EXPECT_EQ(outcomes["reg 22/5"], 240) << seen.str();
    EXPECT_EQ(keeper.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(NoRoom, KeeperFullDisk,
                         ::testing::Values(NoRoom::kFileSizeLimit, NoRoom::kFullFilesystem),
                         NoRoomName);

class KeeperStorageFaults : public ::testing::Test {
  protected:
    std::string db() const { return dir_.path() + "/store.db"; }
    std::string log_path() const { return dir_.path() + "/keeper.log"; }
    testutil::TempDir dir_;
};

// A commit that fails (here: the file size limit makes every write of the
// store fail) refuses the batch's changes with code 5 (its look-ups are
// answered from the store as it was), and leaves the keeper as if the
// changes had never come: the count of registrations (seen through the
// capacity limit), the round-robin position, and the file. Once the store
// can write again the keeper serves as before.
TEST_F(KeeperStorageFaults, FailedCommitRefusesTheWholeBatch) {
    KeeperProcess keeper;
    ASSERT_TRUE(keeper.Start({"--db", db(), "--max-endpoints", "30"}, log_path()))
        << keeper.error();
    const std::uint16_t port = keeper.port();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(keeperload::Ask(port, qtest::bytes::Reg("base-" + std::to_string(i))).code(), 0);
    }
    const auto first = keeperload::Ask(port, qtest::bytes::Get("base"));
    ASSERT_EQ(first.code(), 0);
    EXPECT_EQ(qtest::bytes::IdText(first.reply.payload), "base-0");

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
                const qtest::bytes::Bytes request =
                    n % 4 == 0 ? qtest::bytes::Unreg("base-" + std::to_string(n % 20))
                    : look_up  ? qtest::bytes::Get("base")
                               : qtest::bytes::Reg("failed-" + std::to_string(n));
                const auto answer = keeperload::Ask(port, request);
                if (answer.code() == 5) {
                    ++refused;
                } else if (look_up && answer.code() == 0) {
                    std::lock_guard<std::mutex> lock(mutex);
                    handed_out.push_back(qtest::bytes::IdText(answer.reply.payload));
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
    const auto next = keeperload::Ask(port, qtest::bytes::Get("base"));
    ASSERT_EQ(next.code(), 0);
    EXPECT_EQ(qtest::bytes::IdText(next.reply.payload), order[handed_out.size() % order.size()]);
    // Every refused unregistration left its id, every refused registration
    // left nothing, and the count is still 20: ten more fit, not eleven.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(keeperload::Ask(port, qtest::bytes::Reg("base-" + std::to_string(i))).code(), 2)
            << i;
    }
    for (int n = 2; n < 22; n += 2) {
        EXPECT_EQ(keeperload::Ask(port, qtest::bytes::Reg("failed-" + std::to_string(n))).code(), 0)
            << n;
    }
    EXPECT_EQ(keeperload::Ask(port, qtest::bytes::Reg("failed-3")).code(), 6);

    // And so it is on disk.
    kill(keeper.pid(), SIGKILL);
    keeper.Wait(5000);
    ASSERT_TRUE(keeper.Start({"--db", db(), "--max-endpoints", "30"}, log_path()))
        << keeper.error();
    EXPECT_EQ(keeperload::Ask(keeper.port(), qtest::bytes::Reg("failed-3")).code(), 6);
    EXPECT_EQ(keeperload::Ask(keeper.port(), qtest::bytes::Unreg("failed-4")).code(), 0);
    EXPECT_EQ(keeperload::Ask(keeper.port(), qtest::bytes::Unreg("failed-5")).code(), 3);
    EXPECT_EQ(keeper.Stop(), 0);
}

}  // namespace
