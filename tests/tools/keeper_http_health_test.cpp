// The keeper's HTTP side under hostile clients: /healthz answered while
// others trickle their requests or sit idle on every place, the request
// deadline counted from accept, bounded kernel memory for clients that
// never read, pages rendered in slices that stay whole, and who may use the
// HTTP port (--http-allow, and its list swapped while the server runs).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "core/store_backend.h"
#include "http_client.h"
#include "keeper_load.h"
#include "keeper_test_util.h"
#include "process_util.h"
#include "protocol_test_util.h"
#include "server/http.h"
#include "server/stats.h"
#include "sqlite/sqlite_store.h"

namespace {

using testutil::HttpAnswer;
using testutil::KeeperProcess;
using testutil::MsSince;
using Clock = std::chrono::steady_clock;

using keepertest::SleepMs;

// Raises this process's descriptor limit (the keeper it starts inherits
// it) to at least `wanted`; false when the hard limit is lower.
bool EnsureDescriptors(rlim_t wanted) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted && limit.rlim_max >= wanted) {
        limit.rlim_cur = wanted;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur >= wanted;
}

// "127.B.C.D" for the n-th address of the network 127.B.0.0/16 (n from 0).
std::string LoopbackAddress(int b, int n) {
    return "127." + std::to_string(b) + "." + std::to_string(n / 250) + "." +
           std::to_string(n % 250 + 1);
}

// One HTTP/1.0 GET from the loopback address `source` to 127.0.0.1:`port`;
// status -1 when no whole answer came (refused, closed or timed out).
HttpAnswer GetFrom(const char* source, std::uint16_t port, const std::string& target,
                   int timeout_ms = 2000) {
    HttpAnswer answer;
    testutil::RawClient client(port, source, timeout_ms);
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: x\r\n\r\n";
    if (!client.Send(std::vector<std::uint8_t>(request.begin(), request.end()))) return answer;
    bool closed = false;
    const std::vector<std::uint8_t> bytes = client.ReadAll(timeout_ms, closed);
    const std::string raw(bytes.begin(), bytes.end());
    const std::size_t end = raw.find("\r\n\r\n");
    if (closed && raw.rfind("HTTP/1.", 0) == 0 && end != std::string::npos) {
        answer.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
        answer.body = raw.substr(end + 4);
    }
    return answer;
}

// A non-blocking connect from `source` (dotted) to 127.0.0.1:`port`, or -1.
int ConnectFrom(const std::string& source, std::uint16_t port) {
    in_addr from{};
    if (inet_pton(AF_INET, source.c_str(), &from) != 1) return -1;
    return keeperload::ConnectFrom(ntohl(from.s_addr), port);
}

// Clients that hold `count` HTTP connections open from 127.0.2.x, never
// completing a request: idle, or sending one more byte of a header that
// never ends every `trickle_ms`. A connection the keeper closes is opened
// again `reopen_ms` later, so the pressure never lets up.
class Holders {
  public:
    Holders(std::uint16_t port, int count, int trickle_ms, int reopen_ms)
        : port_(port), count_(count), trickle_ms_(trickle_ms), reopen_ms_(reopen_ms) {
        thread_ = std::thread([this] { Run(); });
    }
    ~Holders() {
        stop_ = true;
        thread_.join();
    }
    // Connections the keeper closed so far.
    int closed() const { return closed_; }
    int opened() const { return opened_; }

  private:
    struct Held {
        int fd = -1;
        std::size_t sent = 0;
        Clock::time_point next_byte;
        Clock::time_point reopen_at;
    };

    void Open(Held& h, int i) {
        h.fd = ConnectFrom(LoopbackAddress(2, i), port_);
        h.sent = 0;
        h.next_byte = Clock::now();
        if (h.fd >= 0) ++opened_;
    }

