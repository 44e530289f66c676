// Who may use the keeper: clients bound to different loopback addresses
// (127.0.0.1, .2, .3) against the allow lists (code 7 for changes from
// outside --allow-changes, with either store) and the cap per source; the
// options that set them; and the connection slots' choices in process.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log_sink.h"
#include "keeper_test_util.h"
#include "server/access.h"
#include "server/request_log.h"
#include "server/slots.h"
#include "server/stats.h"

namespace {

using keepertest::Bytes;
using keepertest::Counts;
using testutil::KeeperProcess;
using SourceClient = testutil::RawClient;

Bytes Nak(std::uint8_t code) { return {code}; }

class KeeperAccess : public keepertest::KeeperTest {};

TEST_F(KeeperAccess, SourcesOutsideTheAllowListAreClosedUnreadAndCounted) {
    StartKeeper({"--memory", "--log-requests", "--allow", "127.0.0.1", "--allow", "127.0.0.2/32"});
    Run({
        {"127.0.0.3", qtest::bytes::Reg("intruder"), false, 0, {}},
        {"127.0.0.3", qtest::bytes::Get("i"), false, 0, {}},
        {"127.0.0.4", qtest::bytes::Unreg("x"), false, 0, {}},
        {"127.0.0.2", qtest::bytes::Reg("node-a"), true, qtest::bytes::kAckReg, {}},
        {"127.0.0.1", qtest::bytes::Get("node-"), true, qtest::bytes::kAckGet,
         qtest::bytes::Field("node-a", 24)},
        // Nothing the refused sources sent reached the store.
        {"127.0.0.1", qtest::bytes::Get("intruder"), true, qtest::bytes::kNakGet, Nak(4)},
    });
    const std::string log = Log();
    EXPECT_NE(log.find("mcukeeper: access: connections from 127.0.0.1/32, 127.0.0.2/32; "
                       "registrations and unregistrations from every source that may connect"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("not in the allow list, closed at accept"), std::string::npos) << log;
    EXPECT_EQ(log.find("reg \"intruder\""), std::string::npos) << "a refused request was read:\n"
                                                               << log;
    EXPECT_EQ(Counts(StopSummary()),
              "requests=3 connections=3 evicted=0 deadline-closed=0 refused-allow=3"
              " refused-per-source=0 store-errors=0 log-lines-dropped=0 log-lines-left-out=0"
              " reg-ack=1 get-ack=1 get-nak4=1");
}

TEST(KeeperAccessOptions, NetworksAreReadStrictly) {
    const struct {
        const char* text;
        bool ok;
        const char* shown;  // as the access line shows it
    } cases[] = {
        {"192.168.10.0/24", true, "192.168.10.0/24"},
        {"127.0.0.2", true, "127.0.0.2/32"},
        {"0.0.0.0/0", true, "0.0.0.0/0"},
        {"10.0.0.0/8", true, "10.0.0.0/8"},
        {"10.1.2.3/8", false, ""},  // bits past the prefix: a likely typo
        {"10.0.0.0/33", false, ""},
        {"10.0.0.0/", false, ""},
        {"10.0.0.0/-1", false, ""},
        {"10.0.0.0/8/8", false, ""},
        {"10.0.0/8", false, ""},
        {"localhost", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        mcukeeper::Network network;
        ASSERT_EQ(mcukeeper::ParseNetwork(c.text, network), c.ok);
        if (c.ok) {
            EXPECT_EQ(mcukeeper::NetworkText(network), c.shown);
        }
    }
    mcukeeper::Network net;
    ASSERT_TRUE(mcukeeper::ParseNetwork("192.168.10.0/24", net));
    EXPECT_TRUE(net.Contains(0xC0A80A01u));
    EXPECT_TRUE(net.Contains(0xC0A80AFFu));
    EXPECT_FALSE(net.Contains(0xC0A80B01u));
}

TEST(KeeperAccessOptions, MalformedValuesAreUsageErrors) {
    const struct {
        std::vector<std::string> args;
        int status;
        const char* output;
    } cases[] = {
        {{"--allow", "10.1.2.3/8"}, 64, "--allow needs an IPv4 network such as 192.168.1.0/24"},
        {{"--allow-changes"}, 64, "--allow-changes needs an IPv4 network"},
        {{"--allow-changes", "::1"}, 64, "--allow-changes needs"},
        {{"--max-connections-per-source", "0"}, 64, "--max-connections-per-source needs"},
        {{"--max-connections-per-source", "2", "--max-connections-per-source", "3"},
         64,
         "--max-connections-per-source given more than once"},
        // Repeated allow lists are what they are for.
        {{"--memory", "--port", "0", "--allow", "127.0.0.1", "--allow", "10.0.0.0/8", "--allow",
          "bad"},
         64,
         "--allow needs"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{MCUKEEPER_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv[1] + " " + argv.back());
        const auto result = testutil::RunProcess(argv, {}, 5000);
        EXPECT_EQ(result.exit_status, c.status);
        EXPECT_NE(result.output.find(c.output), std::string::npos) << result.output;
    }
}

// Changes from a source not allowed to make them are refused with code 7,
// before any backend sees them, while its look-ups are served: the same for
// the SQLite store and for PostgreSQL.
class KeeperChanges : public KeeperAccess {
  protected:
    void Check(const std::vector<std::string>& store_args) {
        std::vector<std::string> args = store_args;
        for (const char* a :
             {"--log-requests", "--allow-changes", "127.0.0.2", "--allow-changes", "10.0.0.0/8"}) {
            args.push_back(a);
        }
        StartKeeper(args);
        Run({
            {"127.0.0.2", qtest::bytes::Reg("node-a"), true, qtest::bytes::kAckReg, {}},
            {"127.0.0.3", qtest::bytes::Reg("node-b"), true, qtest::bytes::kNakReg, Nak(7)},
            {"127.0.0.1", qtest::bytes::Unreg("node-a"), true, qtest::bytes::kNakUnreg, Nak(7)},
            // A malformed change keeps its own code.
            {"127.0.0.3", qtest::bytes::Reg("a b"), true, qtest::bytes::kNakReg, Nak(1)},
            {"127.0.0.3", qtest::bytes::Get("node-"), true, qtest::bytes::kAckGet,
             qtest::bytes::Field("node-a", 24)},
            {"127.0.0.3", qtest::bytes::Get("node-b"), true, qtest::bytes::kNakGet, Nak(4)},
            {"127.0.0.2", qtest::bytes::Unreg("node-a"), true, qtest::bytes::kAckUnreg, {}},
            {"127.0.0.3", qtest::bytes::Get("node-"), true, qtest::bytes::kNakGet, Nak(4)},
        });
        const std::string log = Log();
        EXPECT_NE(log.find("registrations and unregistrations from 127.0.0.2/32, 10.0.0.0/8"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("reg \"node-b\": NAK 7 (not permitted)"), std::string::npos) << log;
        EXPECT_EQ(Counts(StopSummary()),
                  "requests=8 connections=8 evicted=0 deadline-closed=0 refused-allow=0"
                  " refused-per-source=0 store-errors=0 log-lines-dropped=0 log-lines-left-out=0"
                  " reg-ack=1 reg-nak1=1 reg-nak7=1 unreg-ack=1 unreg-nak7=1 get-ack=1 get-nak4=2");
    }
};

TEST_F(KeeperChanges, Code7FromOtherSourcesWithTheSqliteStore) { Check({"--memory"}); }

#if MCUKEEPER_WITH_POSTGRES
TEST_F(KeeperChanges, Code7FromOtherSourcesWithPostgres) {
    const std::string unavailable = testutil::PgServer::Unavailable();
    if (!unavailable.empty()) {
        // CI installs the server: there a missing one is a failure.
        if (std::getenv("CI") != nullptr) FAIL() << unavailable;
        GTEST_SKIP() << "PostgreSQL test skipped: " << unavailable;
    }
    testutil::PgServer server;
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    ASSERT_TRUE(server.CreateDatabase("access"));
    Check({"--postgres", server.Conninfo("access")});
}
#endif

// Holds connections from one source open, each with part of a header sent
// so that the keeper takes it at once.
std::vector<std::unique_ptr<SourceClient>> Hold(const char* source, std::uint16_t port, int n) {
    std::vector<std::unique_ptr<SourceClient>> held;
    for (int i = 0; i < n; ++i) {
        held.push_back(std::make_unique<SourceClient>(port, source));
        EXPECT_TRUE(held.back()->connected() && held.back()->Send({24, 0}));
    }
    return held;
}

// A source at its cap: its own connection that only waits gives way to its
// next one, so clients sharing an address are still answered; other
// sources are not touched.
TEST_F(KeeperAccess, ASourceAtItsCapMakesRoomFromItsOwnConnections) {
    // Six slots, all taken below: a source's share is its cap (3, half of
    // the slots), not more as while slots are free.
    StartKeeper({"--memory", "--max-connections", "6", "--max-connections-per-source", "3"});
    auto held = Hold("127.0.0.2", keeper_.port(), 3);
    auto other = Hold("127.0.0.3", keeper_.port(), 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all six taken
    Run({
        {"127.0.0.2", qtest::bytes::Reg("y"), true, qtest::bytes::kAckReg, {}},
        {"127.0.0.2", qtest::bytes::Get("y"), true, qtest::bytes::kAckGet,
         qtest::bytes::Field("y", 24)},
    });
    // The first newcomer from 127.0.0.2 closed its oldest connection; the
    // second found the first's slot free again. 127.0.0.3 keeps all of its
    // own.
    bool closed = false;
    for (std::size_t i = 0; i < held.size(); ++i) {
        const Bytes got = held[i]->ReadAll(i == 0 ? 2000 : 300, closed);
        EXPECT_EQ(closed, i == 0) << "connection " << i << " of 127.0.0.2";
        EXPECT_EQ(held[i]->reset(), i == 0) << "connection " << i << " of 127.0.0.2";
        EXPECT_TRUE(got.empty());
    }
    for (auto& c : other) {
        c->ReadAll(100, closed);
        EXPECT_FALSE(closed) << "a connection of 127.0.0.3 was closed";
    }
    const std::string log = Log();
    EXPECT_NE(log.find("at most 3 connections per source"), std::string::npos) << log;
    EXPECT_NE(log.find("closed while reading (2 bytes read) to make room for a new connection"),
              std::string::npos)
        << log;
    held.clear();
    other.clear();
    const std::string summary = StopSummary();
    EXPECT_NE(summary.find(" evicted=1 "), std::string::npos) << summary;
    EXPECT_NE(summary.find(" refused-per-source=0 "), std::string::npos) << summary;
}

// The slots in process, with socket pairs for connections and made-up
// source addresses: the choices a newcomer's arrival leads to.
class SlotsInProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        null_fd_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
        epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
        ASSERT_GE(null_fd_, 0);
        ASSERT_GE(epoll_fd_, 0);
        sink_ = std::make_unique<mcukeeper::LogSink>(null_fd_);
        log_ = std::make_unique<mcukeeper::RequestLog>(*sink_, true, stats_);
    }
    void TearDown() override {
        slots_.reset();
        for (int fd : clients_) close(fd);
        close(epoll_fd_);
        sink_.reset();
        close(null_fd_);
    }
    void MakeSlots(std::size_t count, std::size_t per_source, int source_prefix = 24) {
        slots_ = std::make_unique<mcukeeper::ConnectionSlots>(count, per_source, 5000, *log_,
                                                              stats_, source_prefix);
        slots_->set_epoll(epoll_fd_);
    }
    static sockaddr_in Source(const char* address) {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        inet_pton(AF_INET, address, &peer.sin_addr);
        return peer;
    }
    // Admits a connection from `source` that has sent `bytes`, at `now`;
    // returns the client's end, and the connection when its request is
    // complete.
    int Connect(const char* source, const Bytes& bytes, std::int64_t now = 0,
                mcukeeper::ConnectionSlots::Connection** complete = nullptr) {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        EXPECT_EQ(write(pair[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        clients_.push_back(pair[0]);
        EXPECT_TRUE(slots_->HasRoom(now));
        auto* c = slots_->Admit(pair[1], Source(source), now);
        if (complete != nullptr) *complete = c;
        return pair[0];
    }
    // A connection from `source` whose bad-length frame was refused at
    // `now`: its reply is out and it drains what the peer still sends.
    int ConnectRefused(const char* source, std::int64_t now) {
        mcukeeper::ConnectionSlots::Connection* c = nullptr;
        const int client = Connect(source, {0xFF, 0xFF, 0x14, 0x00}, now, &c);
        EXPECT_NE(c, nullptr);
        if (c != nullptr) {
            c->reply.send = true;
            c->reply.size = 0;
            slots_->SendReply(*c);
        }
        return client;
    }
    // Sends `bytes` from a client and lets the slots read them at `now`.
    void Send(int client, const Bytes& bytes, std::int64_t now) {
        ASSERT_EQ(write(client, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        epoll_event events[16];
        const int n = epoll_wait(epoll_fd_, events, 16, 100);
        for (int i = 0; i < n; ++i) slots_->OnEvent(events[i].data.u64, now);
    }
    // Whether the keeper's side of a client's connection is closed.
    static bool Closed(int client) {
        std::uint8_t byte = 0;
        return recv(client, &byte, 1, 0) == 0;
    }

    int null_fd_ = -1;
    int epoll_fd_ = -1;
    mcukeeper::KeeperStats stats_;
    std::unique_ptr<mcukeeper::LogSink> sink_;
    std::unique_ptr<mcukeeper::RequestLog> log_;
    std::unique_ptr<mcukeeper::ConnectionSlots> slots_;
    std::vector<int> clients_;
};

TEST_F(SlotsInProcess, ASourceAtItsCapIsRefusedOnlyWhenNoneOfItsConnectionsCanGiveWay) {
    const Bytes whole = qtest::bytes::Get("x");
    const Bytes part = {24, 0};
    MakeSlots(8, 2);
    // Six slots of eight held by other sources, their requests in hand: a
    // source's share is then its cap.
    for (int i = 1; i <= 6; ++i) Connect(("10.0." + std::to_string(i) + ".9").c_str(), whole);
    const int a_busy = Connect("10.0.0.1", whole);  // its request in hand
    const int a_idle = Connect("10.0.0.1", part);
    // At its cap, 10.0.0.1 makes room from its own idle connection ...
    EXPECT_TRUE(slots_->MakeRoomWithinSource(Source("10.0.0.1"), 0));
    EXPECT_TRUE(Closed(a_idle));
    EXPECT_FALSE(Closed(a_busy));
    EXPECT_EQ(stats_.evicted.Get(), 1u);
    Connect("10.0.0.1", whole);
    // ... and with both requests in hand, it can make none.
    EXPECT_FALSE(slots_->MakeRoomWithinSource(Source("10.0.0.1"), 0));
    EXPECT_EQ(stats_.evicted.Get(), 1u);
    // Another source is below its cap.
    EXPECT_TRUE(slots_->MakeRoomWithinSource(Source("10.0.0.2"), 0));
}

// One source alone may take slots beyond its cap up to half of them; as
// other sources fill the rest, its share shrinks back to the cap, and with
// every slot taken a newcomer from elsewhere takes the slot of the source
// holding the most.
TEST_F(SlotsInProcess, ASourceHoldsMoreWhileSlotsAreFreeAndItsCapOnceTheyFill) {
    const Bytes whole = qtest::bytes::Get("x");
    const Bytes part = {24, 0};
    MakeSlots(16, 2);
    std::vector<int> burst;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(slots_->MakeRoomWithinSource(Source("10.0.0.1"), 0));
        burst.push_back(Connect("10.0.0.1", part, i));
    }
    EXPECT_EQ(stats_.evicted.Get(), 0u) << "held to its cap while slots were free";
    EXPECT_EQ(slots_->HeldBy(Source("10.0.0.1")), 8u);
    // Half the slots in use: its share is half of them, and it holds that.
    ASSERT_TRUE(slots_->MakeRoomWithinSource(Source("10.0.0.1"), 0));
    EXPECT_EQ(stats_.evicted.Get(), 1u);
    EXPECT_TRUE(Closed(burst[0])) << "not its connection quiet for longest";
    burst.push_back(Connect("10.0.0.1", part, 8));
    // Others fill every slot, their requests in hand; 10.0.0.1's share is
    // now its cap, and its newcomers make room from its own.
    for (int i = 1; i <= 8; ++i) {
        ASSERT_TRUE(
            slots_->MakeRoomWithinSource(Source(("10.0." + std::to_string(i) + ".9").c_str()), 0));
        Connect(("10.0." + std::to_string(i) + ".9").c_str(), whole);
    }
    ASSERT_TRUE(slots_->MakeRoomWithinSource(Source("10.0.0.1"), 0));
    EXPECT_EQ(stats_.evicted.Get(), 2u);
    EXPECT_EQ(slots_->HeldBy(Source("10.0.0.1")), 7u);
    // With every slot taken, a newcomer from elsewhere: 10.0.0.1 gives way.
    Connect("10.0.20.9", whole);
    Connect("10.0.21.9", whole);
    EXPECT_EQ(stats_.evicted.Get(), 3u);
    EXPECT_EQ(slots_->HeldBy(Source("10.0.0.1")), 6u);
    EXPECT_EQ(slots_->HeldBy(Source("10.0.21.9")), 1u);
}

// The connection that gives way is the one with the least progress, all
// sources weighing the same: one already refused and draining first, even
// the newest; then the reader whose last byte is oldest, though it holds
// all but the last byte of its request; the slow client still sending last.
TEST_F(SlotsInProcess, TheConnectionWithTheLeastProgressGivesWay) {
    const Bytes request = qtest::bytes::Get("slow-client");
    const Bytes all_but_last(request.begin(), request.end() - 1);
    MakeSlots(4, 4);
    const int stalled = Connect("10.0.1.1", all_but_last, 0);
    const int slow = Connect("10.0.2.1", Bytes(request.begin(), request.begin() + 6), 0);
    const int trickle = Connect("10.0.3.1", {24}, 100);
    Send(slow, Bytes(request.begin() + 6, request.begin() + 10), 300);
    const int refused = ConnectRefused("10.0.4.1", 350);
    Connect("10.0.5.1", request, 400);
    EXPECT_TRUE(Closed(refused));
    Connect("10.0.6.1", request, 410);
    EXPECT_TRUE(Closed(stalled));
    Connect("10.0.7.1", request, 420);
    EXPECT_TRUE(Closed(trickle));
    EXPECT_FALSE(Closed(slow));
    EXPECT_EQ(stats_.evicted.Get(), 3u);
}

// Sources are weighed by network as well as by address: one connection
// each from four addresses of one /24 outweighs an older, quieter client
// alone in its network. Weighed by address only (/32), that client goes.
TEST_F(SlotsInProcess, ManyAddressesOfOneNetworkWeighAsOneSource) {
    const struct {
        int prefix;
        bool slow_client_kept;
    } cases[] = {{24, true}, {16, true}, {32, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("prefix /" + std::to_string(c.prefix));
        MakeSlots(6, 6, c.prefix);
        const int slow = Connect("127.0.0.2", {24, 0}, 0);
        std::vector<int> flood;
        for (int i = 1; i <= 4; ++i) {
            flood.push_back(Connect(("127.4.0." + std::to_string(i)).c_str(), {24}, 100 + i));
        }
        const int other = Connect("127.3.0.1", {24}, 50);
        Connect("127.0.0.9", qtest::bytes::Get("x"), 200);
        EXPECT_EQ(Closed(slow), !c.slow_client_kept);
        EXPECT_FALSE(Closed(other));
        int flood_closed = 0;
        for (int fd : flood) flood_closed += Closed(fd) ? 1 : 0;
        EXPECT_EQ(flood_closed, c.slow_client_kept ? 1 : 0);
        // Of the flood, the one quiet for longest.
        if (c.slow_client_kept) {
            EXPECT_TRUE(Closed(flood[0]));
        }
        slots_.reset();
    }
}

TEST_F(SlotsInProcess, WhenAllSlotsAreTakenTheSourceHoldingTheMostGivesOneUp) {
    const Bytes part = {24, 0};
    MakeSlots(4, 4);
    const int b_oldest = Connect("10.0.0.2", part);
    const int a_first = Connect("10.0.0.1", part);
    const int a_second = Connect("10.0.0.1", part);
    const int a_third = Connect("10.0.0.1", part);
    // A newcomer from a third source: 10.0.0.1's oldest goes, not the
    // connection nearest its deadline (10.0.0.2's).
    Connect("10.0.0.3", part);
    EXPECT_TRUE(Closed(a_first));
    for (int fd : {b_oldest, a_second, a_third}) EXPECT_FALSE(Closed(fd));
    // 10.0.0.1 holds two, the others one each: 10.0.0.1 again.
    Connect("10.0.0.2", part);
    EXPECT_TRUE(Closed(a_second));
    // Now 10.0.0.2 holds the most: its oldest goes.
    Connect("10.0.0.4", part);
    EXPECT_TRUE(Closed(b_oldest));
    EXPECT_FALSE(Closed(a_third));
    EXPECT_EQ(stats_.evicted.Get(), 3u);
}

// Readers that have shown no progress for a while give way before any
// that has, whatever their networks hold: a site of twelve hosts in one /24,
// each sending its request in parts, against strangers alone in their /24s
// that sit idle or trickle a byte now and then on a connection over a
// second old. Strangers as fresh as the site are weighed by network as
// before, and then the site, holding the most, gives way.
TEST_F(SlotsInProcess, ReadersWithoutProgressGiveWayBeforeABusyNetwork) {
    using Slots = mcukeeper::ConnectionSlots;
    const Bytes request = qtest::bytes::Get("site");
    const Bytes first_part(request.begin(), request.begin() + 6);
    const std::int64_t t = 10000;  // when the newcomers arrive
    const struct {
        const char* name;
        std::int64_t accepted;   // the strangers' accept
        std::int64_t last_byte;  // their last byte (-1: none after the accept)
        bool site_kept;
    } cases[] = {
        {"idle since accept", t - Slots::kQuietMs, -1, true},
        {"trickling, accepted long ago", t - Slots::kReadingMs, t - 50, true},
        {"fresh", t - Slots::kReadingMs / 2, t - 50, false},
    };
    constexpr int kSite = 12, kStrangers = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MakeSlots(kSite + kStrangers, kSite + kStrangers);
        const std::uint64_t evicted_before = stats_.evicted.Get();
        std::vector<int> strangers, site;
        for (int i = 0; i < kStrangers; ++i) {
            const std::string from = "10.2." + std::to_string(i) + ".1";
            strangers.push_back(Connect(from.c_str(), {24}, c.accepted));
            if (c.last_byte >= 0) Send(strangers.back(), {0}, c.last_byte);
        }
        for (int i = 0; i < kSite; ++i) {
            const std::string from = "10.1.1." + std::to_string(i + 1);
            site.push_back(Connect(from.c_str(), first_part, t - 150));
        }
        for (int i = 0; i < kStrangers; ++i) {
            Connect(("10.3.0." + std::to_string(i + 1)).c_str(), request, t);
        }
        int site_closed = 0, strangers_closed = 0;
        for (int fd : site) site_closed += Closed(fd) ? 1 : 0;
        for (int fd : strangers) strangers_closed += Closed(fd) ? 1 : 0;
        EXPECT_EQ(stats_.evicted.Get() - evicted_before, static_cast<std::uint64_t>(kStrangers));
        EXPECT_EQ(site_closed, c.site_kept ? 0 : kStrangers);
        EXPECT_EQ(strangers_closed, c.site_kept ? kStrangers : 0);
        slots_.reset();
    }
}

// With nearly every slot holding a request in hand, a newcomer waits in the
// listen queue rather than cut off a reader still sending; once that reader
// has shown no progress for a while it gives way again. With more readers
// than one slot in eight, a newcomer is let in at once.
TEST_F(SlotsInProcess, NewcomersWaitWhileTheSlotsAnswerAndTheReadersSend) {
    using Slots = mcukeeper::ConnectionSlots;
    const Bytes whole = qtest::bytes::Get("x");
    const struct {
        int in_hand;
        int readers;
        bool waits;
    } cases[] = {{15, 1, true}, {14, 2, true}, {12, 4, false}, {0, 16, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.in_hand) + " in hand, " + std::to_string(c.readers) +
                     " reading");
        MakeSlots(16, 16);
        for (int i = 0; i < c.in_hand; ++i) {
            Connect(("10.0." + std::to_string(i) + ".1").c_str(), whole, 0);
        }
        for (int i = 0; i < c.readers; ++i) {
            Connect(("10.1." + std::to_string(i) + ".1").c_str(), {24, 0}, 100);
        }
        EXPECT_EQ(slots_->HasRoom(200), !c.waits);
        EXPECT_EQ(slots_->RoomWakeAt(200), c.waits ? 100 + Slots::kQuietMs : -1);
        EXPECT_TRUE(slots_->HasRoom(100 + Slots::kQuietMs)) << "a stale reader gives way";
        slots_.reset();
    }
}

// Every slot comes back to the free list once its connection is done, by
// each way a request can go: answered by the batch it joined, lent to a
// batch in flight and answered, or closed at its deadline while lent and
// given back by the batch. Many more rounds than there are slots.
TEST_F(SlotsInProcess, EverySlotComesBackWhateverBecameOfItsRequest) {
    const Bytes whole = qtest::bytes::Get("x");
    MakeSlots(2, 2);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(slots_->HasRoom(round));
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        ASSERT_EQ(write(pair[0], whole.data(), whole.size()), static_cast<ssize_t>(whole.size()));
        auto* c = slots_->Admit(pair[1], Source("10.0.0.1"), round);
        ASSERT_NE(c, nullptr);
        const std::uint32_t generation = c->generation;
        c->reply.send = true;
        c->reply.size = 0;
        switch (round % 3) {
            case 0:  // answered at once
                slots_->Return(*c, generation);
                break;
            case 1:  // lent, then answered
                slots_->Lend(*c);
                slots_->Return(*c, generation);
                break;
            case 2:  // lent, closed at its deadline, then given back
                slots_->Lend(*c);
                slots_->ExpireDeadlines(round + 5000);
                slots_->Return(*c, generation);
                break;
        }
        EXPECT_TRUE(Closed(pair[0]));
        close(pair[0]);
        slots_->FreeRetired();
        EXPECT_EQ(slots_->NextDeadline(), -1) << "a connection left open";
    }
    EXPECT_EQ(stats_.closed_at_deadline.Get(), 100u);
}

// Addresses chosen to share one home under a fixed hash (the one the table
// used before it was seeded) spread out all the same: no long probe run.
TEST(SourceCounts, AddressesChosenToCollideSpreadOut) {
    constexpr std::size_t kSources = 1024, kChosen = 512;
    constexpr std::size_t kMask = 2 * kSources - 1;  // its table's size, less one
    auto fixed_home = [](std::uint32_t a) {
        return static_cast<std::size_t>((std::uint64_t{a} * 0x9E3779B97F4A7C15ULL) >> 40) & kMask;
    };
    std::vector<std::uint32_t> chosen;
    for (std::uint32_t host = 0x7F000001; chosen.size() < kChosen && host < 0x80000000; ++host) {
        if (fixed_home(htonl(host)) == 0) chosen.push_back(htonl(host));
    }
    ASSERT_EQ(chosen.size(), kChosen);
    mcukeeper::SourceCounts counts(kSources);
    std::vector<mcukeeper::SourceCounts::EntryIndex> entries;
    for (const std::uint32_t a : chosen) entries.push_back(counts.Add(a));
    EXPECT_LT(counts.LongestRun(), 48u) << "of " << kChosen << " addresses";
    // Each connection's entry reads its source's count without a look-up.
    counts.Add(chosen[7]);
    EXPECT_EQ(counts.CountAt(entries[7]), 2u);
    EXPECT_EQ(counts.CountAt(entries[8]), 1u);
    for (const std::uint32_t a : chosen) counts.Remove(a);
    EXPECT_EQ(counts.CountAt(entries[7]), 1u) << "an entry stays while its source holds any";
    EXPECT_EQ(counts.Get(chosen[7]), 1u);
}

// The counts per source agree with a plain map through many additions and
// removals, including removals in the middle of a probe run.
TEST(SourceCounts, AgreeWithAMapThroughAddsAndRemoves) {
    constexpr std::uint32_t kSources = 64;
    mcukeeper::SourceCounts counts(kSources);
    std::map<std::uint32_t, std::uint32_t> expected;
    std::uint32_t state = 12345;
    auto next = [&state] { return state = state * 1103515245u + 12345u; };
    // A pool of scattered addresses, a few more than may be held at once.
    std::vector<std::uint32_t> pool;
    for (std::uint32_t i = 0; i < kSources + 8; ++i) pool.push_back(next() | 1u);
    for (int step = 0; step < 20000; ++step) {
        const std::uint32_t address = pool[(next() >> 16) % pool.size()];
        const bool add = expected.size() < kSources && (next() >> 16) % 2 == 0;
        if (add) {
            counts.Add(address);
            ++expected[address];
        } else if (expected.count(address) != 0) {
            counts.Remove(address);
            if (--expected[address] == 0) expected.erase(address);
        }
        if (step % 97 == 0) {
            for (const std::uint32_t a : pool) {
                const auto it = expected.find(a);
                ASSERT_EQ(counts.Get(a), it == expected.end() ? 0u : it->second)
                    << "address " << a << " at step " << step;
            }
        }
    }
}

}  // namespace
