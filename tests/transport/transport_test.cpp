#include "transport/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "fake_keeper.h"
#include "test_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::uint32_t Loopback() {
    const unsigned char bytes[4] = {127, 0, 0, 1};
    std::uint32_t a;
    std::memcpy(&a, bytes, 4);
    return a;
}

struct ResolveCase {
    const char* name;
    const char* text;
    bool resolves;
};

class ResolveHostTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveHostTest, DottedTextIsParsedAndNamesAreLookedUp) {
    testnet::Startup();
    const ResolveCase& c = GetParam();
    const std::uint32_t a = ResolveHost(c.text);
    if (c.resolves) {
        EXPECT_EQ(a, Loopback());
    } else {
        EXPECT_EQ(a, platform::kNoAddress);
    }
}

// Only texts that resolve locally or fail before any look-up; a single name
// goes to the resolver (the .invalid domain never exists).
INSTANTIATE_TEST_SUITE_P(
    Texts, ResolveHostTest,
    ::testing::Values(ResolveCase{"Dotted", "127.0.0.1", true},
                      ResolveCase{"ShortDottedForm", "127.1", true},
                      ResolveCase{"Name", "localhost", true},
                      ResolveCase{"AllOnesIsFailure", "255.255.255.255", false},
                      ResolveCase{"DigitsAndDotsRejectedByParser", "1.2.3.4.5", false},
                      ResolveCase{"TooLargePart", "999.1.1.1", false},
                      ResolveCase{"Empty", "", false},
                      // The dotted-address parser would take "127.0.0.1 "
                      // (it allows trailing blanks); as a name it fails
                      // without a query, since no resolver accepts a blank.
                      ResolveCase{"TrailingBlankGoesToNameLookUp", "127.0.0.1 ", false},
                      ResolveCase{"UnknownName", "no-such-keeper.invalid", false}),
    [](const ::testing::TestParamInfo<ResolveCase>& p) { return p.param.name; });

TEST(Transport, ZeroCountsReturnAtOnceWithoutTouchingTheSocket) {
    char b[1];
    EXPECT_EQ(RecvAll(platform::kNoSocket, b, 0, nullptr), 0);
    EXPECT_EQ(RecvAll(platform::kNoSocket, b, -4, nullptr), 0);
    EXPECT_EQ(SendAll(platform::kNoSocket, b, 0, nullptr), 0);
}

TEST(Transport, PeerClosingPartWayThroughGivesZeroNotTheBytesSoFar) {
    FakeKeeper keeper({Send("\x01\x02"), CloseOrderly()}, 1);
    const platform::Socket s = OpenConnection("127.0.0.1", keeper.port(), nullptr);
    ASSERT_NE(s, platform::kNoSocket);
    ASSERT_EQ(SendAll(s, "x", 1, nullptr), 1);
    char b[4];
    EXPECT_EQ(RecvAll(s, b, 4, nullptr), 0);
    CloseConnection(s);
}

TEST(Transport, ReceiveTimeOutMarksTheLimit) {
    FakeKeeper keeper({Hold()}, 1);
    std::atomic<std::int32_t> limit{1};
    const platform::Socket s = OpenConnection("127.0.0.1", keeper.port(), &limit);
    ASSERT_NE(s, platform::kNoSocket);
    EXPECT_EQ(limit.load(), 1) << "a connect in time leaves the limit";
    ASSERT_EQ(SendAll(s, "x", 1, &limit), 1);
    char b[4];
    const auto start = Clock::now();
    EXPECT_EQ(RecvAll(s, b, 4, &limit), -1);
    EXPECT_GE(SecondsSince(start), 0.95);
    EXPECT_LT(SecondsSince(start), 1.5);
    EXPECT_EQ(limit.load(), -1);
    CloseConnection(s);
}

TEST(Transport, RefusedConnectFailsPromptlyAndKeepsTheLimit) {
    const testnet::RefusingPort refusing;
    const std::uint16_t port = refusing.port();
    std::atomic<std::int32_t> limit{5};
    const auto start = Clock::now();
    EXPECT_EQ(OpenConnection("127.0.0.1", port, &limit), platform::kNoSocket);
    EXPECT_LT(SecondsSince(start), 2.0);
    EXPECT_EQ(limit.load(), 5);
    EXPECT_EQ(OpenConnection("127.0.0.1", port, nullptr), platform::kNoSocket);
}

TEST(Transport, ConnectThatNeverCompletesEndsAtTheLimit) {
    const testnet::UnansweredListener unanswered;
    const std::uint16_t port = unanswered.port();
    std::atomic<std::int32_t> limit{1};
    const auto start = Clock::now();
    EXPECT_EQ(OpenConnection("127.0.0.1", port, &limit), platform::kNoSocket);
    EXPECT_GE(SecondsSince(start), 0.95);
    EXPECT_LT(SecondsSince(start), 1.5);
    EXPECT_EQ(limit.load(), -1);
}

TEST(Transport, ResolutionFailureCreatesNoSocketAndKeepsTheLimit) {
    std::atomic<std::int32_t> limit{3};
    EXPECT_EQ(OpenConnection("255.255.255.255", 80, &limit), platform::kNoSocket);
    EXPECT_EQ(limit.load(), 3);
}

}  // namespace
