// The built mcukeeper when its system calls fail: a preloaded library
// (syscall_faults.c) makes a chosen epoll_ctl, accept4, send, recv or
// setsockopt call fail, and the keeper must close only the connection it
// happened to, once, and go on serving everyone else, closing idle clients
// at their deadline and counting exactly what it did.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keeper_test_util.h"
#include "process_util.h"

namespace {

using keepertest::Bytes;
using keepertest::SleepMs;
using testutil::KeeperProcess;
using testutil::MsSince;
using testutil::RawClient;
using Clock = std::chrono::steady_clock;

constexpr int kDeadlineMs = 500;
constexpr int kServed = 6;     // requests served one after another after the fault
constexpr int kIdleAfter = 2;  // idle clients opened after the served ones
constexpr int kEarlyMs = 60;   // a close this much before the deadline is not at it
constexpr int kLateMs = 1000;  // nor is one this much after it

// The type and first payload byte of a reply ("21", "22/7"), the id of an
// acknowledged look-up ("41 s1"); "none" without a reply.
std::string Outcome(const Bytes& bytes) {
    const auto reply = qtest::bytes::Parse(bytes);
    if (!reply.ok && !bytes.empty()) return "partial";
    return keepertest::Outcome(reply);
}

// The counts of all summary lines of a log added up ("connections",
// "evicted", "deadline-closed", ...): each line counts what happened since
// the one before.
std::map<std::string, long> SummaryTotals(const std::string& log) {
    std::map<std::string, long> totals;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find("mcukeeper: summary for ");
        if (at == std::string::npos) continue;
        std::istringstream words(line.substr(line.find(':', at + 20) + 1));
        for (std::string word; words >> word;) {
            const std::size_t eq = word.find('=');
            if (eq != std::string::npos)
                totals[word.substr(0, eq)] += std::stol(word.substr(eq + 1));
        }
    }
    return totals;
}

// A client that sent part of a header and waits: the keeper should close
// it at its deadline, or earlier only to make room for a newcomer.
struct IdleClient {
    explicit IdleClient(std::uint16_t port) : client(port), opened(Clock::now()) {
        EXPECT_TRUE(client.connected() && client.Send({24, 0}));
    }
    RawClient client;
    Clock::time_point opened;
};

struct Case {
    const char* name;
    const char* faults;      // SYSCALL_FAULTS
    const char* fault_line;  // what the library logs when it fails the call
    std::vector<std::string> args;
    int idle_before;  // idle clients holding slots when the fault comes
    bool split;       // the request comes in two parts
    Bytes request;
    std::string outcome;  // what its client gets
    int evicted;          // idle clients that give way to it
};

