#include "transport/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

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
    Connection none;
    EXPECT_EQ(SendAll(&none, b, 0, nullptr), IoStatus::kOk);
}

TEST(Transport, PeerClosingPartWayThroughIsReportedWithTheBytesSoFar) {
    FakeKeeper keeper({Send("\x01\x02"), CloseOrderly()}, 1);
    Connection c;
    ASSERT_EQ(OpenConnection("127.0.0.1", keeper.port(), nullptr, &c), IoStatus::kOk);
    ASSERT_EQ(SendAll(&c, "x", 1, nullptr), IoStatus::kOk);
    char b[4];
    std::int32_t received = -1;
    EXPECT_EQ(RecvAll(c.socket, b, 4, nullptr, &received), IoStatus::kClosed);
    EXPECT_EQ(received, 2);
    platform::CloseSocket(c.socket);
}

// The transport reports a time-out and leaves the setting alone: turning the
// limit off is the exchange's decision. Each wait reads the setting anew.
TEST(Transport, ReceiveTimeOutIsReportedAndTheSettingLeftAlone) {
    FakeKeeper keeper({Hold()}, 1);
    std::atomic<std::int32_t> limit{1};
    Connection c;
    ASSERT_EQ(OpenConnection("127.0.0.1", keeper.port(), &limit, &c), IoStatus::kOk);
    ASSERT_EQ(SendAll(&c, "x", 1, &limit), IoStatus::kOk);
    char b[4];
    const auto start = Clock::now();
    EXPECT_EQ(RecvAll(c.socket, b, 4, &limit), IoStatus::kTimedOut);
    EXPECT_GE(SecondsSince(start), 0.95);
    EXPECT_LT(SecondsSince(start), 1.5);
    EXPECT_EQ(limit.load(), 1);
    platform::CloseSocket(c.socket);
}

TEST(Transport, ConnectThatNeverCompletesIsReportedAsTimedOut) {
    const testnet::UnansweredListener unanswered;
    std::atomic<std::int32_t> limit{1};
    Connection c;
    const auto start = Clock::now();
    IoStatus status = OpenConnection("127.0.0.1", unanswered.port(), &limit, &c);
    if (status == IoStatus::kOk) {
        // Left to the first send, which waits for it.
        ASSERT_TRUE(c.connecting);
        status = SendAll(&c, "x", 1, &limit);
        EXPECT_TRUE(c.connecting) << "a connect that never completed was taken as made";
        platform::CloseSocket(c.socket);
    }
    EXPECT_EQ(status, IoStatus::kTimedOut);
    EXPECT_GE(SecondsSince(start), 0.95);
    EXPECT_LT(SecondsSince(start), 1.5);
    EXPECT_EQ(limit.load(), 1);
}

// A wait that starts after the setting was turned off (another thread's
// time-out) has no limit: a reply later than the old limit still arrives.
TEST(Transport, AWaitReadsTheSettingAsItStandsThen) {
    FakeKeeper keeper({Pause(1500), Send("\x07")}, 1);
    std::atomic<std::int32_t> limit{1};
    Connection c;
    ASSERT_EQ(OpenConnection("127.0.0.1", keeper.port(), &limit, &c), IoStatus::kOk);
    ASSERT_EQ(SendAll(&c, "x", 1, &limit), IoStatus::kOk);
    limit.store(-1);
    char b[1];
    EXPECT_EQ(RecvAll(c.socket, b, 1, &limit), IoStatus::kOk);
    EXPECT_EQ(b[0], '\x07');
    platform::CloseSocket(c.socket);
}

// With a limit a connect may be left in progress for the first send to
// finish. A refusal found by that send is no connection; a reset after the
// keeper accepted is a connection made and then lost.
TEST(Transport, ARefusalFoundBySendingIsNoConnection) {
    const testnet::RefusingPort refusing;
    std::atomic<std::int32_t> limit{5};
    Connection c;
    const IoStatus opened = OpenConnection("127.0.0.1", refusing.port(), &limit, &c);
    if (opened != IoStatus::kOk) {
        EXPECT_EQ(opened, IoStatus::kFailed);  // the connect was finished before returning
        return;
    }
    EXPECT_EQ(SendAll(&c, "x", 1, &limit), IoStatus::kFailed);
    EXPECT_TRUE(c.connecting) << "a refused connect was taken as made";
    platform::CloseSocket(c.socket);
}

TEST(Transport, AResetAfterAcceptFoundBySendingIsASendFailure) {
    if (!testnet::ResetReachesPeer()) {
        GTEST_SKIP() << "a close with linger 0 reaches the peer as an orderly close here";
    }
    std::uint16_t port = 0;
    const testnet::Handle listener = testnet::BindLoopback(1, &port);
    std::atomic<std::int32_t> limit{5};
    Connection c;
    ASSERT_EQ(OpenConnection("127.0.0.1", port, &limit, &c), IoStatus::kOk);
    ASSERT_TRUE(testnet::WaitReadable(listener, 2000));
    testnet::CloseWithReset(testnet::Accept(listener));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reset has arrived
    EXPECT_EQ(SendAll(&c, "x", 1, &limit), IoStatus::kFailed);
    EXPECT_FALSE(c.connecting) << "a connection made and reset was taken as never made";
    platform::CloseSocket(c.socket);
    testnet::Close(listener);
}

TEST(Transport, ResolutionFailureCreatesNoSocket) {
    std::atomic<std::int32_t> limit{3};
    Connection c;
    EXPECT_EQ(OpenConnection("255.255.255.255", 80, &limit, &c), IoStatus::kFailed);
    EXPECT_EQ(c.socket, platform::kNoSocket);
}

}  // namespace
