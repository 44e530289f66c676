// A scripted fake keeper on 127.0.0.1: listens on a free port, records the
// request bytes each connection sends, and answers as its script says.
#ifndef QUORVANE_TESTS_FAKE_KEEPER_H
#define QUORVANE_TESTS_FAKE_KEEPER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol_test_util.h"
#include "test_socket.h"

// One thing the fake keeper does after reading the request.
struct KeeperStep {
    enum Kind { kSend, kPause, kCloseOrderly, kReset, kHold } kind;
    std::string bytes;  // kSend
    int ms = 0;         // kPause
};

KeeperStep Send(std::string bytes);
KeeperStep Pause(int ms);
KeeperStep CloseOrderly();
KeeperStep Reset();
KeeperStep Hold();  // never answer; the connection stays open until the client closes

// Sends `bytes` one byte at a time with `ms` between them.
std::vector<KeeperStep> Drip(const std::string& bytes, int ms);

using KeeperScript = std::vector<KeeperStep>;

// Runs `script` on an accepted connection. A script that does not close the
// connection itself ends by waiting for the client to close (it resets),
// then closing. kHold waits until the client closes or `stopping` is set.
void RunKeeperScript(testnet::Handle client, const KeeperScript& script,
                     const std::atomic<bool>& stopping);

class FakeKeeper {
  public:
    // Serves connections in order; connection i follows scripts[i], the last
    // script serving every connection after it. Before answering it reads
    // `requestSize` bytes (fewer if the client stops sending).
    FakeKeeper(std::vector<KeeperScript> scripts, std::size_t requestSize);
    FakeKeeper(KeeperScript script, std::size_t requestSize);
    ~FakeKeeper();

    std::uint16_t port() const { return port_; }

    // Requests received so far, one string per connection, in order.
    std::vector<std::string> Requests();

  private:
    void Serve();
    void Answer(testnet::Handle client, const KeeperScript& script);

    std::vector<KeeperScript> scripts_;
    std::size_t requestSize_;
    testnet::Handle listener_ = testnet::kNone;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

#endif
