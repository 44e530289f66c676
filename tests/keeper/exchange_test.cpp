// The three keeper operations against a scripted fake keeper: what goes on
// the wire, what comes back as result, log lines and id, for each way a
// keeper can answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "fake_keeper.h"
#include "library_call.h"
#include "protocol_test_util.h"
#include "quorvane.h"
#include "shell/settings.h"
#include "stdout_capture.h"
#include "test_socket.h"

namespace {

using namespace qtest;

// The registration and removal payload; the static_assert stops the build if its length no longer
// matches kRecordSize, so the wire comparison can never fail just because the text was edited.
const std::string kRecord = "endpoint-record-24-bytes";  // 24 bytes
static_assert(sizeof("endpoint-record-24-bytes") - 1 == kRecordSize, "");

// The exact bytes the fake keeper must have received: a look-up frames Query(), the other two
// operations frame kRecord.
std::string RequestOnWire(Op op) { return RequestFrame(op, op == Op::kLookup ? Query() : kRecord); }

// idOut is filled with 0x5A before every call, so finding these bytes afterwards shows the library
// wrote nothing into it.
const std::string kUntouched(kIdSize, '\x5A');

struct Outcome {
    int result;
    std::string log;
    std::string id;  // idOut after a lookup
};

// The capture is created before the call and read after it, so the log holds exactly what this one
// call printed; the id string serves as the idOut buffer for every operation, but its contents are
// compared only for look-ups.
Outcome RunOperation(Op op) {
    std::string id = kUntouched;
    const std::string query = Query();
    StdoutCapture out;
    const int result = CallOperation(op, op == Op::kLookup ? query.data() : kRecord.data(), &id[0]);
    return Outcome{result, out.Text(), id};
}

// One scripted keeper answer and what the library must make of it; id defaults to kUntouched, so
// cases whose idOut must stay unwritten need not say so.
struct ReplyCase {
    const char* name;
    Op op;
    KeeperScript script;
    int result;
    std::string log;
    std::string id = kUntouched;  // idOut expected after a lookup
};

class ReplyTest : public ::testing::TestWithParam<ReplyCase> {};

// Every case: the exact request on the wire, then the result, the log lines
// and (for lookups) idOut; no case may leave a time-out mark.
TEST_P(ReplyTest, SendsTheRequestAndHandlesTheReply) {
    const ReplyCase& c = GetParam();
    FakeKeeper keeper(c.script, RequestSize(c.op));
    // A limit of 5 seconds is set, and it must still read 5 afterwards, because a time-out would
    // have replaced it with -1, as the time-out tests below show.
    ASSERT_EQ(SetMCUKeeper("127.0.0.1", keeper.port(), 5), 0);
    const Outcome got = RunOperation(c.op);
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.log, c.log);
    if (c.op == Op::kLookup) {
        EXPECT_EQ(got.id, c.id);
    }
    EXPECT_EQ(quorvane::g_keeperSettings.timeLimit.load(), 5);
    const std::vector<std::string> requests = keeper.Requests();
    // Exactly one request per call: the library neither retries nor sends a second frame, whatever
    // the reply was.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], RequestOnWire(c.op));
}

// 6 + 18 = 24 bytes. The expected log shows only "mcu-7", so the zero that ends the text lies
// within the first six bytes; the non-zero bytes after it prove idOut receives all 24 bytes while
// the line stops at the zero.
const std::string kIdBytes =
    Id("mcu-7").substr(0, 6) + std::string("\x01\x02garbage-after-zero", 18);