class KeeperSyscallFaults : public ::testing::Test {
  protected:
    // Starts a keeper whose calls fail as `faults` says, once the arming
    // file exists.
    void Start(const std::string& name, const std::string& faults,
               const std::vector<std::string>& args) {
        log_path_ = dir_.path() + "/" + name + ".log";
        armed_ = dir_.path() + "/" + name + ".armed";
        keeper_ = std::make_unique<KeeperProcess>();
        keeper_->set_launcher({"env", std::string("LD_PRELOAD=") + SYSCALL_FAULTS_PATH,
                               "SYSCALL_FAULTS=" + faults, "SYSCALL_FAULTS_ARMED=" + armed_});
        ASSERT_TRUE(keeper_->Start(args, log_path_)) << keeper_->error();
    }
    void Arm() {
        std::FILE* f = std::fopen(armed_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    std::string Log() const { return testutil::ReadFile(log_path_); }

    testutil::TempDir dir_;
    std::unique_ptr<KeeperProcess> keeper_;
    std::string log_path_;
    std::string armed_;
};

// Each case: idle clients hold slots, the fault comes with one client's
// request, then clients are served one after another and more idle clients
// come and are closed at their deadline. The keeper's summary must count
// every connection, eviction and deadline close exactly once.
TEST_F(KeeperSyscallFaults, OnlyTheConnectionMetIsClosedAndTheCountsStayExact) {
    using namespace qtest::bytes;
    const std::vector<std::string> refuse_changes = {"--allow-changes", "10.0.0.0/8"};
    const std::vector<std::string> two_slots = {"--max-connections", "2"};
    const std::vector<Case> cases = {
        {"its request's last part, epoll_ctl MOD to no events fails, changes refused",
         "epoll_ctl_mod0:1:ENOMEM", "epoll_ctl_mod0 call 1 failed with ENOMEM", refuse_changes, 2,
         true, Reg("trigger"), "none", 0},
        {"its request's last part, epoll_ctl MOD to no events fails",
         "epoll_ctl_mod:1:ENOMEM",
         "epoll_ctl_mod call 1 failed with ENOMEM",
         {},
         2,
         true,
         Reg("trigger"),
         "none",
         0},
        {"its request's first part, epoll_ctl ADD fails",
         "epoll_ctl_add:1:ENOMEM",
         "epoll_ctl_add call 1 failed with ENOMEM",
         {},
         2,
         true,
         Get("trigger"),
         "none",
         0},
        {"at the slot cap, after an eviction, epoll_ctl ADD fails", "epoll_ctl_add:1:ENOSPC",
         "epoll_ctl_add call 1 failed with ENOSPC", two_slots, 2, true, Reg("trigger"), "none", 1},
        // The evicted connection's reset reads what has arrived first: the
        // trigger's read is the second recv.
        {"at the slot cap, after an eviction, recv is reset", "recv:2:ECONNRESET",
         "recv call 2 failed with ECONNRESET", two_slots, 2, false, Reg("trigger"), "none", 1},
        {"its request's last part, recv is reset",
         "recv:2:ECONNRESET",
         "recv call 2 failed with ECONNRESET",
         {},
         2,
         true,
         Reg("trigger"),
         "none",
         0},
        {"accept4 out of descriptors",
         "accept4:1:EMFILE",
         "accept4 call 1 failed with EMFILE",
         {},
         2,
         false,
         Reg("trigger"),
         "21",
         0},
        {"accept4 out of descriptors system-wide, twice",
         "accept4:1-2:ENFILE",
         "accept4 call 2 failed with ENFILE",
         {},
         2,
         false,
         Reg("trigger"),
         "21",
         0},
        {"accept4 fails, then the pause's epoll_ctl MOD",
         "accept4:1:EMFILE,epoll_ctl_mod:1:ENOMEM",
         "epoll_ctl_mod call 1 failed with ENOMEM",
         {},
         2,
         false,
         Reg("trigger"),
         "21",
         0},
        {"accept4 fails, then the resume's epoll_ctl MOD",
         "accept4:1:EMFILE,epoll_ctl_mod:2:ENOMEM",
         "epoll_ctl_mod call 2 failed with ENOMEM",
         {},
         2,
         false,
         Reg("trigger"),
         "21",
         0},
        {"send fails with EIO",
         "send:1:EIO",
         "send call 1 failed with EIO",
         {},
         2,
         false,
         Reg("trigger"),
         "none",
         0},
        {"send fails with ENOBUFS, changes refused", "send:1:ENOBUFS",
         "send call 1 failed with ENOBUFS", refuse_changes, 2, false, Reg("trigger"), "none", 0},
        {"at the slot cap, after an eviction, send fails", "send:1:EIO",
         "send call 1 failed with EIO", two_slots, 2, false, Get("trigger"), "none", 1},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool changes_refused = c.args == refuse_changes;
        std::vector<std::string> args = {"--memory", "--deadline-ms", std::to_string(kDeadlineMs)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_NO_FATAL_FAILURE(Start("case" + std::to_string(++round), c.faults, args));
        const std::uint16_t port = keeper_->port();

        std::vector<std::unique_ptr<IdleClient>> before;
        for (int i = 0; i < c.idle_before; ++i)
            before.push_back(std::make_unique<IdleClient>(port));
        SleepMs(100);  // all accepted and watched before the faults count
        Arm();

        // The client whose request meets the fault: closed or answered at
        // once, never left to its deadline.
        const auto trigger_opened = Clock::now();
        RawClient trigger(port);
        ASSERT_TRUE(trigger.connected());
        // A reset that comes before the second part is reported to its send.
        bool reset_reported_to_send = false;
        if (c.split) {
            ASSERT_TRUE(trigger.Send(Bytes(c.request.begin(), c.request.begin() + 2)));
            SleepMs(100);
            reset_reported_to_send = !trigger.Send(Bytes(c.request.begin() + 2, c.request.end()));
        } else {
            ASSERT_TRUE(trigger.Send(c.request));
        }
        bool closed = false;
        const std::string outcome = Outcome(trigger.ReadAll(kDeadlineMs + kLateMs, closed));
        EXPECT_TRUE(closed);
        // Without a reply, a reset: the client must not take it for one.
        if (outcome == "none") {
            EXPECT_TRUE(trigger.reset() || reset_reported_to_send) << "closed without a reply";
        }
        EXPECT_LT(MsSince(trigger_opened), kDeadlineMs - kEarlyMs) << "left to its deadline";
        const std::string expected_outcome =
            c.outcome == "21" && changes_refused ? "22/7" : c.outcome;
        EXPECT_EQ(outcome, expected_outcome);

        // Idle clients closed already gave way to the newcomer.
        int evicted = 0;
        for (auto& idle : before) {
            bool gone = false;
            const Bytes got = idle->client.ReadAll(10, gone);
            EXPECT_TRUE(got.empty());
            if (gone) {
                EXPECT_TRUE(idle->client.reset()) << "an evicted client was not reset";
                ++evicted;
                idle.reset();
            }
        }
        EXPECT_EQ(evicted, c.evicted);

        // Everyone else is served.
        for (int i = 0; i < kServed; ++i) {
            const std::string id = "s" + std::to_string(i);
            RawClient client(port);
            bool done = false;
            ASSERT_TRUE(client.connected() && client.Send(Reg(id)));
            EXPECT_EQ(Outcome(client.ReadAll(3000, done)), changes_refused ? "22/7" : "21") << id;
            RawClient look_up(port);
            ASSERT_TRUE(look_up.connected() && look_up.Send(Get(id)));
            EXPECT_EQ(Outcome(look_up.ReadAll(3000, done)), changes_refused ? "42/4" : "41 " + id)
                << id;
        }

        // Idle clients, those still there and then newcomers (once the
        // others are gone, so that none has to give way), are closed at
        // their deadline.
        auto expect_closed_at_deadline = [](std::vector<std::unique_ptr<IdleClient>>& group) {
            for (auto& idle : group) {
                if (!idle) continue;
                bool gone = false;
                const Bytes got = idle->client.ReadAll(kDeadlineMs + 2 * kLateMs, gone);
                const long long at = MsSince(idle->opened);
                EXPECT_TRUE(gone && got.empty()) << "idle client not closed";
                EXPECT_TRUE(idle->client.reset()) << "idle client closed without a reset";
                EXPECT_GE(at, kDeadlineMs - kEarlyMs);
                EXPECT_LE(at, kDeadlineMs + kLateMs);
            }
        };
        expect_closed_at_deadline(before);
        std::vector<std::unique_ptr<IdleClient>> after;
        for (int i = 0; i < kIdleAfter; ++i) after.push_back(std::make_unique<IdleClient>(port));
        expect_closed_at_deadline(after);

        EXPECT_EQ(keeper_->Stop(), 0);
        const std::string log = Log();
        EXPECT_NE(log.find("syscall_faults: " + std::string(c.fault_line)), std::string::npos)
            << "the fault did not happen\n"
            << log;
        EXPECT_EQ(log.find("no move from"), std::string::npos) << log;
        EXPECT_EQ(log.find("while free"), std::string::npos) << log;
        auto totals = SummaryTotals(log);
        const int idle_total = c.idle_before + kIdleAfter;
        EXPECT_EQ(totals["connections"], idle_total + 1 + 2 * kServed) << log;
        EXPECT_EQ(totals["evicted"], c.evicted) << log;
        EXPECT_EQ(totals["deadline-closed"], idle_total - c.evicted) << log;
        // The trigger's request has an outcome when it was answered, or when
        // only sending the answer failed.
        const bool trigger_counted =
            outcome != "none" || std::string(c.faults).rfind("send:", 0) == 0;
        EXPECT_EQ(totals["requests"], 2 * kServed + (trigger_counted ? 1 : 0)) << log;
    }
}

// setsockopt on the listening socket: a keeper that cannot set address
// reuse does not start; one that cannot defer accepts says so and serves.
TEST_F(KeeperSyscallFaults, ListeningSocketOptions) {
    const struct {
        const char* faults;
        bool starts;
        const char* logged;
    } cases[] = {
        {"setsockopt:1:ENOMEM", false, "setsockopt: Cannot allocate memory"},
        {"setsockopt:2:EINVAL", true, "setsockopt (TCP_DEFER_ACCEPT): Invalid argument"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        const std::string name = "options" + std::to_string(++round);
        armed_ = dir_.path() + "/" + name + ".armed";
        Arm();
        log_path_ = dir_.path() + "/" + name + ".log";
        KeeperProcess keeper;
        keeper.set_launcher({"env", std::string("LD_PRELOAD=") + SYSCALL_FAULTS_PATH,
                             std::string("SYSCALL_FAULTS=") + c.faults,
                             "SYSCALL_FAULTS_ARMED=" + armed_});
        const bool started = keeper.Start({"--memory"}, log_path_);
        EXPECT_EQ(started, c.starts) << keeper.error();
        if (started) {
            RawClient client(keeper.port());
            bool closed = false;
            ASSERT_TRUE(client.connected() && client.Send(qtest::bytes::Reg("after")));
            EXPECT_EQ(Outcome(client.ReadAll(3000, closed)), "21");
            EXPECT_EQ(keeper.Stop(), 0);
        } else {
            EXPECT_EQ(keeper.Wait(5000), 1);
        }
        EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    }
}

}  // namespace
