// The reference keeper under attack: clients that send garbage, clients that
// send one byte a second, clients that connect and never send, and hundreds
// of connections opened at once, in two rounds. Throughout, a well-behaved
// client registers and looks up through the library and must be answered
// promptly every time; the keeper must close the stalling clients at its
// deadline, stay alive, and its memory (VmRSS) must not grow from one round
// to the next.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "process_util.h"
#include "protocol_test_util.h"
#include "quorvane.h"
#include "stdout_capture.h"
#include "test_socket.h"

namespace {

using Clock = std::chrono::steady_clock;
using testutil::MsSince;

constexpr int kDeadlineMs = 1500;  // the keeper's per-connection deadline
constexpr int kIdle = 100;         // connect and never send
constexpr int kBurst = 400;        // opened all at once
constexpr int kSlow = 40;          // one byte a second
constexpr int kGarbageThreads = 2;
constexpr auto kRoundLength = std::chrono::milliseconds(2500);

// How far the keeper's resident memory may rise. A keeper built with
// AddressSanitizer holds freed memory back for a while (about 2 MiB more per
// round here), so its bounds are wider.
#if defined(__SANITIZE_ADDRESS__)
#define QUORVANE_KEEPER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORVANE_KEEPER_SANITIZED 1
#endif
#endif
#ifdef QUORVANE_KEEPER_SANITIZED
constexpr long kPeakRiseKiB = 64 * 1024;
constexpr long kRoundRiseKiB = 8 * 1024;
#else
constexpr long kPeakRiseKiB = 16 * 1024;
constexpr long kRoundRiseKiB = 1024;
#endif

// Resident memory of a process in KiB, or -1.
long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Starts a connect without waiting for it.
int StartConnect(std::uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in to = testnet::LoopbackAddress(port);
    if (s < 0) return -1;
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
        errno != EINPROGRESS) {
        close(s);
        return -1;
    }
    return s;
}

// True when the keeper has closed the connection (end of stream or reset)
// within `ms`; stalling clients are owed no reply.
bool ClosedByKeeper(int s, int ms) {
    const auto start = Clock::now();
    while (MsSince(start) < ms) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buffer[64];
        const ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
}

