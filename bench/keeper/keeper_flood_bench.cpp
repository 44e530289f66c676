// keeper_flood_bench: how clients fare while more loopback addresses than
// the keeper has slots flood it, at the keeper's default scale (1,024
// slots, a 5 s deadline) or any other. Three sets of shapes (--shapes):
//   address: floods from addresses counting up from 127.4.0.0 (a few /24s);
//     the slow client (127.0.0.2) sends its look-up in two parts 200 ms
//     apart, the normal one (127.0.0.4) in one.
//   site: one connection each from more /24s than slots (127.16.0.1,
//     127.16.1.1, ...), held, renewed or trickling, while a site of 12 hosts
//     in 127.3.3.0/24 registers and unregisters in a loop, each request in
//     two parts 200 ms apart, with a slow and a normal client of its own.
//   collide: a full-rate flood from addresses chosen to share one home in a
//     source table hashed without a seed, against one from as many spread
//     addresses, in turns: the normal client's median time to its answer.
// Prints, per flood, how many were answered and what the keeper's summary
// line counted. Run by hand; needs root or a descriptor limit above twice
// the slots.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "keeper_load.h"
#include "process_util.h"

namespace {

using Bytes = qtest::bytes::Bytes;
using keeperload::AddressFlood;
using Clock = std::chrono::steady_clock;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// One connection from each of `sources` (host order), never completing a
// request: each sends `first` on connecting, then (trickle) one more byte of
// a look-up every 50-150 ms, and is replaced by a fresh one once it is
// `renew_ms` old (0: kept as long as the keeper keeps it), renewals spread
// evenly, so that connections are opened at a steady rate. A connection the
// keeper closes waits for its renewal, or (`reopen_at_once`) is opened again
// at once: a flood at full rate.
class SourcesFlood {
  public:
    SourcesFlood(std::uint16_t port, std::vector<std::uint32_t> sources, Bytes first, int renew_ms,
                 bool trickle, bool reopen_at_once)
        : port_(port),
          sources_(std::move(sources)),
          first_(std::move(first)),
          renew_ms_(renew_ms),
          trickle_(trickle),
          reopen_at_once_(reopen_at_once) {
        thread_ = std::thread([this] { Run(); });
    }
    ~SourcesFlood() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long opened() const { return opened_; }

  private:
    struct Held {
        int fd = -1;
        bool started = false;  // `first` sent
        std::size_t sent = 0;
        Clock::time_point renew_at, next_byte;
    };
    void Open(Held& h, std::size_t i, Clock::time_point now) {
        if (h.fd >= 0) close(h.fd);
        h = Held{};
        h.fd = keeperload::ConnectFrom(sources_[i], port_);
        h.renew_at = now + std::chrono::milliseconds(renew_ms_);
        h.next_byte = now;
    }
    void Run() {
        const Bytes trickled = qtest::bytes::Get("flood");
        std::vector<Held> held(sources_.size());
        const Clock::time_point start = Clock::now();
        for (std::size_t i = 0; i < held.size() && !stop_; ++i) {
            Open(held[i], i, Clock::now());
            // The first renewals spread over one renewal period.
            if (renew_ms_ > 0) {
                held[i].renew_at =
                    start + std::chrono::milliseconds(renew_ms_ * static_cast<long>(i + 1) /
                                                      static_cast<long>(held.size()));
            }
        }
        std::vector<pollfd> polled(held.size());
        unsigned jitter = 1;
        while (!stop_) {
            for (std::size_t i = 0; i < held.size(); ++i) polled[i] = {held[i].fd, POLLIN, 0};
            poll(polled.data(), polled.size(), 5);
            const Clock::time_point now = Clock::now();
            for (std::size_t i = 0; i < held.size(); ++i) {
                Held& h = held[i];
                const bool renew = renew_ms_ > 0 && now >= h.renew_at;
                if (h.fd < 0) {
                    if (reopen_at_once_ || renew) Open(h, i, now);
                    continue;
                }
                bool gone = (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
                if (!gone && !h.started) {
                    const ssize_t n = send(h.fd, first_.data(), first_.size(), MSG_NOSIGNAL);
                    if (n == static_cast<ssize_t>(first_.size())) {
                        h.started = true;
                        h.sent = first_.size();
                        ++opened_;
                    } else if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                        gone = true;
                    }
                }
                if (!gone && h.started && trickle_ && now >= h.next_byte &&
                    h.sent + 1 < trickled.size()) {
                    gone = send(h.fd, &trickled[h.sent], 1, MSG_NOSIGNAL) != 1;
                    ++h.sent;
                    jitter = jitter * 1103515245u + 12345u;
                    h.next_byte = now + std::chrono::milliseconds(50 + (jitter >> 16) % 101);
                }
                if (renew || (gone && reopen_at_once_)) {
                    Open(h, i, now);
                } else if (gone) {
                    close(h.fd);
                    h.fd = -1;
                }
            }
        }
        for (Held& h : held) {
            if (h.fd >= 0) close(h.fd);
        }
    }

