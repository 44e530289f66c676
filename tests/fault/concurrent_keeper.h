// A fake keeper on 127.0.0.1 that serves many connections at once. A pool of
// worker threads accepts; each reads one request frame (the 4-byte header,
// then the payload length it gives), asks the chooser which script to follow
// for that request, and runs it (steps as in fake_keeper.h). After the
// script it waits for the client to close, as FakeKeeper does.
#ifndef QUORVANE_TESTS_FAULT_CONCURRENT_KEEPER_H
#define QUORVANE_TESTS_FAULT_CONCURRENT_KEEPER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_keeper.h"

class ConcurrentKeeper {
  public:
    // Called on a worker thread with the request bytes as received (cut
    // short if the client stopped sending).
    using Chooser = std::function<KeeperScript(const std::string& request)>;

    ConcurrentKeeper(Chooser chooser, int workers);
    ~ConcurrentKeeper();
    ConcurrentKeeper(const ConcurrentKeeper&) = delete;
    ConcurrentKeeper& operator=(const ConcurrentKeeper&) = delete;

    std::uint16_t port() const { return port_; }
    // Connections whose script has run to its end.
    int served() const { return served_.load(); }

  private:
    void Work();
    void Answer(testnet::Handle client);

    Chooser chooser_;
    testnet::Handle listener_ = testnet::kNone;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> served_{0};
    std::vector<std::thread> workers_;
};

#endif