    void Run() {
        // A request line, then a header line that never ends.
        const std::string header = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: ";
        std::vector<Held> held(static_cast<std::size_t>(count_));
        for (int i = 0; i < count_; ++i) Open(held[static_cast<std::size_t>(i)], i);
        std::vector<pollfd> polled(held.size());
        while (!stop_) {
            for (std::size_t i = 0; i < held.size(); ++i) {
                polled[i] = {held[i].fd, POLLIN, 0};
            }
            poll(polled.data(), polled.size(), 50);
            const Clock::time_point now = Clock::now();
            for (std::size_t i = 0; i < held.size(); ++i) {
                Held& h = held[i];
                char buffer[256];
                if (h.fd < 0) {
                    if (now >= h.reopen_at) Open(h, static_cast<int>(i));
                    continue;
                }
                bool gone = false;
                if (!gone && (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    const ssize_t n = recv(h.fd, buffer, sizeof buffer, 0);
                    gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                }
                if (!gone && trickle_ms_ > 0 && now >= h.next_byte) {
                    const char byte = h.sent < header.size() ? header[h.sent] : 'a';
                    if (send(h.fd, &byte, 1, MSG_NOSIGNAL) == 1) ++h.sent;
                    h.next_byte = now + std::chrono::milliseconds(trickle_ms_);
                }
                if (gone) {
                    close(h.fd);
                    h.fd = -1;
                    ++closed_;
                    h.reopen_at = now + std::chrono::milliseconds(reopen_ms_);
                    if (reopen_ms_ == 0) Open(h, static_cast<int>(i));
                }
            }
        }
        for (Held& h : held) {
            if (h.fd >= 0) close(h.fd);
        }
    }

    const std::uint16_t port_;
    const int count_;
    const int trickle_ms_;
    const int reopen_ms_;
    std::atomic<bool> stop_{false};
    std::atomic<int> closed_{0};
    std::atomic<int> opened_{0};
    std::thread thread_;
};

class KeeperHttpHealth : public ::testing::Test {
  protected:
    void StartKeeper(KeeperProcess& keeper, std::vector<std::string> args = {}) {
        http_port_ = testutil::UnusedPort();
        args.insert(args.end(),
                    {"--memory", "--quiet", "--http", "127.0.0.1:" + std::to_string(http_port_)});
        const std::string log = dir_.path() + "/keeper.log";
        ASSERT_TRUE(keeper.Start(args, log)) << keeper.error() << testutil::ReadFile(log);
    }
    // Registers `count` ids, "reg-00000" upward, from a few clients at once.
    void Fill(KeeperProcess& keeper, int count) {
        std::vector<std::thread> threads;
        constexpr int kThreads = 4;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = t; i < count; i += kThreads) {
                    char id[32];
                    std::snprintf(id, sizeof id, "reg-%05d", i);
                    ASSERT_EQ(keeperload::Register(keeper.port(), id), 0) << id;
                }
            });
        }
        for (std::thread& t : threads) t.join();
    }

    testutil::TempDir dir_;
    std::uint16_t http_port_ = 0;
};

TEST_F(KeeperHttpHealth, HealthIsAnsweredWhileOthersTrickleOrIdleOnEveryPlace) {
    const int places = static_cast<int>(mcukeeper::kHttpPlaces);
    const struct {
        const char* name;
        int connections;
        int trickle_ms;  // 0: idle
        int reopen_ms;
    } cases[] = {
        {"trickling one header byte every 2 s", places + 8, 2000, 0},
        {"idle", places * 10, 0, 1000},
    };
    ASSERT_TRUE(EnsureDescriptors(static_cast<rlim_t>(places) * 10 + 512))
        << "the test needs " << places * 10 + 512 << " descriptors";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeeperProcess keeper;
        StartKeeper(keeper);
        Holders holders(http_port_, c.connections, c.trickle_ms, c.reopen_ms);
        // Every place taken (and the listen queue behind them) first.
        const Clock::time_point start = Clock::now();
        while (holders.opened() < c.connections && MsSince(start) < 5000) SleepMs(20);
        SleepMs(300);
        int answered = 0;
        long long slowest = 0;
        for (int probe = 0; probe < 10; ++probe) {
            const Clock::time_point asked = Clock::now();
            const HttpAnswer a = testutil::HttpGet(http_port_, "/healthz", 1000);
            const long long ms = MsSince(asked);
            slowest = std::max(slowest, ms);
            if (a.status == 200 && a.body == "ok\n" && ms <= 1000) ++answered;
            SleepMs(250);
        }
        EXPECT_EQ(answered, 10) << "slowest probe " << slowest << " ms";
        // The pressure was real: the keeper kept closing the holders'
        // connections (past their deadline, or for a newcomer) and they
        // kept coming back.
        EXPECT_GE(holders.closed(), c.connections - places) << "opened " << holders.opened();
        std::printf("%s: %d connections, /healthz slowest %lld ms, %d closed by the keeper\n",
                    c.name, c.connections, slowest, holders.closed());
        EXPECT_EQ(keeper.Stop(), 0);
    }
}