    const std::uint16_t port_;
    const std::vector<std::uint32_t> sources_;
    const Bytes first_;
    const int renew_ms_;
    const bool trickle_;
    const bool reopen_at_once_;
    std::atomic<bool> stop_{false};
    std::atomic<long> opened_{0};
    std::thread thread_;
};

// Sends `request` in two parts `gap_ms` apart from `source` and reads the
// reply: whether a reply of type `ack` came.
bool AskInTwoParts(std::uint16_t port, const char* source, const Bytes& request, int gap_ms,
                   std::uint16_t ack) {
    testutil::RawClient client(port, source);
    if (!client.connected() || !client.Send(Bytes(request.begin(), request.begin() + 10))) {
        return false;
    }
    SleepMs(gap_ms);
    if (!client.Send(Bytes(request.begin() + 10, request.end()))) return false;
    bool closed = false;
    const auto reply = qtest::bytes::Parse(client.ReadAll(6000, closed));
    return reply.ok && reply.type == ack;
}

// Twelve hosts of one /24 (127.3.3.1-12), each registering and then
// unregistering an id of its own in a loop, every request in two parts
// 200 ms apart as a slow link sends them.
class Site {
  public:
    static constexpr int kHosts = 12;
    explicit Site(std::uint16_t port) {
        for (int h = 0; h < kHosts; ++h) {
            threads_.emplace_back([this, port, h] {
                const std::string source = "127.3.3." + std::to_string(h + 1);
                const std::string id = "site-" + std::to_string(h);
                for (long i = 0; !stop_; ++i) {
                    const bool reg = i % 2 == 0;
                    const bool ok = AskInTwoParts(
                        port, source.c_str(), reg ? qtest::bytes::Reg(id) : qtest::bytes::Unreg(id),
                        200, reg ? qtest::kAckReg : qtest::kAckUnreg);
                    ++asked_;
                    if (ok) ++answered_;
                    // A lost reply leaves the id's state unknown: the next
                    // registration may be refused as a duplicate, so the
                    // host unregisters first.
                    if (!ok && reg) ++i;
                }
            });
        }
    }
    ~Site() { Stop(); }
    void Stop() {
        stop_ = true;
        for (std::thread& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    long asked() const { return asked_; }
    long answered() const { return answered_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long> asked_{0}, answered_{0};
    std::vector<std::thread> threads_;
};

// One address in each of `count` /24s: 127.16.0.1, 127.16.1.1, ...
std::vector<std::uint32_t> OnePerNetwork(int count) {
    std::vector<std::uint32_t> sources;
    for (int i = 0; i < count; ++i) {
        sources.push_back((127u << 24) | ((16u + static_cast<std::uint32_t>(i) / 256) << 16) |
                          ((static_cast<std::uint32_t>(i) % 256) << 8) | 1u);
    }
    return sources;
}

// Addresses of 127.0.0.0/8 (host order) whose home in a source table of
// `slots` hashed as it was without a seed is the same place.
std::vector<std::uint32_t> CollidingAddresses(int count, int slots) {
    std::size_t size = 8;
    while (size < 2 * static_cast<std::size_t>(slots)) size *= 2;
    auto fixed_home = [size](std::uint32_t host) {
        const std::uint64_t a = htonl(host);
        return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ULL) >> 40) & (size - 1);
    };
    std::vector<std::uint32_t> found;
    for (std::uint32_t host = 0x7F050001; host < 0x80000000; ++host) {
        if (fixed_home(host) != 0 || (host & 0xFF) == 0 || (host & 0xFF) == 0xFF) continue;
        found.push_back(host);
        if (static_cast<int>(found.size()) == count) break;
    }
    return found;
}

// The look-up's reply from one connection, as "answered" or not.
bool Answered(testutil::RawClient& client) {
    bool closed = false;
    const auto reply = qtest::bytes::Parse(client.ReadAll(6000, closed));
    return reply.ok && reply.type == qtest::kAckGet;
}

// A value of the keeper's last summary line ("evicted", ...), -1 if absent.
long SummaryCount(const std::string& log, const std::string& name) {
    const std::size_t line = log.rfind("mcukeeper: summary for ");
    if (line == std::string::npos) return -1;
    const std::size_t at = log.find(" " + name + "=", line);
    return at == std::string::npos ? -1 : std::atol(log.c_str() + at + name.size() + 2);
}

bool StartKeeper(testutil::KeeperProcess& keeper, const std::string& log_path, int slots,
                 int deadline_ms) {
    if (keeper.Start({"--memory", "--max-connections", std::to_string(slots), "--deadline-ms",
                      std::to_string(deadline_ms)},
                     log_path)) {
        return true;
    }
    std::fprintf(stderr, "keeper did not start: %s\n", keeper.error().c_str());
    return false;
}

// Floods from many addresses of a few /24s (127.4.0.0 up).
int AddressFloods(int slots, int deadline_ms, int tries) {
    const int over_slots = slots * 11 / 10 + 1;
    const Bytes request = qtest::bytes::Get("slow-");
    const Bytes all_but_last(request.begin(), request.end() - 1);
    const Bytes bad_length{0xFF, 0xFF, 0x14, 0x00};
    // At 1,024 slots and 5 s, 250 and 400 connections a second; scaled to
    // others as connections per slot and deadline.
    const int rate_250 = static_cast<int>(250.0 * slots / 1024 * 5000 / deadline_ms);
    const int rate_400 = static_cast<int>(400.0 * slots / 1024 * 5000 / deadline_ms);
    const struct {
        std::string name;
        int sources;
        int per_source;
        Bytes first;
        int per_second;
    } floods[] = {
        {"1-byte headers, slots x 1.1 sources, full rate", over_slots, 1, {24}, 0},
        {"bad lengths, slots x 1.1 sources, " + std::to_string(rate_250) + "/s", over_slots, 1,
         bad_length, rate_250},
        {"bad lengths, slots x 1.1 sources, " + std::to_string(rate_400) + "/s", over_slots, 1,
         bad_length, rate_400},
        {"1-byte headers, slots x 2 sources x 2, full rate", 2 * slots, 2, {24}, 0},
        {"all but the last byte, slots x 1.1 sources, full rate", over_slots, 1, all_but_last, 0},
    };
    std::printf(
        "%d slots, deadline %d ms, %d tries each; slow client 127.0.0.2, normal "
        "127.0.0.4\n\n",
        slots, deadline_ms, tries);
    std::printf("| flood | slow answered | normal answered | flood opened | evicted |\n");
    std::printf("| --- | ---: | ---: | ---: | ---: |\n");
    int status = 0;
    for (const auto& f : floods) {
        testutil::TempDir dir;
        const std::string log_path = dir.path() + "/keeper.log";
        testutil::KeeperProcess keeper;
        if (!StartKeeper(keeper, log_path, slots, deadline_ms)) return 1;
        const std::uint16_t port = keeper.port();
        if (keeperload::Register(port, "slow-target") != 0) {
            std::fprintf(stderr, "the target could not be registered\n");
            return 1;
        }
        AddressFlood flood(port, f.sources, f.per_source, f.first, f.per_second);
        SleepMs(f.per_second > 0 ? deadline_ms / 2 : 1000);  // until it holds the slots
        int slow = 0, normal = 0;
        for (int i = 0; i < tries; ++i) {
            testutil::RawClient slow_client(port, "127.0.0.2");
            if (slow_client.connected() &&
                slow_client.Send(Bytes(request.begin(), request.begin() + 10))) {
                SleepMs(200);
                if (slow_client.Send(Bytes(request.begin() + 10, request.end())) &&
                    Answered(slow_client)) {
                    ++slow;
                }
            }
            testutil::RawClient normal_client(port, "127.0.0.4");
            if (normal_client.connected() && normal_client.Send(request) &&
                Answered(normal_client)) {
                ++normal;
            }
        }
        flood.Stop();
        keeper.Stop();
        const std::string log = testutil::ReadFile(log_path);
        std::printf("| %s | %d of %d | %d of %d | %ld | %ld |\n", f.name.c_str(), slow, tries,
                    normal, tries, flood.opened(), SummaryCount(log, "evicted"));
        std::fflush(stdout);
        if (slow < tries - 1 || normal < tries) status = 1;
    }
    return status;
}

// One connection each from many /24s while a site of slow hosts works.
int SiteFloods(int slots, int deadline_ms, int tries) {
    const int over_slots = slots * 11 / 10 + 1;
    // 250 new connections a second at 1,024 slots and 5 s, scaled.
    const int trickle_renew_ms =
        static_cast<int>(1000.0 * over_slots / (250.0 * slots / 1024 * 5000 / deadline_ms));
    const struct {
        std::string name;
        int sources;
        int deadline_ms;
        int renew_ms;  // 0: held as long as the keeper keeps it
        bool trickle;
        bool reopen_at_once;
    } floods[] = {
        {"slots /24s, held (deadline 30 s)", slots, 30000, 0, false, false},
        {"slots /24s, renewed before the deadline", slots, deadline_ms, deadline_ms * 95 / 100,
         false, false},
        {"slots x 1.1 /24s, trickling, renewed every " + std::to_string(trickle_renew_ms) + " ms",
         over_slots, deadline_ms, trickle_renew_ms, true, false},
        {"slots /24s, renewed every 500 ms", slots, deadline_ms, 500, false, false},
        {"slots /24s, trickling, renewed every 500 ms", slots, deadline_ms, 500, true, false},
        {"slots x 1.1 /24s, 1-byte headers, reopened at once", over_slots, deadline_ms, 0, false,
         true},
    };
    std::printf(
        "\n%d slots; a site of %d hosts in 127.3.3.0/24 registering and unregistering, "
        "each request in two parts 200 ms apart; %d tries each of a slow and a normal "
        "client at the site (.100, .101) and outside (127.0.0.2, 127.0.0.4)\n\n",
        slots, Site::kHosts, tries);
    std::printf(
        "| flood | site operations | site slow | site normal | slow | normal | flood "
        "opened | evicted |\n");
    std::printf("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n");
    const Bytes request = qtest::bytes::Get("slow-");
    int status = 0;
    for (const auto& f : floods) {
        testutil::TempDir dir;
        const std::string log_path = dir.path() + "/keeper.log";
        testutil::KeeperProcess keeper;
        if (!StartKeeper(keeper, log_path, slots, f.deadline_ms)) return 1;
        const std::uint16_t port = keeper.port();
        if (keeperload::Register(port, "slow-target") != 0) {
            std::fprintf(stderr, "the target could not be registered\n");
            return 1;
        }
        SourcesFlood flood(port, OnePerNetwork(f.sources), {24}, f.renew_ms, f.trickle,
                           f.reopen_at_once);
        SleepMs(1500);  // until it holds the slots
        Site site(port);
        int site_slow = 0, site_normal = 0, slow = 0, normal = 0;
        for (int i = 0; i < tries; ++i) {
            site_slow += AskInTwoParts(port, "127.3.3.100", request, 200, qtest::kAckGet) ? 1 : 0;
            slow += AskInTwoParts(port, "127.0.0.2", request, 200, qtest::kAckGet) ? 1 : 0;
            testutil::RawClient site_client(port, "127.3.3.101");
            site_normal +=
                site_client.connected() && site_client.Send(request) && Answered(site_client) ? 1
                                                                                              : 0;
            testutil::RawClient normal_client(port, "127.0.0.4");
            normal +=
                normal_client.connected() && normal_client.Send(request) && Answered(normal_client)
                    ? 1
                    : 0;
        }
        site.Stop();
        flood.Stop();
        keeper.Stop();
        const std::string log = testutil::ReadFile(log_path);
        std::printf("| %s | %ld of %ld | %d of %d | %d of %d | %d of %d | %d of %d | %ld | %ld |\n",
                    f.name.c_str(), site.answered(), site.asked(), site_slow, tries, site_normal,
                    tries, slow, tries, normal, tries, flood.opened(),
                    SummaryCount(log, "evicted"));
        std::fflush(stdout);
        if (normal < tries || site_normal < tries) status = 1;
    }
    return status;
}

// The normal client's time to its answer under a flood from addresses
// chosen to collide in an unseeded source table, and from spread ones.
int CollidingFloods(int slots, int deadline_ms, int tries) {
    const int sources = slots * 11 / 10 + 1;
    const int asks = std::max(100, tries * 10);
    std::printf(
        "\n%d slots; %d flood sources at full rate, 1-byte headers; %d look-ups of the "
        "normal client (127.0.0.4), one after another\n\n",
        slots, sources, asks);
    std::printf("| flood | normal answered | median ms | p90 ms | flood opened | evicted |\n");
    std::printf("| --- | ---: | ---: | ---: | ---: | ---: |\n");
    const Bytes request = qtest::bytes::Get("slow-");
    int status = 0;
    for (int round = 0; round < 4; ++round) {
        const bool colliding = round % 2 == 0;
        testutil::TempDir dir;
        const std::string log_path = dir.path() + "/keeper.log";
        testutil::KeeperProcess keeper;
        if (!StartKeeper(keeper, log_path, slots, deadline_ms)) return 1;
        const std::uint16_t port = keeper.port();
        if (keeperload::Register(port, "slow-target") != 0) return 1;
        SourcesFlood flood(port,
                           colliding ? CollidingAddresses(sources, slots) : OnePerNetwork(sources),
                           {24}, 0, false, true);
        SleepMs(1000);
        std::vector<long long> us;
        int answered = 0;
        for (int i = 0; i < asks; ++i) {
            const Clock::time_point start = Clock::now();
            testutil::RawClient client(port, "127.0.0.4");
            if (client.connected() && client.Send(request) && Answered(client)) {
                ++answered;
                us.push_back(
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start)
                        .count());
            }
        }
        flood.Stop();
        keeper.Stop();
        std::sort(us.begin(), us.end());
        auto at = [&us](double q) {
            return us.empty()
                       ? -1.0
                       : static_cast<double>(
                             us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]) /
                             1000;
        };
        const std::string log = testutil::ReadFile(log_path);
        std::printf("| %s | %d of %d | %.1f | %.1f | %ld | %ld |\n",
                    colliding ? "colliding addresses" : "spread addresses", answered, asks, at(0.5),
                    at(0.9), flood.opened(), SummaryCount(log, "evicted"));
        std::fflush(stdout);
        if (answered < asks) status = 1;
    }
    return status;
}

