#include "fake_keeper.h"

#include <chrono>
#include <future>

KeeperStep Send(std::string bytes) { return KeeperStep{KeeperStep::kSend, std::move(bytes), 0}; }
KeeperStep Pause(int ms) { return KeeperStep{KeeperStep::kPause, {}, ms}; }
KeeperStep CloseOrderly() { return KeeperStep{KeeperStep::kCloseOrderly, {}, 0}; }
KeeperStep Reset() { return KeeperStep{KeeperStep::kReset, {}, 0}; }
KeeperStep Hold() { return KeeperStep{KeeperStep::kHold, {}, 0}; }

// Each byte becomes a Send followed by a Pause, so "ab" with 10 ms gives Send a, Pause 10, Send b,
// Pause 10, and the sequence ends with a pause too.
std::vector<KeeperStep> Drip(const std::string& bytes, int ms) {
    std::vector<KeeperStep> steps;
    for (char c : bytes) {
        steps.push_back(Send(std::string(1, c)));
        steps.push_back(Pause(ms));
    }
    return steps;
}

void RunKeeperScript(testnet::Handle client, const KeeperScript& script,
                     const std::atomic<bool>& stopping) {
    // Steps run in order on the serving thread. A close, reset or hold step closes the handle
    // itself and returns, so no later step runs on a closed socket.
    for (const KeeperStep& step : script) {
        switch (step.kind) {
            case KeeperStep::kSend:
                testnet::SendAllBytes(client, step.bytes);
                break;
            case KeeperStep::kPause:
                std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
                break;
            case KeeperStep::kCloseOrderly:
                testnet::CloseOrderly(client);
                return;
            case KeeperStep::kReset:
                testnet::CloseWithReset(client);
                return;
            case KeeperStep::kHold:
                // The client's close (a reset) or anything it sends makes the
                // socket readable; until then nothing is answered.
                while (!stopping && !testnet::WaitReadable(client, 20)) {
                }
                testnet::Close(client);
                return;
        }
    }
    // After the script, wait for the client to close (it resets), then close.
    testnet::WaitReadable(client, 2000);
    testnet::Close(client);
}

FakeKeeper::FakeKeeper(std::vector<KeeperScript> scripts, std::size_t requestSize)
    : scripts_(std::move(scripts)), requestSize_(requestSize) {
    testnet::Startup();
    // Binding port 0 lets the system pick a free port, which is written into port_ through the
    // pointer. A backlog of 16 lets clients queue while an earlier connection is still being
    // answered.
    listener_ = testnet::BindLoopback(16, &port_);
    // Returns only once the serving thread runs: a test may take away
    // resources right after (every free descriptor, say) that a thread
    // still starting, or a sanitizer checking it, would need.
    std::promise<void> started;
    std::future<void> running = started.get_future();
    thread_ = std::thread([this, &started] {
        started.set_value();
        Serve();
    });
    running.wait();
}

FakeKeeper::FakeKeeper(KeeperScript script, std::size_t requestSize)
    : FakeKeeper(std::vector<KeeperScript>{std::move(script)}, requestSize) {}

FakeKeeper::~FakeKeeper() {
    stopping_ = true;
    thread_.join();
    testnet::Close(listener_);
}

std::vector<std::string> FakeKeeper::Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void FakeKeeper::Serve() {
    std::size_t served = 0;
    while (!stopping_) {
        if (!testnet::WaitReadable(listener_, 20)) continue;
        const testnet::Handle client = testnet::Accept(listener_);
        if (client == testnet::kNone) continue;
        // The index stops at the last script, so with two scripts the third and every later
        // connection replay scripts_[1].
        const KeeperScript& script =
            scripts_[served < scripts_.size() ? served : scripts_.size() - 1];
        ++served;
        Answer(client, script);
    }
}

void FakeKeeper::Answer(testnet::Handle client, const KeeperScript& script) {
    std::string request;
    char buf[512];
    // Reading stops once requestSize_ bytes have arrived, at end of stream or error (n <= 0), or
    // after two seconds without data, so a short request is recorded as it was received.
    while (request.size() < requestSize_ && testnet::WaitReadable(client, 2000)) {
        const int n = testnet::RecvSome(client, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
    }
    {
        // Requests() runs on the test thread while this thread appends, so both sides take the
        // same lock.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
    }
    RunKeeperScript(client, script, stopping_);
}
