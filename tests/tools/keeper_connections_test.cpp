// Connections to the keeper: deadlines for idle clients, eviction at the
// connection cap and at a source's cap, clients that reset, many at once,
// streamers, a flood of connections from one address, and a keeper under
// attack (garbage, slow, idle and hundreds of simultaneous clients) while a
// well-behaved client through the library keeps being answered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keeper_load.h"
#include "keeper_test_util.h"
#include "quorvane.h"
#include "stdout_capture.h"
#include "test_socket.h"

namespace {

using keepertest::Ask;
using keepertest::Bytes;
using keepertest::Exchange;
using keepertest::Exchanged;
using keepertest::LastSummary;
using keepertest::SleepMs;
using keepertest::StreamUntilClosed;
using testutil::KeeperProcess;
using testutil::MsSince;
using testutil::RawClient;
using Clock = std::chrono::steady_clock;
using SourceClient = testutil::RawClient;
using keeperload::AddressFlood;

class KeeperConnections : public keepertest::KeeperTest {};

TEST_F(KeeperConnections, IdleClientIsClosedAtDeadlineWhileOthersAreServed) {
    StartKeeper({"--memory", "--deadline-ms", "400"});
    const auto start = Clock::now();
    RawClient idle(keeper_.port());
    RawClient half_header(keeper_.port());
    ASSERT_TRUE(idle.connected() && half_header.connected());
    ASSERT_TRUE(half_header.Send({24, 0}));

    // Meanwhile others are answered at once.
    for (int i = 0; i < 20; ++i) {
        ExpectReply(qtest::bytes::Reg("n" + std::to_string(i)), qtest::bytes::kAckReg, {});
    }
    EXPECT_LT(MsSince(start), 350) << "answers waited for the idle clients";

    // Closed without a reply: reset, never an orderly close a client would
    // take for an answer.
    bool closed = false;
    for (RawClient* client : {&idle, &half_header}) {
        const Bytes got = client->ReadAll(3000, closed);
        EXPECT_TRUE(closed && client->reset());
        EXPECT_TRUE(got.empty());
    }
    const long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, 350);
    EXPECT_LT(elapsed, 2000);
    EXPECT_NE(Log().find("deadline passed while reading (2 bytes read)"), std::string::npos)
        << Log();
    EXPECT_EQ(keeper_.Stop(), 0);
}

// Clients that reset the connection at every point of the exchange, many
// times over: the keeper lives on and keeps answering.
TEST_F(KeeperConnections, SurvivesClientsThatReset) {
    StartKeeper({"--memory"});
    for (int i = 0; i < 200; ++i) {
        RawClient client(keeper_.port());
        ASSERT_TRUE(client.connected());
        switch (i % 4) {
            case 0:  // reset before sending anything
                break;
            case 1: {  // reset in the middle of the frame
                const Bytes frame = qtest::bytes::Reg("r");
                client.Send(Bytes(frame.begin(), frame.begin() + 10));
                break;
            }
            case 2:  // reset right after the request, before the reply is read
                client.Send(qtest::bytes::Reg("r" + std::to_string(i)));
                break;
            case 3:  // a bad length, reset while the keeper drains
                client.Send(qtest::bytes::Frame(qtest::bytes::kGet, Bytes(100, 'a'), 65535));
                break;
        }
        client.Abort();
    }
    ExpectReply(qtest::bytes::Reg("after"), qtest::bytes::kAckReg, {});
    EXPECT_EQ(kill(keeper_.pid(), 0), 0);
    EXPECT_EQ(keeper_.Stop(), 0);
}