const char kUsage[] =
    "usage: keeper_flood_bench [--slots N] [--deadline-ms MS] [--tries N]\n"
    "                          [--shapes address,site,collide]\n"
    "Floods a keeper started with --max-connections N (default 1024) and\n"
    "--deadline-ms MS (default 5000) from more loopback addresses than it has\n"
    "slots, and counts how many of --tries (default 20) requests of slow\n"
    "clients and of normal ones are answered meanwhile (see the top of\n"
    "keeper_flood_bench.cpp for the shapes; all by default).\n";

}  // namespace

int main(int argc, char** argv) {
    int slots = 1024, deadline_ms = 5000, tries = 20;
    std::string shapes = "address,site,collide";
    // Every option takes a value, so arguments come in pairs.
    for (int i = 1; i < argc; i += 2) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--slots" && value) {
            slots = std::max(8, std::atoi(value));
        } else if (arg == "--deadline-ms" && value) {
            deadline_ms = std::max(100, std::atoi(value));
        } else if (arg == "--tries" && value) {
            tries = std::max(1, std::atoi(value));
        } else if (arg == "--shapes" && value) {
            shapes = value;
        } else {
            std::fputs(kUsage, arg == "--help" ? stdout : stderr);
            return arg == "--help" ? 0 : 64;
        }
    }
    // Every flood connection is a descriptor of this process too.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    auto wanted = [&shapes](const char* name) { return shapes.find(name) != std::string::npos; };
    int status = 0;
    if (wanted("address")) status |= AddressFloods(slots, deadline_ms, tries);
    if (wanted("site")) status |= SiteFloods(slots, deadline_ms, tries);
    if (wanted("collide")) status |= CollidingFloods(slots, deadline_ms, tries);
    return status;
}