// How many of the sockets the keeper has not closed (end of stream or
// reset) after waiting up to `ms` for all of them together. A socket that
// could not be made counts as open.
std::size_t StillOpenAfter(const std::vector<int>& sockets, int ms) {
    std::vector<pollfd> open;
    std::size_t failed = 0;
    for (int s : sockets) {
        if (s < 0) {
            ++failed;
        } else {
            open.push_back(pollfd{s, POLLIN, 0});
        }
    }
    const auto start = Clock::now();
    while (!open.empty() && MsSince(start) < ms) {
        if (poll(open.data(), open.size(), 50) <= 0) continue;
        for (std::size_t i = 0; i < open.size();) {
            char buffer[64];
            const bool closed = open[i].revents != 0 && [&] {
                const ssize_t n = recv(open[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
            }();
            if (closed) {
                open[i] = open.back();
                open.pop_back();
            } else {
                open[i].revents = 0;
                ++i;
            }
        }
    }
    return failed + open.size();
}

using qtest::Field;

class KeeperUnderAttack : public ::testing::Test {
  protected:
    void SetUp() override {
        // Room for the attackers' sockets.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < 4096 && (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= 4096)) {
            limit.rlim_cur = 4096;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        ASSERT_TRUE(
            keeper_.Start({"--memory", "--quiet", "--deadline-ms", std::to_string(kDeadlineMs)},
                          dir_.path() + "/keeper.log"))
            << keeper_.error();
    }

    // One attack round, about kRoundLength plus the deadline long.
    void Round(int round) {
        const std::uint16_t port = keeper_.port();
        std::atomic<bool> over{false};
        std::atomic<int> garbageSent{0};
        std::vector<std::thread> attackers;

        // Garbage: random bytes, then a reset or an orderly close, over and over.
        for (int g = 0; g < kGarbageThreads; ++g) {
            attackers.emplace_back([&, g] {
                std::mt19937 random(static_cast<unsigned>(round * 10 + g));
                std::vector<unsigned char> bytes(2048);
                while (!over) {
                    const int s = StartConnect(port);
                    if (s < 0) continue;
                    pollfd p{s, POLLOUT, 0};
                    poll(&p, 1, 1000);
                    for (auto& b : bytes) b = static_cast<unsigned char>(random());
                    if (send(s, bytes.data(), random() % bytes.size() + 1, MSG_NOSIGNAL) > 0) {
                        ++garbageSent;
                    }
                    if (random() % 2 == 0) {
                        linger l{1, 0};
                        setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                    } else {
                        ClosedByKeeper(s, 100);
                    }
                    close(s);
                }
            });
        }
        // One byte a second of an otherwise valid registration.
        std::vector<int> slow;
        for (int i = 0; i < kSlow; ++i) slow.push_back(StartConnect(port));
        attackers.emplace_back([&] {
            const std::string frame = qtest::RequestFrame(qtest::Op::kRegister, Field("slow", 24));
            for (std::size_t at = 0; !over && at < frame.size(); ++at) {
                for (int s : slow) send(s, &frame[at], 1, MSG_NOSIGNAL);
                for (int waited = 0; !over && waited < 1000; waited += 50) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
        });
        // Connect and never send, a few at a time; then hundreds at once.
        std::vector<int> idle;
        for (int i = 0; i < kIdle; ++i) {
            idle.push_back(StartConnect(port));
            if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::vector<int> burst;
        for (int i = 0; i < kBurst; ++i) burst.push_back(StartConnect(port));

        std::this_thread::sleep_for(kRoundLength);
        over = true;
        for (std::thread& t : attackers) t.join();

        // The keeper closes every stalling client at its deadline (all were
        // opened more than a deadline ago, give or take the queue).
        std::vector<int> stalling;
        for (const std::vector<int>* group : {&slow, &idle, &burst}) {
            stalling.insert(stalling.end(), group->begin(), group->end());
        }
        EXPECT_EQ(StillOpenAfter(stalling, kDeadlineMs), 0u)
            << "round " << round << ": stalling clients not closed";
        for (int s : stalling) {
            if (s >= 0) close(s);
        }
        EXPECT_GT(garbageSent.load(), 20) << "round " << round;
    }

    testutil::TempDir dir_;
    testutil::KeeperProcess keeper_;
};

TEST_F(KeeperUnderAttack, KeepsAnsweringAndItsMemoryStaysBounded) {
    ASSERT_EQ(SetMCUKeeper("127.0.0.1", keeper_.port(), 2), 0);
    const pid_t pid = keeper_.pid();

    // The well-behaved client, for the whole test.
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::atomic<long long> slowestMs{0};
    std::mutex failuresLock;
    std::vector<std::string> failures;
    StdoutCapture quiet;
    std::thread client([&] {
        for (int n = 0; !done; ++n) {
            const std::string id = "good-" + std::to_string(n);
            const std::string record = Field(id, QUORVANE_ENDPOINT_RECORD_SIZE);
            const std::string query = Field(id, QUORVANE_ENDPOINT_QUERY_SIZE);
            char out[QUORVANE_ENDPOINT_ID_SIZE] = {};
            const auto start = Clock::now();
            const int registered = RegMCU(record.data());
            const int found = GetMCU(query.data(), out);
            const long long ms = MsSince(start);
            slowestMs = std::max(slowestMs.load(), ms);
            if (registered != 0 || found != 0 || id != out) {
                std::lock_guard<std::mutex> lock(failuresLock);
                failures.push_back(id + ": reg " + std::to_string(registered) + ", get " +
                                   std::to_string(found) + " '" +
                                   std::string(out, strnlen(out, sizeof out)) + "'");
            } else {
                ++answered;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    // Memory, sampled throughout.
    std::atomic<bool> sampling{true};
    std::atomic<long> peakKiB{0};
    std::thread sampler([&] {
        while (sampling) {
            peakKiB = std::max(peakKiB.load(), ResidentKiB(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long baseline = ResidentKiB(pid);
    Round(1);
    const long afterFirst = ResidentKiB(pid);
    const int answeredFirst = answered.load();
    Round(2);
    const long afterSecond = ResidentKiB(pid);
    done = true;
    client.join();
    sampling = false;
    sampler.join();

    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    EXPECT_GT(answeredFirst, 20);
    EXPECT_GT(answered.load() - answeredFirst, 20);
    EXPECT_LT(slowestMs.load(), 1000) << "a well-behaved exchange waited behind the attackers";
    EXPECT_EQ(kill(pid, 0), 0) << "the keeper died";
    std::fprintf(stderr,
                 "keeper VmRSS KiB: baseline %ld, after round 1 %ld, after round 2 %ld, peak %ld\n",
                 baseline, afterFirst, afterSecond, peakKiB.load());
    EXPECT_LT(peakKiB.load() - baseline, kPeakRiseKiB) << "memory grew with the attack";
    EXPECT_LT(afterSecond - afterFirst, kRoundRiseKiB) << "memory grew from one round to the next";
    EXPECT_EQ(keeper_.Stop(), 0);
}

}  // namespace
