// What threads share inside the library: the time limit that one thread's
// time-out marks -1 for all, and standard output, where every exchange logs
// its line. Meant to run under ThreadSanitizer too (scripts/sanitize.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "concurrent_keeper.h"
#include "fake_keeper.h"
#include "protocol_test_util.h"
#include "quorvane.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "stdout_capture.h"
#include "test_socket.h"

namespace {

using namespace qtest;

// Request payloads start at byte 4 of the frame; the text up to its first zero.
std::string RequestText(const std::string& request) {
    if (request.size() <= 4) return {};
    const std::string payload = request.substr(4);
    return payload.substr(0, payload.find('\0'));
}

// Several threads run exchanges at once while one of them times out and
// marks the shared limit -1. The exchanges in flight and those after it must
// finish with their own results, and the mark must stay.
TEST(SharedTimeLimit, OneTimeOutAmongConcurrentExchanges) {
    constexpr int kThreads = 6;
    constexpr int kAfterTimeOut = 15;  // exchanges each thread runs after the mark
    // "held" is never answered in time: a pause longer than the limit, then
    // an orderly close. Every other look-up gets its own text back as id,
    // after a short pause so that exchanges overlap.
    const int descriptors = OpenDescriptorCount();
    auto keeper = std::make_unique<ConcurrentKeeper>(
        [](const std::string& request) -> KeeperScript {
            const std::string text = RequestText(request);
            if (text == "held") return {Pause(1800), CloseOrderly()};
            return {Pause(3), Send(Frame(kAckGet, Id(text)))};
        },
        kThreads + 2);
    ASSERT_EQ(SetMCUKeeper("127.0.0.1", keeper->port(), 1), 0);

    std::atomic<bool> heldDone{false};
    std::atomic<int> heldResult{-1};
    std::mutex failuresLock;
    std::vector<std::string> failures;
    std::atomic<int> exchanges{0};
    StdoutCapture log;
    {
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            const std::string query = Field("held", kQuerySize);
            unsigned char id[QUORVANE_ENDPOINT_ID_SIZE];
            std::memset(id, 0x5A, sizeof id);
            heldResult = GetMCU(query.data(), id);
            for (unsigned char b : id) {
                if (b != 0x5A) heldResult = -2;  // idOut written without an id
            }
            heldDone = true;
        });
        for (int t = 1; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Before, during and after the time-out.
                int after = 0;
                for (int i = 0; after < kAfterTimeOut; ++i) {
                    if (heldDone) ++after;
                    const std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
                    const std::string query = Field(text, kQuerySize);
                    unsigned char id[QUORVANE_ENDPOINT_ID_SIZE] = {};
                    const int result = GetMCU(query.data(), id);
                    ++exchanges;
                    if (result != 0 || std::string(reinterpret_cast<char*>(id)) != text) {
                        std::lock_guard<std::mutex> lock(failuresLock);
                        failures.push_back(text + " gave " + std::to_string(result));
                    }
                }
            });
        }
        for (std::thread& t : threads) t.join();
    }
    const std::string lines = log.Text();
    keeper.reset();  // waits for the held connection's pause to end

    EXPECT_EQ(heldResult.load(), 1);
    EXPECT_EQ(quorvane::g_keeperSettings.timeLimit.load(), -1);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    EXPECT_GE(exchanges.load(), (kThreads - 1) * kAfterTimeOut);
    // One line per answered look-up and none for the one that timed out.
    std::size_t count = 0;
    for (std::size_t at = 0;
         (at = lines.find("<- ACK_GET_MCU_ENDPOINT:  (ID t", at)) != std::string::npos; ++at) {
        ++count;
    }
    EXPECT_EQ(count, static_cast<std::size_t>(exchanges.load()));
    EXPECT_EQ(lines.find("held"), std::string::npos);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

// Lines logged by many threads at once each come out whole, one per line:
// a line's text and its line end are never split by another thread's line.
TEST(ConcurrentLogging, LinesFromManyThreadsNeverRunTogether) {
    constexpr int kThreads = 8;
    constexpr int kLines = 5000;
    std::string text;
    {
        StdoutCapture capture;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) quorvane::LogLine("<- thread %d line %d", t, i);
            });
        }
        for (std::thread& th : threads) th.join();
        text = capture.Text();
    }
    std::vector<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            expected.push_back("<- thread " + std::to_string(t) + " line " + std::to_string(i));
        }
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(expected.begin(), expected.end());
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> broken;
    std::set_difference(lines.begin(), lines.end(), expected.begin(), expected.end(),
                        std::back_inserter(broken));
    EXPECT_EQ(lines.size(), expected.size());
    EXPECT_TRUE(broken.empty()) << broken.size() << " lines run together, e.g. '" << broken.back()
                                << "'";
}

}  // namespace
