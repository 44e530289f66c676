/*
 * Serves test connections from a pool of worker threads sharing one non-blocking loopback
 * listener. Each worker polls the listener, accepts a client, reads a request frame, hands it to
 * the chooser and runs the returned script, then counts the connection in served_. The destructor
 * sets stopping_ before joining, which each worker notices within one 20 ms poll.
 */
#include "concurrent_keeper.h"

#include <algorithm>

namespace {

constexpr int kWaitMs = 2000;
constexpr std::size_t kMaxPayload = 4096;

// Reads up to `count` more bytes into `out`; false when the client stops.
bool ReadBytes(testnet::Handle h, std::string* out, std::size_t count) {
    char buffer[512];
    while (count > 0 && testnet::WaitReadable(h, kWaitMs)) {
        const int n =
            testnet::RecvSome(h, buffer, static_cast<int>(std::min(count, sizeof buffer)));
        if (n <= 0) return false;
        out->append(buffer, static_cast<std::size_t>(n));
        count -= static_cast<std::size_t>(n);
    }
    return count == 0;
}

}  // namespace

ConcurrentKeeper::ConcurrentKeeper(Chooser chooser, int workers) : chooser_(std::move(chooser)) {
    testnet::Startup();
    listener_ = testnet::BindLoopback(128, &port_);
    // Non-blocking, so a worker that loses the race for a connection goes
    // back to waiting instead of blocking in accept.
    testnet::SetNonBlocking(listener_, true);
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

ConcurrentKeeper::~ConcurrentKeeper() {
    stopping_ = true;
    for (std::thread& t : workers_) t.join();
    testnet::Close(listener_);
}

void ConcurrentKeeper::Work() {
    while (!stopping_) {
        if (!testnet::WaitReadable(listener_, 20)) continue;
        const testnet::Handle client = testnet::Accept(listener_);
        if (client == testnet::kNone) continue;
        testnet::SetNonBlocking(client, false);
        Answer(client);
    }
}

void ConcurrentKeeper::Answer(testnet::Handle client) {
    std::string request;
    if (ReadBytes(client, &request, 4)) {
        // The payload length is little-endian in bytes 0 and 1: 0x18 0x00 gives 24. A length of
        // 65535 reads at most kMaxPayload bytes.
        const std::size_t length =
            static_cast<unsigned char>(request[0]) | (static_cast<unsigned char>(request[1]) << 8);
        ReadBytes(client, &request, std::min(length, kMaxPayload));
    }
    // Runs even when the request came up short, so the chooser sees the partial bytes.
    RunKeeperScript(client, chooser_(request), stopping_);
    ++served_;
}