// Clients from 127.0.6.x that each ask for a big reply over HTTP/1.0 with a
// small receive buffer and take it `chunk` bytes every `every_ms`; a
// connection that ends (answered, refused or reset) is opened again at once.
// Records, for the connections whose reply began with 200, how long each
// lasted until the keeper ended it.
class SlowReaders {
  public:
    SlowReaders(std::uint16_t port, int count, std::string target, int chunk, int every_ms)
        : port_(port),
          count_(count),
          target_(std::move(target)),
          chunk_(chunk),
          every_ms_(every_ms) {
        thread_ = std::thread([this] { Run(); });
    }
    ~SlowReaders() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int opened() const { return opened_; }
    // Replies begun with 200, and of them those the keeper ended.
    int served() const { return served_; }
    const std::vector<long long>& served_lifetimes_ms() const { return lifetimes_; }

  private:
    static bool ResetByPeer(int fd) {
        tcp_info info{};
        socklen_t size = sizeof info;
        return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
               info.tcpi_state == TCP_CLOSE;
    }
    struct Reader {
        int fd = -1;
        Clock::time_point opened_at, next_read;
        bool started = false, ok = false;
    };
    void Open(Reader& r, int i) {
        r = Reader{};
        r.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int buffer = 4096;
        setsockopt(r.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, LoopbackAddress(6, i).c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(r.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            (connect(r.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
             errno != EINPROGRESS)) {
            close(r.fd);
            r.fd = -1;
            return;
        }
        r.opened_at = r.next_read = Clock::now();
        ++opened_;
    }
    void Run() {
        const std::string request = "GET " + target_ + " HTTP/1.0\r\nHost: x\r\n\r\n";
        std::vector<Reader> readers(static_cast<std::size_t>(count_));
        for (int i = 0; i < count_; ++i) Open(readers[static_cast<std::size_t>(i)], i);
        std::vector<char> buffer(static_cast<std::size_t>(chunk_));
        while (!stop_) {
            SleepMs(20);
            const Clock::time_point now = Clock::now();
            for (std::size_t i = 0; i < readers.size(); ++i) {
                Reader& r = readers[i];
                if (r.fd < 0) {
                    Open(r, static_cast<int>(i));
                    continue;
                }
                if (!r.started) {
                    pollfd p{r.fd, POLLOUT, 0};
                    if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) continue;
                    r.started = send(r.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                                static_cast<ssize_t>(request.size());
                    // The status soon after, then `chunk` every `every_ms`.
                    r.next_read = now + std::chrono::milliseconds(r.started ? 100 : 0);
                }
                if (r.ok && ResetByPeer(r.fd)) {
                    // What it still holds unread would come before the reset.
                    lifetimes_.push_back(MsSince(r.opened_at));
                    close(r.fd);
                    r.fd = -1;
                    continue;
                }
                if (now < r.next_read) continue;
                r.next_read = now + std::chrono::milliseconds(every_ms_);
                const ssize_t n = recv(r.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n > 0 && !r.ok && std::string(buffer.data(), 12) == "HTTP/1.1 200") {
                    r.ok = true;
                    ++served_;
                }
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    if (r.ok) lifetimes_.push_back(MsSince(r.opened_at));
                    close(r.fd);
                    r.fd = -1;
                }
            }
        }
        for (Reader& r : readers) {
            if (r.fd >= 0) close(r.fd);
        }
    }

    const std::uint16_t port_;
    const int count_;
    const std::string target_;
    const int chunk_, every_ms_;
    std::atomic<bool> stop_{false};
    std::atomic<int> opened_{0}, served_{0};
    std::vector<long long> lifetimes_;  // read after Stop
    std::thread thread_;
};

// Readers of big replies (/metrics, about 50 KB) on more connections than
// there are places: they hold at most the big-reply places, so /healthz is
// answered within a second every time; those taking their reply below the
// minimum rate are reset within a few seconds, long before the reply
// deadline, and those taking it a little faster keep their places.
TEST_F(KeeperHttpHealth, BigRepliesHoldAPartOfThePlacesAndSlowReadersAreReset) {
    const int readers = static_cast<int>(mcukeeper::kHttpPlaces) + 72;
    const int fast_enough_every_ms =
        static_cast<int>(1024 * 1000 / (mcukeeper::kHttpBigReplyMinRate * 12 / 10));
    const struct {
        const char* name;
        int every_ms;  // 1 KiB each time
        bool reset_for_rate;
        int run_ms;
    } cases[] = {
        {"1 KiB every 3 s", 3000, true, 5000},
        {"at 1.2 times the minimum rate", fast_enough_every_ms, false, 4000},
    };
    ASSERT_TRUE(EnsureDescriptors(static_cast<rlim_t>(readers) * 2 + 512));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeeperProcess keeper;
        StartKeeper(keeper);
        SlowReaders slow(http_port_, readers, "/metrics", 1024, c.every_ms);
        SleepMs(1000);
        // No reply of 50 KB is wholly out yet (the kernel's buffers hold
        // less): each reader served so far still holds its place.
        const int served_early = slow.served();
        int answered = 0;
        long long slowest = 0;
        for (int probe = 0; probe < 10; ++probe) {
            const Clock::time_point asked = Clock::now();
            const HttpAnswer a = testutil::HttpGet(http_port_, "/healthz", 1000);
            const long long ms = MsSince(asked);
            slowest = std::max(slowest, ms);
            if (a.status == 200 && a.body == "ok\n" && ms <= 1000) ++answered;
            SleepMs(c.run_ms / 10 - 100);
        }
        slow.Stop();
        EXPECT_GE(answered, 9) << "slowest probe " << slowest << " ms";
        // The keeper's own counts: readers turned away while the big-reply
        // places were held, and readers reset for their rate.
        SleepMs(300);
        const HttpAnswer metrics = testutil::HttpGet(http_port_, "/metrics", 2000);
        ASSERT_EQ(metrics.status, 200);
        const double turned_away = testutil::MetricsSeries(
            metrics.body, "mcukeeper_http_big_replies_refused_total{reason=\"places_held\"}");
        const double too_slow = testutil::MetricsSeries(
            metrics.body, "mcukeeper_http_big_replies_refused_total{reason=\"too_slow\"}");
        EXPECT_GT(turned_away, 0);
        EXPECT_EQ(too_slow > 0, c.reset_for_rate) << too_slow << " reset for their rate";
        const std::vector<long long>& lifetimes = slow.served_lifetimes_ms();
        EXPECT_GE(served_early, 1);
        EXPECT_LE(served_early, static_cast<int>(mcukeeper::kHttpBigReplyPlaces));
        if (c.reset_for_rate) {
            ASSERT_FALSE(lifetimes.empty()) << "no big reply was ended while the test ran";
            const long long longest = *std::max_element(lifetimes.begin(), lifetimes.end());
            EXPECT_LT(longest, mcukeeper::kHttpReplyDeadlineMs / 2);
        } else {
            EXPECT_TRUE(lifetimes.empty()) << lifetimes.size() << " readers fast enough were reset";
        }
        std::printf(
            "%s: %d readers, %d served 200, %zu of them ended (%.0f for their rate), %.0f turned "
            "away; /healthz slowest %lld ms\n",
            c.name, readers, slow.served(), lifetimes.size(), too_slow, turned_away, slowest);
        EXPECT_EQ(keeper.Stop(), 0);
    }
}

