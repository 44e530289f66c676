// Load: 8 threads x 2,000 exchanges through the library against the
// reference keeper, mixed with the faults a keeper or the network can add.
//
// The library is pointed once, at a relay on one port. For each request the
// relay looks up what the calling thread asked it to do with that exact
// request (a plan posted just before the call): pass it to the keeper and
// the reply back whole or one byte at a time, or, without asking the keeper,
// reset, reset part-way through a reply, close in order, or keep the client
// waiting past the time limit. Each thread works on ids of its own, keeps a
// model of what the keeper holds, and knows the result and log line every
// call must give. Afterwards every id is looked up: each acknowledged
// registration is present, each acknowledged removal absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "concurrent_keeper.h"
#include "fake_keeper.h"
#include "library_call.h"
#include "process_util.h"
#include "protocol_test_util.h"
#include "quorvane.h"
#include "shell/settings.h"
#include "stdout_capture.h"
#include "test_socket.h"

namespace {

constexpr int kThreads = 8;
constexpr int kExchangesPerThread = 2000;
constexpr int kHeldAt = 1000;     // each thread's exchange that is kept waiting
constexpr int kLimitSeconds = 2;  // the limit until the first time-out
constexpr int kHoldMs = 2500;     // longer than the limit

using namespace qtest;

// What the relay does with one request.
enum class Delivery { kRelay, kDrip, kReset, kResetPartWay, kCloseOrderly, kHold };

std::string RequestFor(Op op, const std::string& text) {
    return qtest::RequestFrame(op, Field(text, PayloadSize(op)));
}

// Plans posted by the calling threads, taken by the relay, keyed by the
// request bytes. Each thread's ids are its own, so a key is never posted by
// two threads at once.
class PlanBoard {
  public:
    void Post(const std::string& request, Delivery delivery) {
        std::lock_guard<std::mutex> lock(mutex_);
        plans_[request].push_back(delivery);
    }
    Delivery Take(const std::string& request) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = plans_.find(request);
        if (it == plans_.end() || it->second.empty()) return Delivery::kRelay;
        const Delivery d = it->second.front();
        it->second.pop_front();
        if (it->second.empty()) plans_.erase(it);
        return d;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::deque<Delivery>> plans_;
};

// Asks the keeper: one request, the whole reply up to the keeper's close.
std::string AskKeeper(std::uint16_t port, const std::string& request) {
    const testnet::Handle h = testnet::ConnectLoopback(port);
    if (h == testnet::kNone) return {};
    std::string reply;
    if (testnet::SendAllBytes(h, request)) {
        char buffer[256];
        while (testnet::WaitReadable(h, 5000)) {
            const int n = testnet::RecvSome(h, buffer, sizeof buffer);
            if (n <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    testnet::CloseWithReset(h);  // no TIME_WAIT left behind per relayed request
    return reply;
}

// One exchange as a thread plans it: what to send and what must come back.
struct Expected {
    int result;
    std::string line;  // without the line end; empty: no line
    std::string id;    // look-ups answered with an id
};

class Client {
  public:
    Client(int index, PlanBoard& board) : index_(index), board_(board), random_(1000 + index) {}

    void Run() {
        for (int i = 0; i < kExchangesPerThread; ++i) {
            if (i == kHeldAt) {
                Held();
            } else {
                Step();
            }
        }
    }

    // Every id this thread touched, looked up once more.
    void Verify() {
        for (const std::string& id : present_)
            Check(Op::kLookup, id, Delivery::kRelay, {0, Ack(Op::kLookup, id), id});
        for (const std::string& id : removed_) {
            if (present_.count(id) == 0)
                Check(Op::kLookup, id, Delivery::kRelay, {4, Nak(Op::kLookup, 4), ""});
        }
    }

    const std::vector<std::string>& failures() const { return failures_; }
    const std::vector<std::string>& lines() const { return lines_; }
    int acknowledged() const { return acknowledged_; }

  private:
    static std::string Ack(Op op, const std::string& id) {
        switch (op) {
            case Op::kRegister:
                return "<- ACK_REG_MCU_ENDPOINT";
            case Op::kUnregister:
                return "<- ACK_UNREG_MCU_ENDPOINT";
            case Op::kLookup:
                return "<- ACK_GET_MCU_ENDPOINT:  (ID " + id + ")";
        }
        return {};
    }
    static std::string Nak(Op op, int code) {
        switch (op) {
            case Op::kRegister:
                return "<- NAK_REG_MCU_ENDPOINT (" + std::to_string(code) + ")";
            case Op::kUnregister:
                return "<- NAK_REG_MCU_ENDPOINT: Code (" + std::to_string(code) + ")";
            case Op::kLookup:
                return "<- NAK_GET_MCU_ENDPOINT: Code (" + std::to_string(code) + ")";
        }
        return {};
    }

    std::string FreshId() {
        char text[24];
        std::snprintf(text, sizeof text, "L%d-%05d", index_, next_++);
        return text;
    }

    // An id the keeper does not hold: one removed before, or a new one.
    std::string AbsentId() {
        for (const std::string& id : removed_) {
            if (present_.count(id) == 0) return id;
        }
        return FreshId();
    }

    std::string PresentId() {
        auto it = present_.begin();
        std::advance(it, static_cast<long>(random_() % present_.size()));
        return *it;
    }

    void Step() {
        // What to ask: weights out of 100.
        const auto what = random_() % 100;
        Op op = Op::kRegister;
        std::string id;
        int code = 0;  // the keeper's refusal, 0 for an acknowledgement
        if (what < 30 || present_.empty()) {
            id = FreshId();
        } else if (what < 38) {
            id = PresentId();
            code = 2;  // already registered
        } else if (what < 58) {
            op = Op::kLookup;
            id = PresentId();
        } else if (what < 64) {
            op = Op::kLookup;
            id = AbsentId();
            code = 4;  // no endpoint
        } else if (what < 90) {
            op = Op::kUnregister;
            id = PresentId();
        } else {
            op = Op::kUnregister;
            id = AbsentId();
            code = 3;  // not registered
        }
        // How it travels.
        const auto how = random_() % 100;
        const Delivery delivery = how < 72   ? Delivery::kRelay
                                  : how < 80 ? Delivery::kDrip
                                  : how < 86 ? Delivery::kReset
                                  : how < 92 ? Delivery::kResetPartWay
                                             : Delivery::kCloseOrderly;
        Expected expected{};
        if (delivery == Delivery::kRelay || delivery == Delivery::kDrip) {
            expected.result = op == Op::kLookup ? code : 0;
            expected.line = code == 0 ? Ack(op, id) : Nak(op, code);
            expected.id = op == Op::kLookup && code == 0 ? id : "";
        } else if (delivery == Delivery::kCloseOrderly) {
            // A close without reply: a look-up found no usable reply (1), the
            // other two report a reply read (0).
            expected.result = op == Op::kLookup ? 1 : 0;
        } else {
            expected.result = 1;
        }
        if (Check(op, id, delivery, expected) && code == 0 &&
            (delivery == Delivery::kRelay || delivery == Delivery::kDrip)) {
            ++acknowledged_;
            if (op == Op::kRegister) present_.insert(id);
            if (op == Op::kUnregister) {
                present_.erase(id);
                removed_.insert(id);
            }
        }
    }

    // A look-up kept waiting past the limit: the first such call in the
    // process times out, later ones (no limit any more) see the orderly
    // close that ends the wait. A look-up reports 1 either way.
    void Held() {
        const std::string id = present_.empty() ? AbsentId() : PresentId();
        Check(Op::kLookup, id, Delivery::kHold, {1, "", ""});
    }

    bool Check(Op op, const std::string& id, Delivery delivery, const Expected& expected) {
        const std::string request = RequestFor(op, id);
        board_.Post(request, delivery);
        const std::string payload = request.substr(4);
        unsigned char out[QUORVANE_ENDPOINT_ID_SIZE];
        std::memset(out, 0x5A, sizeof out);
        const int result = CallOperation(op, payload.data(), out);
        const std::string wantedId =
            expected.id.empty() ? std::string(sizeof out, '\x5A') : Field(expected.id, sizeof out);
        const bool ok = result == expected.result &&
                        (op != Op::kLookup || std::memcmp(out, wantedId.data(), sizeof out) == 0);
        if (!ok) {
            std::ostringstream what;
            what << "thread " << index_ << " op " << static_cast<int>(op) << " id " << id
                 << " delivery " << static_cast<int>(delivery) << ": result " << result
                 << ", expected " << expected.result;
            failures_.push_back(what.str());
        }
        if (!expected.line.empty()) lines_.push_back(expected.line);
        return ok;
    }

    int index_;
    PlanBoard& board_;
    std::mt19937 random_;
    int next_ = 0;
    std::set<std::string> present_;  // acknowledged registrations not removed since
    std::set<std::string> removed_;  // acknowledged removals
    std::vector<std::string> failures_;
    std::vector<std::string> lines_;
    int acknowledged_ = 0;
};

std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(KeeperLoad, EightThreadsMixedFaultsAndAConsistentStore) {
    testutil::TempDir dir;
    testutil::KeeperProcess keeper;
    ASSERT_TRUE(keeper.Start({"--memory", "--quiet"}, dir.path() + "/keeper.log"))
        << keeper.error();
    const std::uint16_t keeperPort = keeper.port();

    const int descriptors = OpenDescriptorCount();
    PlanBoard board;
    auto relay = std::make_unique<ConcurrentKeeper>(
        [&](const std::string& request) -> KeeperScript {
            switch (board.Take(request)) {
                case Delivery::kRelay:
                    return {Send(AskKeeper(keeperPort, request))};
                case Delivery::kDrip:
                    return Drip(AskKeeper(keeperPort, request), 1);
                case Delivery::kReset:
                    return {Reset()};
                case Delivery::kResetPartWay:
                    return {Send(std::string("\x18\x00", 2)), Pause(2), Reset()};
                case Delivery::kCloseOrderly:
                    return {CloseOrderly()};
                case Delivery::kHold:
                    return {Pause(kHoldMs), CloseOrderly()};
            }
            return {Reset()};
        },
        kThreads + 4);
    ASSERT_EQ(SetMCUKeeper("127.0.0.1", relay->port(), kLimitSeconds), 0);

    std::vector<std::unique_ptr<Client>> clients;
    for (int t = 0; t < kThreads; ++t) clients.push_back(std::make_unique<Client>(t, board));
    const auto start = std::chrono::steady_clock::now();
    std::string log;
    {
        StdoutCapture capture;
        std::vector<std::thread> threads;
        for (auto& c : clients) threads.emplace_back([&c] { c->Run(); });
        for (std::thread& t : threads) t.join();
        threads.clear();
        for (auto& c : clients) threads.emplace_back([&c] { c->Verify(); });
        for (std::thread& t : threads) t.join();
        log = capture.Text();
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    relay.reset();

    std::vector<std::string> expectedLines;
    int acknowledged = 0;
    for (const auto& c : clients) {
        for (const std::string& f : c->failures()) ADD_FAILURE() << f;
        expectedLines.insert(expectedLines.end(), c->lines().begin(), c->lines().end());
        acknowledged += c->acknowledged();
    }
    std::sort(expectedLines.begin(), expectedLines.end());
    const std::vector<std::string> lines = SortedLines(log);
    EXPECT_EQ(lines.size(), expectedLines.size());
    std::vector<std::string> unexpected;
    std::set_difference(lines.begin(), lines.end(), expectedLines.begin(), expectedLines.end(),
                        std::back_inserter(unexpected));
    std::vector<std::string> missing;
    std::set_difference(expectedLines.begin(), expectedLines.end(), lines.begin(), lines.end(),
                        std::back_inserter(missing));
    EXPECT_TRUE(unexpected.empty() && missing.empty())
        << unexpected.size() << " lines no exchange gave, first: '"
        << (unexpected.empty() ? "" : unexpected.back()) << "'; " << missing.size()
        << " lines missing, first: '" << (missing.empty() ? "" : missing.front()) << "'";
    EXPECT_GT(acknowledged, kThreads * kExchangesPerThread / 3);
    EXPECT_EQ(quorvane::g_keeperSettings.timeLimit.load(), -1)
        << "the held look-up did not time out";
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    EXPECT_LT(took, 60.0);
    EXPECT_EQ(keeper.Stop(), 0);
}

}  // namespace