TEST_F(KeeperConnections, ManyRawClientsAtOnce) {
    StartKeeper({"--memory", "--quiet"});
    constexpr int kThreads = 50;
    std::atomic<int> acked{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const auto e =
                    Exchanged(keeper_.port(),
                              qtest::bytes::Reg("t" + std::to_string(t) + "-" + std::to_string(i)));
                const auto reply = qtest::bytes::Parse(e.reply);
                if (reply.ok && reply.type == qtest::bytes::kAckReg) ++acked;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(acked.load(), kThreads * 20);
    EXPECT_EQ(keeper_.Stop(), 0);
}

// Several such streamers, each starting again as soon as it is closed, leave
// a well-behaved client's exchanges about as quick as without them.
TEST_F(KeeperConnections, StreamersDoNotSlowOtherClients) {
    KeeperProcess keeper;
    testutil::TempDir dir;
    ASSERT_TRUE(
        keeper.Start({"--memory", "--quiet", "--deadline-ms", "20000"}, dir.path() + "/keeper.log"))
        << keeper.error();
    const std::uint16_t port = keeper.port();
    // Median and slowest of a client's exchanges over `ms` milliseconds.
    auto measure = [&](int ms, long long& median, long long& slowest, int& count) {
        std::vector<long long> times;
        const auto start = Clock::now();
        for (int i = 0; MsSince(start) < ms; ++i) {
            const auto t = Clock::now();
            const bool ok = Ask(port, i % 2 ? qtest::bytes::Get("")
                                            : qtest::bytes::Reg("c" + std::to_string(i))) != "none";
            if (ok) times.push_back(MsSince(t));
        }
        std::sort(times.begin(), times.end());
        count = static_cast<int>(times.size());
        median = times.empty() ? -1 : times[times.size() / 2];
        slowest = times.empty() ? -1 : times.back();
    };
    long long base_median = 0, base_slowest = 0;
    int base_count = 0;
    measure(700, base_median, base_slowest, base_count);

    std::atomic<bool> stop{false};
    std::atomic<long> closes{0};
    std::vector<std::thread> streamers;
    for (int s = 0; s < 6; ++s) {
        streamers.emplace_back([&] {
            while (!stop) {
                std::size_t streamed = 0;
                if (StreamUntilClosed(port, qtest::bytes::Frame(qtest::bytes::kGet, {}, 65535),
                                      3000, streamed) >= 0) {
                    ++closes;
                }
            }
        });
    }
    SleepMs(100);
    long long median = 0, slowest = 0;
    int count = 0;
    measure(1500, median, slowest, count);
    stop = true;
    for (auto& s : streamers) s.join();
    std::fprintf(stderr,
                 "alone: %d exchanges in 0.7 s, median %lld ms; with 6 streamers: %d in "
                 "1.5 s, median %lld ms, slowest %lld ms; streamers closed %ld times\n",
                 base_count, base_median, count, median, slowest, closes.load());
    EXPECT_GT(closes.load(), 6) << "streamers were not closed";
    EXPECT_LE(median, base_median + 20);
    EXPECT_LT(slowest, 3000);
    EXPECT_GT(count, 20);
    EXPECT_EQ(keeper.Stop(), 0);
}

// At the connection cap, a newcomer takes the slot of the oldest connection
// still waiting for its request, so idle clients cannot keep answered ones
// out; a client that sends nothing is held by the kernel, not in a slot.
TEST_F(KeeperConnections, IdleClientsGiveWayAtTheCap) {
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
        EXPECT_EQ(Ask(keeper.port(), qtest::bytes::Reg("n" + std::to_string(i))), "21");
    }
    EXPECT_LT(MsSince(start), 1000) << "answers waited behind idle clients";

    bool closed = false;
    EXPECT_TRUE(first.ReadAll(500, closed).empty());
    EXPECT_TRUE(closed) << "the oldest idle connection was not closed";
    EXPECT_TRUE(first.reset()) << "an evicted connection was not reset";
    second.ReadAll(100, closed);
    EXPECT_FALSE(closed) << "more idle connections closed than newcomers needed";
    // The silent client is accepted after about a second and closed at its
    // deadline, like any other: it held no slot until then.
    silent.ReadAll(5000, closed);
    EXPECT_TRUE(closed && silent.reset());
    EXPECT_EQ(keeper.Stop(), 0);
    const std::string log = testutil::ReadFile(log_path);
    EXPECT_NE(log.find("closed while reading (2 bytes read) to make room for a new connection"),
              std::string::npos)
        << log;
}