TEST_F(KeeperHttpHealth, RequestDeadlineCountsFromAcceptNotFromTheLastByte) {
    KeeperProcess keeper;
    StartKeeper(keeper);
    // Few clients, places free: only the deadline can close them. Each sends
    // a byte every 300 ms, well inside the 3 s stall time-out.
    constexpr int kTricklers = 3;
    std::vector<int> fds;
    for (int i = 0; i < kTricklers; ++i) {
        fds.push_back(ConnectFrom(LoopbackAddress(5, i), http_port_));
        ASSERT_GE(fds.back(), 0);
    }
    const Clock::time_point start = Clock::now();
    std::vector<long long> closed_at(kTricklers, -1);
    const std::string header = "GET /healthz HTTP/1.0\r\nX-Slow: ";
    for (std::size_t sent = 0; MsSince(start) < 6000; ++sent) {
        for (int i = 0; i < kTricklers; ++i) {
            if (closed_at[i] >= 0) continue;
            char byte = sent < header.size() ? header[sent] : 'a';
            char buffer[64];
            const ssize_t n = recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN) || send(fds[i], &byte, 1, MSG_NOSIGNAL) != 1) {
                closed_at[i] = MsSince(start);
            }
        }
        if (std::all_of(closed_at.begin(), closed_at.end(), [](long long t) { return t >= 0; })) {
            break;
        }
        SleepMs(300);
    }
    for (int i = 0; i < kTricklers; ++i) {
        EXPECT_GE(closed_at[i], mcukeeper::kHttpRequestDeadlineMs - 100) << "client " << i;
        EXPECT_LE(closed_at[i], mcukeeper::kHttpRequestDeadlineMs + 1500) << "client " << i;
        close(fds[i]);
    }
    // A request that comes whole within the deadline, slowly, is answered.
    testutil::RawClient slow(http_port_, "127.0.5.9");
    const std::string request = "GET /healthz HTTP/1.0\r\n\r\n";
    for (const char byte : request) {
        ASSERT_TRUE(slow.Send({static_cast<std::uint8_t>(byte)}));
        SleepMs(1200 / static_cast<int>(request.size()));
    }
    bool closed = false;
    const std::vector<std::uint8_t> reply = slow.ReadAll(2000, closed);
    const std::string text(reply.begin(), reply.end());
    EXPECT_EQ(text.rfind("HTTP/1.", 0), 0u) << text;
    EXPECT_NE(text.find(" 200 "), std::string::npos) << text;
    EXPECT_EQ(keeper.Stop(), 0);
}

