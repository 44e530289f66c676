#include "transport/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "fake_keeper.h"
#include "test_socket.h"

namespace {

using namespace quorvane;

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
    std::int32_t received = -1;
    EXPECT_EQ(RecvAll(platform::kNoSocket, b, 0, nullptr, &received), IoStatus::kOk);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(RecvAll(platform::kNoSocket, b, -4, nullptr), IoStatus::kOk);
    EXPECT_EQ(SendAll(platform::kNoSocket, b, 0, nullptr), IoStatus::kOk);
}

TEST(Transport, PeerClosingPartWayThroughIsReportedWithTheBytesSoFar) {
    FakeKeeper keeper({Send("\x01\x02"), CloseOrderly()}, 1);
    platform::Socket s = platform::kNoSocket;
    ASSERT_EQ(OpenConnection("127.0.0.1", keeper.port(), nullptr, &s), IoStatus::kOk);
    ASSERT_EQ(SendAll(s, "x", 1, nullptr), IoStatus::kOk);
    char b[4];
    std::int32_t received = -1;
    EXPECT_EQ(RecvAll(s, b, 4, nullptr, &received), IoStatus::kClosed);
    EXPECT_EQ(received, 2);
    platform::CloseSocket(s);
}

// The transport reports a time-out and leaves the setting alone: turning the
// limit off is the exchange's decision. Each wait reads the setting anew.
TEST(Transport, ReceiveTimeOutIsReportedAndTheSettingLeftAlone) {
    FakeKeeper keeper({Hold()}, 1);
    std::atomic<std::int32_t> limit{1};
    platform::Socket s = platform::kNoSocket;
    ASSERT_EQ(OpenConnection("127.0.0.1", keeper.port(), &limit, &s), IoStatus::kOk);
    ASSERT_EQ(SendAll(s, "x", 1, &limit), IoStatus::kOk);
    char b[4];
    const auto start = Clock::now();
    EXPECT_EQ(RecvAll(s, b, 4, &limit), IoStatus::kTimedOut);
    EXPECT_GE(SecondsSince(start), 0.95);
    EXPECT_LT(SecondsSince(start), 1.5);
    EXPECT_EQ(limit.load(), 1);
    platform::CloseSocket(s);
}

TEST(Transport, ConnectThatNeverCompletesIsReportedAsTimedOut) {
    const testnet::UnansweredListener unanswered;
    std::atomic<std::int32_t> limit{1};
    platform::Socket s = platform::kNoSocket;
    const auto start = Clock::now();
    EXPECT_EQ(OpenConnection("127.0.0.1", unanswered.port(), &limit, &s), IoStatus::kTimedOut);
    EXPECT_GE(SecondsSince(start), 0.95);
    EXPECT_LT(SecondsSince(start), 1.5);
    EXPECT_EQ(s, platform::kNoSocket);
    EXPECT_EQ(limit.load(), 1);
}

// A wait that starts after the setting was turned off (another thread's
// time-out) has no limit: a reply later than the old limit still arrives.
TEST(Transport, AWaitReadsTheSettingAsItStandsThen) {
    FakeKeeper keeper({Pause(1500), Send("\x07")}, 1);
    std::atomic<std::int32_t> limit{1};
    platform::Socket s = platform::kNoSocket;
    ASSERT_EQ(OpenConnection("127.0.0.1", keeper.port(), &limit, &s), IoStatus::kOk);
    ASSERT_EQ(SendAll(s, "x", 1, &limit), IoStatus::kOk);
    limit.store(-1);
    char b[1];
    EXPECT_EQ(RecvAll(s, b, 1, &limit), IoStatus::kOk);
    EXPECT_EQ(b[0], '\x07');
    platform::CloseSocket(s);
}

TEST(Transport, ResolutionFailureCreatesNoSocket) {
    std::atomic<std::int32_t> limit{3};
    platform::Socket s = platform::kNoSocket;
    EXPECT_EQ(OpenConnection("255.255.255.255", 80, &limit, &s), IoStatus::kFailed);
    EXPECT_EQ(s, platform::kNoSocket);
}

}  // namespace