// A client whose frame comes in two parts 200 ms apart, from 127.0.0.2,
// while 127.0.0.3 opens connections as fast as it can and sends part of a
// header on each: the flood's own connections give way to its newer ones,
// at its cap (8) or, with a cap as large as the slots (16), when every slot
// is taken. Either way the slow client is answered.
TEST_F(KeeperConnections, ASlowClientIsAnsweredWhileAnotherAddressFloods) {
    const struct { const char* per_source; } cases[] = {{"16"}, {"8"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("--max-connections-per-source ") + c.per_source);
        KeeperProcess keeper;
        const std::string log_path = dir_.path() + "/flood-" + c.per_source + ".log";
        ASSERT_TRUE(keeper.Start(
            {"--memory", "--max-connections", "16", "--max-connections-per-source", c.per_source},
            log_path))
            << keeper.error();
        const std::uint16_t port = keeper.port();
        ASSERT_EQ(qtest::bytes::Parse(
                      Exchanged(port, qtest::bytes::Reg("slow-target"), "127.0.0.1").reply)
                      .type,
                  qtest::bytes::kAckReg);

        std::atomic<bool> stop{false};
        std::atomic<long> opened{0};
        auto flood = [&] {
            std::deque<std::unique_ptr<SourceClient>> open;
            while (!stop) {
                auto client = std::make_unique<SourceClient>(port, "127.0.0.3", 500);
                if (client->connected() && client->Send({24})) ++opened;
                open.push_back(std::move(client));
                if (open.size() > 64) open.pop_front();
            }
        };
        std::thread flooder(flood);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        const Bytes request = qtest::bytes::Get("slow-");
        int answered = 0;
        for (int i = 0; i < 20; ++i) {
            SourceClient slow(port, "127.0.0.2");
            if (!slow.connected()) continue;
            slow.Send(Bytes(request.begin(), request.begin() + 10));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            slow.Send(Bytes(request.begin() + 10, request.end()));
            bool closed = false;
            const auto reply = qtest::bytes::Parse(slow.ReadAll(4000, closed));
            if (reply.ok && reply.type == qtest::bytes::kAckGet) ++answered;
        }
        stop = true;
        flooder.join();

        EXPECT_GE(answered, 19) << "answered " << answered << " of 20";
        RecordProperty(std::string("answered_") + c.per_source, answered);
        EXPECT_EQ(keeper.Stop(), 0);
        const std::string log = testutil::ReadFile(log_path);
        const std::string summary = LastSummary(log);
        const std::size_t at = summary.find(" evicted=");
        ASSERT_NE(at, std::string::npos) << summary;
        const long flood_count = std::atol(summary.c_str() + at + std::strlen(" evicted="));
        EXPECT_GT(flood_count, 100) << "the flood did not fill the slots (" << opened
                                    << " connections opened): " << summary;
        // Line by line, the flood would have filled the log: a few lines a
        // second show it, the summary counts the rest.
        std::size_t event_lines = 0;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("127.0.0.3:", 0) == 0) ++event_lines;
        }
        EXPECT_LT(event_lines, static_cast<std::size_t>(flood_count) / 4) << summary;
        RecordProperty(std::string("summary_") + c.per_source, summary);
        EXPECT_EQ(summary.find(" log-lines-left-out=0"), std::string::npos) << summary;
    }
}