// Kernel memory of the TCP sockets whose local port is `port`, in bytes, as
// `ss -tm` gives it (receive and send queues, forward allocations, option
// memory and backlog), and how many sockets there are.
long long SocketMemory(std::uint16_t port, int& sockets) {
    const testutil::ProcessResult r = testutil::RunProcess(
        {"/bin/sh", "-c", "ss -tmnaH '( sport = :" + std::to_string(port) + " )'"});
    sockets = 0;
    long long total = 0;
    std::size_t at = 0;
    while ((at = r.output.find("skmem:(", at)) != std::string::npos) {
        at += 7;
        ++sockets;
        const std::size_t end = r.output.find(')', at);
        const std::string fields = r.output.substr(at, end - at);
        // r0,rb131072,t0,tb2626560,f0,w0,o0,bl0,d0
        std::size_t from = 0;
        while (from < fields.size()) {
            std::size_t comma = fields.find(',', from);
            if (comma == std::string::npos) comma = fields.size();
            const std::string field = fields.substr(from, comma - from);
            const std::size_t digits = field.find_first_of("0123456789");
            const std::string name = field.substr(0, digits);
            if (name == "r" || name == "t" || name == "f" || name == "w" || name == "o" ||
                name == "bl") {
                total += std::atoll(field.c_str() + digits);
            }
            from = comma + 1;
        }
    }
    return total;
}