// For registration and removal the result is 0 whether the keeper acknowledges or refuses; only a
// look-up returns the refusal code. Codes are printed as unsigned (200 and 255, not negative).
// RegReplyInPiecesWithPauses splits one five-byte frame over three sends with pauses, so the
// library must keep reading until the header and payload are complete.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTest,
    ::testing::Values(
        // Registration
        ReplyCase{
            "RegAck", Op::kRegister, {Send(Frame(kAckReg, ""))}, 0, "<- ACK_REG_MCU_ENDPOINT\n"},
        ReplyCase{"RegAckWithPayload",
                  Op::kRegister,
                  {Send(Frame(kAckReg, "ignored"))},
                  0,
                  "<- ACK_REG_MCU_ENDPOINT\n"},
        ReplyCase{"RegNak7",
                  Op::kRegister,
                  {Send(Frame(kNakReg, "\x07"))},
                  0,
                  "<- NAK_REG_MCU_ENDPOINT (7)\n"},
        ReplyCase{"RegNak200IsUnsigned",
                  Op::kRegister,
                  {Send(Frame(kNakReg, "\xC8"))},
                  0,
                  "<- NAK_REG_MCU_ENDPOINT (200)\n"},
        // A 0-length refusal leaves the record's first byte ('e') as the code.
        ReplyCase{"RegNakEmptyShowsOwnRecordByte",
                  Op::kRegister,
                  {Send(Frame(kNakReg, ""))},
                  0,
                  "<- NAK_REG_MCU_ENDPOINT (101)\n"},
        ReplyCase{"RegUnknownType", Op::kRegister, {Send(Frame(99, "\x01"))}, 0, ""},
        ReplyCase{"RegReplyInPiecesWithPauses",
                  Op::kRegister,
                  {Send(std::string("\x01", 1)), Pause(100), Send(std::string("\x00\x16", 2)),
                   Pause(100), Send(std::string("\x00\x09", 2))},
                  0,
                  "<- NAK_REG_MCU_ENDPOINT (9)\n"},
        // Oversized replies are read whole, the excess dropped, and handled by type.
        ReplyCase{"RegOversizedAck",
                  Op::kRegister,
                  {Send(Frame(kAckReg, std::string(65535, '\x11')))},
                  0,
                  "<- ACK_REG_MCU_ENDPOINT\n"},
        ReplyCase{"RegOversizedNak",
                  Op::kRegister,
                  {Send(Frame(kNakReg, "\x04" + std::string(1500, '\x22')))},
                  0,
                  "<- NAK_REG_MCU_ENDPOINT (4)\n"},
        // Unregistration
        ReplyCase{"UnregAck",
                  Op::kUnregister,
                  {Send(Frame(kAckUnreg, ""))},
                  0,
                  "<- ACK_UNREG_MCU_ENDPOINT\n"},
        ReplyCase{"UnregNak3",
                  Op::kUnregister,
                  {Send(Frame(kNakUnreg, "\x03"))},
                  0,
                  "<- NAK_REG_MCU_ENDPOINT: Code (3)\n"},
        ReplyCase{"UnregNak255",
                  Op::kUnregister,
                  {Send(Frame(kNakUnreg, "\xFF"))},
                  0,
                  "<- NAK_REG_MCU_ENDPOINT: Code (255)\n"},
        ReplyCase{
            "UnregRegistrationAckIsNotItsOwn", Op::kUnregister, {Send(Frame(kAckReg, ""))}, 0, ""},
        // Lookup: idOut holds all 24 bytes; the line shows the text to the first zero.
        ReplyCase{"GetAck",
                  Op::kLookup,
                  {Send(Frame(kAckGet, kIdBytes))},
                  0,
                  "<- ACK_GET_MCU_ENDPOINT:  (ID mcu-7)\n",
                  kIdBytes},
        ReplyCase{"GetAckIdWithoutZero",
                  Op::kLookup,
                  {Send(Frame(kAckGet, "ID-WITHOUT-ANY-ZERO-BYTE"))},
                  0,
                  "<- ACK_GET_MCU_ENDPOINT:  (ID ID-WITHOUT-ANY-ZERO-BYTE)\n",
                  "ID-WITHOUT-ANY-ZERO-BYTE"},
        // A 0-length acknowledgement leaves the query's own first 24 bytes.
        ReplyCase{"GetAckEmpty",
                  Op::kLookup,
                  {Send(Frame(kAckGet, ""))},
                  0,
                  "<- ACK_GET_MCU_ENDPOINT:  (ID ABCDEFGHIJKLMNOPQRSTUVWX)\n",
                  "ABCDEFGHIJKLMNOPQRSTUVWX"},
        ReplyCase{"GetAckLongerThanId",
                  Op::kLookup,
                  {Send(Frame(kAckGet, Id("x") + "tail"))},
                  0,
                  "<- ACK_GET_MCU_ENDPOINT:  (ID x)\n",
                  Id("x")},
        ReplyCase{"GetNak9",
                  Op::kLookup,
                  {Send(Frame(kNakGet, "\x09"))},
                  9,
                  "<- NAK_GET_MCU_ENDPOINT: Code (9)\n"},
        ReplyCase{"GetNak3",
                  Op::kLookup,
                  {Send(Frame(kNakGet, "\x03"))},
                  3,
                  "<- NAK_GET_MCU_ENDPOINT: Code (3)\n"},
        ReplyCase{"GetNak200",
                  Op::kLookup,
                  {Send(Frame(kNakGet, "\xC8"))},
                  200,
                  "<- NAK_GET_MCU_ENDPOINT: Code (200)\n"},
        // No usable answer: 1, not 0 (which would claim an id), idOut untouched.
        ReplyCase{"GetUnknownType", Op::kLookup, {Send(Frame(99, Id("nope")))}, 1, ""}),
    [](const ::testing::TestParamInfo<ReplyCase>& p) { return p.param.name; });

