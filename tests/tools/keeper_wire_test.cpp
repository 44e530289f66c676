// The keeper's wire, over real loopback TCP with raw sockets: every
// operation answered, malformed frames refused with code 1 or closed
// without a reply, and what follows a refused length (drained until the
// client closes, a stream cut off at what the frame could still carry).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "keeper_test_util.h"

namespace {

using keepertest::Bytes;
using keepertest::Exchange;
using keepertest::Exchanged;
using keepertest::StreamUntilClosed;
using testutil::KeeperProcess;
using testutil::RawClient;

class KeeperWire : public keepertest::KeeperTest {};

TEST_F(KeeperWire, AnswersEveryOperation) {
    StartKeeper({"--memory", "--log-requests"});
    EXPECT_EQ(keeper_.first_line(),
              "mcukeeper listening on 127.0.0.1:" + std::to_string(keeper_.port()));
    using namespace qtest::bytes;
    ExpectReply(Reg("node-a"), kAckReg, {});
    ExpectReply(Reg("node-a"), kNakReg, {2});
    ExpectReply(Get("node"), kAckGet, Field("node-a", 24));
    ExpectReply(Unreg("node-a"), kAckUnreg, {});
    ExpectReply(Unreg("node-a"), kNakUnreg, {3});
    ExpectReply(Get(""), kNakGet, {4});
    EXPECT_EQ(keeper_.Stop(), 0);
    const std::string log = Log();
    EXPECT_NE(log.find("reg \"node-a\": ACK"), std::string::npos) << log;
    EXPECT_NE(log.find("get \"node\": ACK node-a"), std::string::npos) << log;
    EXPECT_NE(log.find("unreg \"node-a\": NAK 3 (not registered)"), std::string::npos) << log;
    EXPECT_NE(log.find("stopping on signal 15"), std::string::npos) << log;
}

TEST_F(KeeperWire, MalformedFramesGetMalformedOrNothing) {
    StartKeeper({"--memory"});
    using namespace qtest::bytes;
    struct Case {
        const char* name;
        Bytes request;
        bool replied;
        std::uint16_t nak_type;
    };
    Bytes huge_with_data = Frame(kReg, Bytes(3000, 'a'), 65535);
    Bytes too_long = Frame(kGet, Bytes(200, 'a'));
    Bytes trailing = Reg("x");
    trailing.insert(trailing.end(), 500, 0xEE);
    const std::vector<Case> cases = {
        {"register, length 0", Frame(kReg, {}), true, kNakReg},
        {"register, length 23", Frame(kReg, Bytes(23, 'a')), true, kNakReg},
        {"unregister, length 161", Frame(kUnreg, Field("a", 161)), true, kNakUnreg},
        {"look-up, length 24", Frame(kGet, Field("a", 24)), true, kNakGet},
        {"look-up, 200 bytes", too_long, true, kNakGet},
        {"length 65535, header only", Frame(kGet, {}, 65535), true, kNakGet},
        {"length 65535, 3000 bytes sent", huge_with_data, true, kNakReg},
        {"bad id text", Frame(kReg, Field("a b", 24)), true, kNakReg},
        {"unknown type 99", Frame(99, Bytes(24, 0)), false, 0},
        {"unknown type 65535, length 65535", Frame(65535, {}, 65535), false, 0},
        {"a reply type sent as request", Frame(kAckReg, {}), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Exchange e = Exchanged(keeper_.port(), c.request);
        ASSERT_TRUE(e.connected);
        EXPECT_TRUE(e.closed);
        if (c.replied) {
            const auto reply = qtest::bytes::Parse(e.reply);
            ASSERT_TRUE(reply.ok);
            EXPECT_EQ(reply.type, c.nak_type);
            EXPECT_EQ(reply.payload, Bytes{1});
        } else {
            EXPECT_TRUE(e.reply.empty());
            EXPECT_TRUE(e.reset) << "closed without a reply in an orderly way";
        }
    }
    // Extra bytes after a good frame are ignored; the frame is answered.
    ExpectReply(trailing, kAckReg, {});
    ExpectReply(Get(""), kAckGet, Field("x", 24));
    EXPECT_EQ(keeper_.Stop(), 0);
}

// After refusing a length, the keeper reads on and drops what the client
// still sends, instead of closing under it: a close with unread data would
// reset the connection, and a reset can destroy a reply still in flight.
TEST_F(KeeperWire, RefusedLengthIsDrainedUntilTheClientCloses) {
    StartKeeper({"--memory"});
    RawClient client(keeper_.port());
    ASSERT_TRUE(client.Send(qtest::bytes::Frame(qtest::bytes::kGet, {}, 65535)));
    bool closed = false;
    const auto reply = qtest::bytes::Parse(client.ReadAll(3000, closed));
    EXPECT_TRUE(closed) << "no end of stream after the refusal";
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.type, qtest::bytes::kNakGet);
    EXPECT_EQ(reply.payload, Bytes{1});
    // The declared payload still arrives, in pieces; the keeper takes it all.
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(client.Send(Bytes(4000, 'p'))) << "piece " << i << " was reset";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(keeper_.Stop(), 0);
}

// After a refused length (or bytes past a complete frame), the keeper drops
// at most what the frame could still carry and closes then, long before the
// deadline, instead of reading a stream until the deadline.
TEST_F(KeeperWire, AStreamAfterARefusedFrameIsClosedPromptly) {
    KeeperProcess keeper;
    testutil::TempDir dir;
    ASSERT_TRUE(keeper.Start({"--memory", "--deadline-ms", "20000"}, dir.path() + "/keeper.log"))
        << keeper.error();
    Bytes after_complete = qtest::bytes::Reg("streamer");
    after_complete.push_back('x');
    const struct {
        const char* name;
        Bytes first;
        std::size_t most;  // bytes the keeper may take after `first`
    } cases[] = {
        {"length 0", qtest::bytes::Frame(qtest::bytes::kGet, {}, 0), 0},
        {"length 10", qtest::bytes::Frame(qtest::bytes::kReg, {}, 10), 10},
        {"length 65535", qtest::bytes::Frame(qtest::bytes::kGet, {}, 65535), 65535},
        {"bytes past a complete frame", after_complete, 4 + 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t streamed = 0;
        const long long closed_after = StreamUntilClosed(keeper.port(), c.first, 5000, streamed);
        EXPECT_GE(closed_after, 0) << "still open after 5 s, " << streamed << " bytes taken";
        EXPECT_LT(closed_after, 2000);
        // What went out before the reset was noticed includes the socket
        // buffers on both sides; far less than 5 s of streaming.
        EXPECT_LT(streamed, c.most + 8u * 1024 * 1024);
    }
    EXPECT_EQ(keeper.Stop(), 0);
}

// A refused length with nothing behind it (a known type announcing 0 bytes,
// and a client that keeps its end open): nothing is left to drain, so the
// keeper closes as soon as the refusal is out, not at the deadline.
TEST_F(KeeperWire, RefusedEmptyFrameIsClosedOnceAnswered) {
    StartKeeper({"--memory", "--deadline-ms", "1000"});
    RawClient client(keeper_.port());
    ASSERT_TRUE(client.Send({0x00, 0x00, 0x14, 0x00}));
    bool closed = false;
    const auto reply = qtest::bytes::Parse(client.ReadAll(3000, closed));
    EXPECT_TRUE(closed);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.type, qtest::bytes::kNakReg);
    EXPECT_EQ(reply.payload, Bytes{1});
    // Held open past the deadline: a keeper still holding its end would
    // close it there and count it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(keeper_.Stop(), 0);
    const std::string log = Log();
    EXPECT_EQ(log.find("deadline passed"), std::string::npos) << log;
    EXPECT_NE(log.find(" deadline-closed=0 "), std::string::npos) << log;
    EXPECT_NE(log.find(" connections=1 "), std::string::npos) << log;
}

}  // namespace