// The ids of one listing page, in order, and its next_after ("" when none);
// false when the body is not a whole page.
bool ParsePage(const std::string& body, std::vector<std::string>& ids, std::string& next_after) {
    ids.clear();
    next_after.clear();
    if (body.rfind("{\"registrations\":[", 0) != 0 || body.size() < 3 ||
        body.compare(body.size() - 2, 2, "}\n") != 0) {
        return false;
    }
    std::size_t at = 0;
    while ((at = body.find("{\"id\":\"", at)) != std::string::npos) {
        at += 7;
        ids.push_back(body.substr(at, body.find('"', at) - at));
    }
    const std::size_t next = body.find("\"next_after\":\"");
    if (next != std::string::npos) {
        next_after = body.substr(next + 14, body.find('"', next + 14) - next - 14);
    }
    return true;
}

TEST_F(KeeperHttpHealth, LargestPagesComeWholeInSlicesAndNonReadersHoldLittleMemory) {
    constexpr int kRegistrations = 10000;
    constexpr int kNonReaders = 200;
    ASSERT_TRUE(EnsureDescriptors(2048));
    KeeperProcess keeper;
    StartKeeper(keeper);
    Fill(keeper, kRegistrations);

    // Pages of many slices are whole and continue where they stop.
    const struct {
        std::string target;
        int ids;
        std::string first, last, next_after;
    } pages[] = {
        {"/registrations?limit=10000", 10000, "reg-00000", "reg-09999", ""},
        {"/registrations?limit=250&after=reg-00100", 250, "reg-00101", "reg-00350", "reg-00350"},
        {"/registrations?after=reg-09899", 100, "reg-09900", "reg-09999", ""},
    };
    for (const auto& p : pages) {
        const HttpAnswer a = testutil::HttpGet(http_port_, p.target, 10000);
        std::vector<std::string> ids;
        std::string next_after;
        ASSERT_EQ(a.status, 200) << p.target;
        ASSERT_TRUE(ParsePage(a.body, ids, next_after)) << p.target << ": " << a.body.size();
        ASSERT_EQ(ids.size(), static_cast<std::size_t>(p.ids)) << p.target;
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()) &&
                    std::adjacent_find(ids.begin(), ids.end()) == ids.end())
            << p.target;
        EXPECT_EQ(ids.front(), p.first) << p.target;
        EXPECT_EQ(ids.back(), p.last) << p.target;
        EXPECT_EQ(next_after, p.next_after) << p.target;
    }

    // Eight clients paging through everything at once: each page whole, and
    // look-ups on the protocol port answered meanwhile.
    std::atomic<int> whole_pages{0};
    std::atomic<bool> paging{true};
    std::vector<std::thread> pagers;
    for (int t = 0; t < 8; ++t) {
        pagers.emplace_back([&] {
            for (int round = 0; round < 3; ++round) {
                const HttpAnswer a =
                    testutil::HttpGet(http_port_, "/registrations?limit=10000", 20000);
                std::vector<std::string> ids;
                std::string next_after;
                if (a.status == 200 && ParsePage(a.body, ids, next_after) &&
                    ids.size() == kRegistrations) {
                    ++whole_pages;
                }
            }
        });
    }
    int lookups = 0, answered = 0;
    std::thread ender([&] {
        for (std::thread& t : pagers) t.join();
        paging = false;
    });
    while (paging) {
        ++lookups;
        if (keeperload::Ask(keeper.port(), qtest::bytes::Get("reg-0000"), 2000).code() == 0)
            ++answered;
    }
    ender.join();
    EXPECT_EQ(whole_pages, 8 * 3);
    EXPECT_EQ(answered, lookups);
    EXPECT_GT(lookups, 0);

    // Clients from many addresses that ask for the largest page and never
    // read it.
    std::vector<int> non_readers;
    const std::string request = "GET /registrations?limit=10000 HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < kNonReaders; ++i) {
        const int fd = ConnectFrom(LoopbackAddress(3, i), http_port_);
        ASSERT_GE(fd, 0);
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 2000);
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        non_readers.push_back(fd);
    }
    // While they hold on, the keeper's sockets for them are sampled until
    // none is left: the keeper resets each one whose reply stalls, although
    // its client keeps its end open.
    SleepMs(1000);
    long long most = 0;
    int sockets = 0, most_sockets = 0;
    const Clock::time_point start = Clock::now();
    do {
        const long long held = SocketMemory(http_port_, sockets);
        most_sockets = std::max(most_sockets, sockets);
        if (held > most) most = held;
        SleepMs(250);
    } while (sockets > 1 && MsSince(start) < 30000);  // 1: the listening socket
    std::printf(
        "%d clients that do not read: at most %.1f MiB in the keeper's sockets (%d of them),"
        " all reset %.1f s after the first sample\n",
        kNonReaders, static_cast<double>(most) / (1 << 20), most_sockets - 1,
        static_cast<double>(MsSince(start)) / 1000);
    // Every big-reply place was held by a page nobody read; the other
    // clients were turned away at once instead of holding places.
    EXPECT_GE(most_sockets, static_cast<int>(mcukeeper::kHttpBigReplyPlaces));
    EXPECT_LT(most, 20LL << 20);
    EXPECT_LE(sockets, 1) << "the keeper still holds connections of clients that never read";
    for (const int fd : non_readers) close(fd);
    EXPECT_EQ(testutil::HttpGet(http_port_, "/healthz", 2000).status, 200);
    const HttpAnswer metrics = testutil::HttpGet(http_port_, "/metrics", 2000);
    EXPECT_GE(testutil::MetricsSeries(
                  metrics.body, "mcukeeper_http_big_replies_refused_total{reason=\"places_held\"}"),
              kNonReaders - static_cast<double>(mcukeeper::kHttpBigReplyPlaces));
    EXPECT_EQ(keeper.Stop(), 0);
}