// A slow client (its request in two parts 200 ms apart, from 127.0.0.2)
// and a normal one (127.0.0.4) while more addresses than there are slots
// flood: partial headers at full rate, one connection each or two each
// from twice as many addresses; refused (bad-length) headers at a steady
// rate, parking their connections in the draining phase, weighed by
// network or by address only; all of a request but its last byte. The
// flood takes its own connections' slots: its network weighs as one
// source, a connection draining after a refusal goes before any reader,
// and progress is the time of the last byte, not the bytes received.
TEST_F(KeeperConnections, ASlowClientIsAnsweredWhileMoreAddressesThanSlotsFlood) {
    constexpr int kSlots = 32;
    constexpr int kFloodDeadlineMs = 2000;
    constexpr int kOverSlots = kSlots * 11 / 10 + 1;  // more sources than slots
    // Twice the slots opened within a deadline: as 400 a second with 1,024
    // slots and the default deadline.
    constexpr int kSteadyRate = 2 * kSlots * 1000 / kFloodDeadlineMs;
    const Bytes request = qtest::bytes::Get("slow-");
    const Bytes all_but_last(request.begin(), request.end() - 1);
    const struct {
        const char* name;
        const char* prefix;
        int sources;
        int per_source;
        Bytes first;
        int per_second;
    } cases[] = {
        {"partial headers", "24", kOverSlots, 1, {24}, 0},
        {"bad lengths", "24", kOverSlots, 1, {0xFF, 0xFF, 0x14, 0x00}, kSteadyRate},
        {"bad lengths, by address only",
         "32",
         kOverSlots,
         1,
         {0xFF, 0xFF, 0x14, 0x00},
         kSteadyRate},
        {"two each", "24", 2 * kSlots, 2, {24}, 0},
        {"all but the last byte", "24", kOverSlots, 1, all_but_last, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeeperProcess keeper;
        const std::string log_path = dir_.path() + "/flood.log";
        ASSERT_TRUE(keeper.Start(
            {"--memory", "--quiet", "--max-connections", std::to_string(kSlots), "--deadline-ms",
             std::to_string(kFloodDeadlineMs), "--source-prefix", c.prefix},
            log_path))
            << keeper.error();
        const std::uint16_t port = keeper.port();
        ASSERT_EQ(qtest::bytes::Parse(
                      Exchanged(port, qtest::bytes::Reg("slow-target"), "127.0.0.1").reply)
                      .type,
                  qtest::bytes::kAckReg);

        AddressFlood flood(port, c.sources, c.per_source, c.first, c.per_second);
        // Until the flood holds every slot.
        SleepMs(c.per_second > 0 ? kFloodDeadlineMs / 2 : 300);
        int slow_answered = 0;
        int normal_answered = 0;
        constexpr int kTries = 20;
        for (int i = 0; i < kTries; ++i) {
            SourceClient slow(port, "127.0.0.2");
            if (slow.connected()) {
                slow.Send(Bytes(request.begin(), request.begin() + 10));
                SleepMs(200);
                slow.Send(Bytes(request.begin() + 10, request.end()));
                bool closed = false;
                const auto reply = qtest::bytes::Parse(slow.ReadAll(4000, closed));
                if (reply.ok && reply.type == qtest::bytes::kAckGet) ++slow_answered;
            }
            const auto normal = qtest::bytes::Parse(Exchanged(port, request, "127.0.0.4").reply);
            if (normal.ok && normal.type == qtest::bytes::kAckGet) ++normal_answered;
        }
        flood.Stop();

        EXPECT_GE(slow_answered, kTries - 1) << "slow client answered " << slow_answered;
        EXPECT_EQ(normal_answered, kTries);
        RecordProperty(std::string("slow_answered ") + c.name, slow_answered);
        EXPECT_EQ(keeper.Stop(), 0);
        const std::string summary = LastSummary(testutil::ReadFile(log_path));
        const std::size_t at = summary.find(" evicted=");
        ASSERT_NE(at, std::string::npos) << summary;
        const long evicted = std::atol(summary.c_str() + at + std::strlen(" evicted="));
        // The flood held every slot: newcomers made room all along.
        EXPECT_GT(evicted, c.per_second > 0 ? kSlots / 4 : 4 * kSlots)
            << flood.opened() << " flood connections opened: " << summary;
        std::fprintf(
            stderr, "%s: slow client %d of %d, normal %d of %d; flood %ld opened, %ld evicted\n",
            c.name, slow_answered, kTries, normal_answered, kTries, flood.opened(), evicted);
    }
}

// A site of slow hosts in one /24 is answered while strangers alone in
// their /24s hold every other slot and idle (or once trickled): the
// strangers have shown no progress for a second and give way first, though
// the site's network holds the most connections.
TEST_F(KeeperConnections, ASiteOfSlowHostsIsAnsweredWhileStrangersFromManyNetworksIdle) {
    constexpr int kSlots = 32;
    constexpr int kHosts = 6;
    constexpr int kOperations = 4;  // each host's, in two parts 200 ms apart
    KeeperProcess keeper;
    const std::string log_path = dir_.path() + "/site.log";
    ASSERT_TRUE(keeper.Start({"--memory", "--quiet", "--max-connections", std::to_string(kSlots)},
                             log_path))
        << keeper.error();
    const std::uint16_t port = keeper.port();
    // One connection from each of as many /24s as there are slots.
    std::vector<std::unique_ptr<SourceClient>> strangers;
    for (int i = 0; i < kSlots; ++i) {
        const std::string from = "127.16." + std::to_string(i) + ".1";
        strangers.push_back(std::make_unique<SourceClient>(port, from.c_str()));
        ASSERT_TRUE(strangers.back()->connected());
        strangers.back()->Send({24});
    }
    SleepMs(1300);  // past the time a reader may go without progress
    std::atomic<int> answered{0};
    std::vector<std::thread> hosts;
    for (int h = 0; h < kHosts; ++h) {
        hosts.emplace_back([&, h] {
            const std::string from = "127.3.3." + std::to_string(h + 1);
            const std::string id = "site-" + std::to_string(h);
            for (int i = 0; i < kOperations; ++i) {
                const Bytes request = i % 2 == 0 ? qtest::bytes::Reg(id) : qtest::bytes::Unreg(id);
                SourceClient client(port, from.c_str());
                if (!client.connected()) continue;
                client.Send(Bytes(request.begin(), request.begin() + 10));
                SleepMs(200);
                client.Send(Bytes(request.begin() + 10, request.end()));
                bool closed = false;
                const auto reply = qtest::bytes::Parse(client.ReadAll(4000, closed));
                const auto ack = i % 2 == 0 ? qtest::bytes::kAckReg : qtest::bytes::kAckUnreg;
                if (reply.ok && reply.type == ack) ++answered;
            }
        });
    }
    for (std::thread& t : hosts) t.join();
    EXPECT_EQ(answered, kHosts * kOperations);
    strangers.clear();
    EXPECT_EQ(keeper.Stop(), 0);
    const std::string summary = LastSummary(testutil::ReadFile(log_path));
    // The strangers held the slots: the site's connections made room.
    EXPECT_NE(summary.find(" evicted="), std::string::npos) << summary;
    EXPECT_EQ(summary.find(" evicted=0 "), std::string::npos) << summary;
}

// Registrations from one address (every local client of a keeper on
// 127.0.0.1 shares one), half the slots of them at once with the others
// free: all acknowledged, none refused at accept, though they are many
// times the cap per source.
TEST_F(KeeperConnections, ABurstFromOneAddressIsServedWhileSlotsAreFree) {
    constexpr int kSlots = 64;
    constexpr int kBurst = kSlots / 2;
    StartKeeper({"--memory", "--quiet", "--max-connections", std::to_string(kSlots),
                 "--max-connections-per-source", "4"});
    int acknowledged = 0;
    int unanswered = 0;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<RawClient>> burst;
        for (int i = 0; i < kBurst; ++i) {
            burst.push_back(std::make_unique<RawClient>(keeper_.port(), "127.0.0.1"));
        }
        // Connected first (the kernel holds them until their bytes come),
        // then every request sent at once.
        for (int i = 0; i < kBurst; ++i) {
            burst[i]->Send(qtest::bytes::Reg("burst-" + std::to_string(round * kBurst + i)));
        }
        for (auto& client : burst) {
            bool closed = false;
            const auto reply = qtest::bytes::Parse(client->ReadAll(3000, closed));
            if (reply.ok && reply.type == qtest::bytes::kAckReg) {
                ++acknowledged;
            } else {
                ++unanswered;
            }
        }
    }
    EXPECT_EQ(acknowledged, 3 * kBurst);
    EXPECT_EQ(unanswered, 0);
    const std::string summary = StopSummary();
    EXPECT_NE(summary.find(" refused-per-source=0 "), std::string::npos) << summary;
    EXPECT_NE(summary.find(" evicted=0 "), std::string::npos) << summary;
}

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

class KeeperConnectionsUnderAttack : public ::testing::Test {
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

TEST_F(KeeperConnectionsUnderAttack, KeepsAnsweringAndItsMemoryStaysBounded) {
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