// The first call's result is not checked, only its line, which shows an empty host and port 0.
// SetMCUKeeper accepts a negative limit, and the failure line echoes the stored limit (-3)
// unchanged.
TEST(KeeperExchange, UnconfiguredOrUnresolvableKeeperIsAConnectFailure) {
    quorvane::g_keeperSettings.host[0] = '\0';
    quorvane::g_keeperSettings.port = 0;
    quorvane::g_keeperSettings.timeLimit.store(0);
    EXPECT_EQ(RunOperation(Op::kRegister).log, "can't connect to mcuKeeper (:0:0)\n");
    ASSERT_EQ(SetMCUKeeper("255.255.255.255", 65535, -3), 0);
    const Outcome got = RunOperation(Op::kRegister);
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.log, "can't connect to mcuKeeper (255.255.255.255:65535:-3)\n");
}

// The window of 0.95 to 1.5 seconds shows the connect wait is bounded by the one-second limit. A
// look-up whose connect fails returns 0 here, and the line already shows -1 because the limit is
// replaced before the line is printed.
TEST(KeeperExchange, ConnectTimeOutEndsNearTheLimitAndStoresMinusOne) {
    const testnet::UnansweredListener unanswered;
    const std::uint16_t port = unanswered.port();
    ASSERT_EQ(SetMCUKeeper("127.0.0.1", port, 1), 0);
    const auto start = std::chrono::steady_clock::now();
    const Outcome got = RunOperation(Op::kLookup);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 1.5);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.log, "can't connect to mcuKeeper (127.0.0.1:" + std::to_string(port) + ":-1)\n");
    EXPECT_EQ(got.id, kUntouched);
    EXPECT_EQ(quorvane::g_keeperSettings.timeLimit.load(), -1);
}

// A reply that never comes: 1 after the limit, -1 stored, idOut untouched;
// the next exchange runs without a limit and waits out a slow keeper.
TEST(KeeperExchange, ReplyTimeOutFailsAndLaterExchangesRunWithoutLimit) {
    // The scripts are used one per connection, in order: the first connection is never answered,
    // the second gets its acknowledgement after 1500 ms.
    FakeKeeper keeper(
        std::vector<KeeperScript>{{Hold()}, {Pause(1500), Send(Frame(kAckGet, Id("late")))}},
        RequestSize(Op::kLookup));
    ASSERT_EQ(SetMCUKeeper("127.0.0.1", keeper.port(), 1), 0);
    const auto start = std::chrono::steady_clock::now();
    Outcome got = RunOperation(Op::kLookup);
    // Ending well under 1500 ms shows the first call was ended by the one-second limit, not by the
    // keeper.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.log, "");
    EXPECT_EQ(got.id, kUntouched);
    EXPECT_EQ(quorvane::g_keeperSettings.timeLimit.load(), -1);

    // This call waits out the 1500 ms pause even though the limit was one second, because -1 now
    // means no limit; the -1 stays stored.
    got = RunOperation(Op::kLookup);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.log, "<- ACK_GET_MCU_ENDPOINT:  (ID late)\n");
    EXPECT_EQ(got.id, Id("late"));
    EXPECT_EQ(quorvane::g_keeperSettings.timeLimit.load(), -1);
}

// A limit of 0 means no limit: the 300 ms pause is waited out, and because nothing timed out, 0 is
// still stored afterwards.
TEST(KeeperExchange, WithoutLimitAPausedReplyIsWaitedFor) {
    FakeKeeper keeper({Pause(300), Send(Frame(kAckReg, ""))}, RequestSize(Op::kRegister));
    ASSERT_EQ(SetMCUKeeper("127.0.0.1", keeper.port(), 0), 0);
    const Outcome got = RunOperation(Op::kRegister);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.log, "<- ACK_REG_MCU_ENDPOINT\n");
    EXPECT_EQ(quorvane::g_keeperSettings.timeLimit.load(), 0);
}

}  // namespace