TEST_F(KeeperHttpHealth, HttpAllowListDecidesWhoIsServed) {
    // The keeper's extra options, and for each source whether it is served.
    const struct {
        std::vector<std::string> args;
        std::vector<std::pair<const char*, bool>> sources;
    } cases[] = {
        {{}, {{"127.0.0.1", true}, {"127.0.1.1", true}}},
        {{"--http-allow", "127.0.0.2"}, {{"127.0.0.2", true}, {"127.0.0.1", false}}},
        // Without --http-allow the HTTP port admits what --allow admits.
        {{"--allow", "127.0.0.0/24"}, {{"127.0.0.1", true}, {"127.0.1.1", false}}},
        // With it, --allow does not matter to the HTTP port.
        {{"--allow", "127.0.0.1", "--http-allow", "127.0.1.0/24", "--http-allow", "127.0.9.9"},
         {{"127.0.1.5", true}, {"127.0.9.9", true}, {"127.0.0.1", false}, {"127.0.9.8", false}}},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const std::string& a : c.args) name += a + " ";
        SCOPED_TRACE(name);
        unlink((dir_.path() + "/keeper.log").c_str());  // this case's lines alone
        KeeperProcess keeper;
        StartKeeper(keeper, c.args);
        std::size_t refused = 0;
        for (const auto& [source, served] : c.sources) {
            const HttpAnswer a = GetFrom(source, http_port_, "/healthz");
            EXPECT_EQ(a.status, served ? 200 : -1) << source;
            refused += served ? 0 : 1;
        }
        // Each refusal counted on the metrics page, logged with its source,
        // and counted in the summary line.
        const HttpAnswer page = GetFrom(c.sources.front().first, http_port_, "/metrics");
        EXPECT_EQ(testutil::MetricsSeries(
                      page.body, "mcukeeper_http_connections_refused_total{reason=\"allow_list\"}"),
                  static_cast<double>(refused));
        EXPECT_EQ(keeper.Stop(), 0);
        const std::string log = testutil::ReadFile(dir_.path() + "/keeper.log");
        const std::vector<std::string> lines = keepertest::LogLines(log);
        for (const auto& [source, served] : c.sources) {
            const std::string from = std::string(source) + ":";
            const bool logged = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.rfind(from, 0) == 0 &&
                       l.find(" not in the HTTP allow list, closed at accept") != std::string::npos;
            });
            EXPECT_EQ(logged, !served) << source << " in\n" << log;
        }
        const std::string summary = keepertest::LastSummary(log);
        EXPECT_EQ(
            summary.find("http-refused-allow=" + std::to_string(refused)) != std::string::npos,
            refused > 0)
            << summary;
    }
    for (const char* value : {"10.1.2.3/8", "127.0.0.1/33", "localhost", ""}) {
        const testutil::ProcessResult r = testutil::RunProcess(
            {MCUKEEPER_PATH, "--memory", "--port", "0", "--http-allow", value});
        EXPECT_EQ(r.exit_status, 64) << value << ": " << r.output;
        EXPECT_NE(r.output.find("--http-allow needs"), std::string::npos) << r.output;
    }
}

