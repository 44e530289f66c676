// Concurrent registration load against running keepers, with a ledger of
// what each keeper acknowledged, for the durability tests: every change
// acknowledged must be there afterwards, whatever happened to the keeper or
// its database in between.
#ifndef TESTS_TOOLS_KEEPER_LOAD_H
#define TESTS_TOOLS_KEEPER_LOAD_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/protocol_test_util.h"

namespace keeperload {

// One request on a fresh connection to 127.0.0.1:port. `sent` tells whether
// the request went out; `reply` is empty when no whole frame came back.
struct Answer {
    bool sent = false;
    qtest::bytes::Parsed reply;
    // 0 for an ACK, the refusal code for a NAK, -1 without a reply.
    int code() const {
        if (!reply.ok) return -1;
        if (reply.type % 10 == 1) return 0;
        return reply.payload.size() == 1 ? reply.payload[0] : -1;
    }
};
Answer Ask(std::uint16_t port, const qtest::bytes::Bytes& request, int timeout_ms = 5000);
// Registers `id`; returns the answer's code (see Answer::code).
int Register(std::uint16_t port, const std::string& id);

// A flood from `sources` addresses counting up from 127.4.0.0 (several /24
// networks once there are more than 256), each holding at most
// `per_source` connections: each opens, sends `first` and keeps its
// connection open until its source opens another. `per_second`: the
// connections opened a second, 0 for as many as it can.
class AddressFlood {
  public:
    AddressFlood(std::uint16_t port, int sources, int per_source, qtest::bytes::Bytes first,
                 int per_second);
    ~AddressFlood() { Stop(); }
    AddressFlood(const AddressFlood&) = delete;
    AddressFlood& operator=(const AddressFlood&) = delete;
    void Stop();
    long opened() const { return opened_; }

  private:
    void Run(std::uint16_t port, int sources, int per_source, const qtest::bytes::Bytes& first,
             int per_second);

    std::atomic<bool> stop_{false};
    std::atomic<long> opened_{0};
    std::thread thread_;
};

// What is known of an id after the load.
enum class State { kAbsent, kPresent, kUnknown };

// Clients registering fresh ids and unregistering some of them again. Each
// thread works on its own ids, so the ledger knows each id's last state
// exactly, except after a request that got no reply (kUnknown: it may or may
// not have been applied, but not half).
class Load {
  public:
    // `port_of(thread)` gives the keeper port a thread talks to at the time
    // of asking (it may change across restarts).
    Load(std::string tag, int threads, std::function<std::uint16_t(int)> port_of);
    // Code 5 from a keeper that lost its database connection while the
    // commit was under way says "not done, or not known to be done": with
    // this set, such a refusal leaves the id's state unknown instead of
    // unchanged.
    void RefusalsMayBeInDoubt() { refusals_in_doubt_ = true; }
    ~Load();
    void Start();
    void Stop();

    // Counts over all threads so far.
    long acked() const { return acked_; }
    long refused_storage() const { return refused_storage_; }
    long unanswered() const { return unanswered_; }
    long unexpected() const { return unexpected_; }  // any other refusal

    std::vector<std::pair<std::string, State>> Ledger() const;

  private:
    void Run(int thread);

    std::string tag_;
    int threads_;
    std::function<std::uint16_t(int)> port_of_;
    std::atomic<bool> stop_{false};
    bool refusals_in_doubt_ = false;
    std::vector<std::thread> workers_;
    std::atomic<long> acked_{0}, refused_storage_{0}, unanswered_{0}, unexpected_{0};
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, State>> ledger_;
};

// Checks the ledger against a keeper through unregistrations (which also
// empties it): an id known present must be unregistered with an ACK, one
// known absent must be refused as not registered. Returns the mismatches,
// one line each.
std::vector<std::string> Verify(std::uint16_t port,
                                const std::vector<std::pair<std::string, State>>& ledger,
                                int threads = 8);

// A non-blocking connect from `source` (an IPv4 address, host order; a
// loopback one to stand for another host) to 127.0.0.1:`port`; the socket,
// its connect perhaps still under way, or -1 when it cannot even start.
int ConnectFrom(std::uint32_t source, std::uint16_t port);

}  // namespace keeperload

#endif  // TESTS_TOOLS_KEEPER_LOAD_H