// The HTTP server in this process, driven by a loop of the test's own on
// another thread, as the keeper's loop drives it.
class LoopedHttpServer {
  public:
    LoopedHttpServer() : metrics_(stats_, readiness_), log_(dev_null_) {
        std::string error;
        store_ = mcukeeper::SqliteStore::Open("", 100, error);
        backend_ = std::make_unique<mcukeeper::StoreBackend>(*store_);
        http_ = std::make_unique<mcukeeper::HttpServer>(metrics_, log_, *backend_);
        started_ = http_->Start("127.0.0.1", 0, error);
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        if (started_) epoll_ctl(epoll_, EPOLL_CTL_ADD, http_->Descriptor(), &event);
        thread_ = std::thread([this] { Run(); });
    }
    ~LoopedHttpServer() {
        stop_ = true;
        thread_.join();
        http_.reset();
        close(epoll_);
        close(dev_null_);
    }
    bool started() const { return started_; }
    mcukeeper::HttpServer& http() { return *http_; }

  private:
    void Run() {
        while (!stop_ && started_) {
            const std::int64_t now = mcukeeper::NowMs();
            const std::int64_t wake = http_->WakeAt(now);
            const int timeout =
                wake < 0 ? 50 : static_cast<int>(std::clamp<std::int64_t>(wake - now, 0, 50));
            epoll_event event{};
            epoll_wait(epoll_, &event, 1, timeout);
            http_->Serve();
        }
    }

    int dev_null_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    mcukeeper::KeeperStats stats_;
    mcukeeper::Readiness readiness_{1000};
    mcukeeper::KeeperMetrics metrics_;
    mcukeeper::LogSink log_;
    std::unique_ptr<mcukeeper::SqliteStore> store_;
    std::unique_ptr<mcukeeper::StoreBackend> backend_;
    std::unique_ptr<mcukeeper::HttpServer> http_;
    bool started_ = false;
    int epoll_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

mcukeeper::Network Net(const char* text) {
    mcukeeper::Network network;
    EXPECT_TRUE(mcukeeper::ParseNetwork(text, network)) << text;
    return network;
}

TEST(HttpServerAllowList, SwappedFromAnotherThreadWhileServing) {
    LoopedHttpServer server;
    ASSERT_TRUE(server.started());
    const std::uint16_t port = server.http().port();
    EXPECT_EQ(GetFrom("127.0.0.1", port, "/healthz").status, 200);

    server.http().SetAllowList({Net("127.0.7.0/24")});
    EXPECT_EQ(GetFrom("127.0.0.1", port, "/healthz").status, -1);
    EXPECT_EQ(GetFrom("127.0.7.7", port, "/healthz").status, 200);

    // Swapped over and over while clients keep coming: every client the two
    // lists both admit is served, and the last list is the one that holds.
    std::atomic<bool> swapping{true};
    std::thread swapper([&] {
        for (int i = 0; swapping; ++i) {
            server.http().SetAllowList(
                i % 2 == 0
                    ? std::vector<mcukeeper::Network>{Net("127.0.7.0/24")}
                    : std::vector<mcukeeper::Network>{Net("127.0.0.0/16"), Net("127.0.7.7")});
        }
    });
    int served = 0;
    for (int i = 0; i < 50; ++i) served += GetFrom("127.0.7.7", port, "/healthz").status == 200;
    swapping = false;
    swapper.join();
    EXPECT_EQ(served, 50);

    server.http().SetAllowList({});
    EXPECT_EQ(GetFrom("127.0.0.1", port, "/healthz").status, 200);
    EXPECT_EQ(GetFrom("127.0.7.7", port, "/healthz").status, 200);
}

}  // namespace
