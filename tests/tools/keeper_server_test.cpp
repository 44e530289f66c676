// The built mcukeeper over real loopback TCP, driven with raw sockets: what
// any client, well-behaved or not, sees.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "frames.h"
#include "process_util.h"

namespace {

using frames::Bytes;
using testutil::KeeperProcess;
using testutil::RawClient;
using Clock = std::chrono::steady_clock;
using testutil::MsSince;

// Sends one request on a fresh connection; returns the whole reply and
// whether the keeper closed the connection afterwards.
struct Exchange {
    bool connected = false;
    bool closed = false;
    Bytes reply;
};

Exchange Ask(std::uint16_t port, const Bytes& request, int timeout_ms = 3000) {
    Exchange e;
    RawClient client(port);
    e.connected = client.connected() && client.Send(request);
    if (e.connected) e.reply = client.ReadAll(timeout_ms, e.closed);
    return e;
}

class KeeperServer : public ::testing::Test {
  protected:
    void StartKeeper(std::vector<std::string> args) {
        ASSERT_TRUE(keeper_.Start(args, log_path())) << keeper_.error();
    }
    std::string log_path() const { return dir_.path() + "/keeper.log"; }
    std::string Log() const { return testutil::ReadFile(log_path()); }

    // One request answered by one whole frame of the given type and payload.
    void ExpectReply(const Bytes& request, std::uint16_t type, const Bytes& payload) {
        const Exchange e = Ask(keeper_.port(), request);
        ASSERT_TRUE(e.connected);
        EXPECT_TRUE(e.closed) << "keeper kept the connection open";
        const auto reply = frames::Parse(e.reply);
        ASSERT_TRUE(reply.ok) << "reply of " << e.reply.size() << " bytes";
        EXPECT_EQ(reply.type, type);
        EXPECT_EQ(reply.payload, payload);
    }

    testutil::TempDir dir_;
    KeeperProcess keeper_;
};

TEST_F(KeeperServer, AnswersEveryOperation) {
    StartKeeper({"--memory"});
    EXPECT_EQ(keeper_.first_line(),
              "mcukeeper listening on 127.0.0.1:" + std::to_string(keeper_.port()));
    using namespace frames;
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

TEST_F(KeeperServer, MalformedFramesGetMalformedOrNothing) {
    StartKeeper({"--memory"});
    using namespace frames;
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
        const Exchange e = Ask(keeper_.port(), c.request);
        ASSERT_TRUE(e.connected);
        EXPECT_TRUE(e.closed);
        if (c.replied) {
            const auto reply = frames::Parse(e.reply);
            ASSERT_TRUE(reply.ok);
            EXPECT_EQ(reply.type, c.nak_type);
            EXPECT_EQ(reply.payload, Bytes{1});
        } else {
            EXPECT_TRUE(e.reply.empty());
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
TEST_F(KeeperServer, RefusedLengthIsDrainedUntilTheClientCloses) {
    StartKeeper({"--memory"});
    RawClient client(keeper_.port());
    ASSERT_TRUE(client.Send(frames::Frame(frames::kGet, {}, 65535)));
    bool closed = false;
    const auto reply = frames::Parse(client.ReadAll(3000, closed));
    EXPECT_TRUE(closed) << "no end of stream after the refusal";
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.type, frames::kNakGet);
    EXPECT_EQ(reply.payload, Bytes{1});
    // The declared payload still arrives, in pieces; the keeper takes it all.
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(client.Send(Bytes(4000, 'p'))) << "piece " << i << " was reset";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(keeper_.Stop(), 0);
}

// A refused length with nothing behind it (a known type announcing 0 bytes,
// and a client that keeps its end open): nothing is left to drain, so the
// keeper closes as soon as the refusal is out, not at the deadline.
TEST_F(KeeperServer, RefusedEmptyFrameIsClosedOnceAnswered) {
    StartKeeper({"--memory", "--deadline-ms", "1000"});
    RawClient client(keeper_.port());
    ASSERT_TRUE(client.Send({0x00, 0x00, 0x14, 0x00}));
    bool closed = false;
    const auto reply = frames::Parse(client.ReadAll(3000, closed));
    EXPECT_TRUE(closed);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.type, frames::kNakReg);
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

TEST_F(KeeperServer, IdleClientIsClosedAtDeadlineWhileOthersAreServed) {
    StartKeeper({"--memory", "--deadline-ms", "400"});
    const auto start = Clock::now();
    RawClient idle(keeper_.port());
    RawClient half_header(keeper_.port());
    ASSERT_TRUE(idle.connected() && half_header.connected());
    ASSERT_TRUE(half_header.Send({24, 0}));

    // Meanwhile others are answered at once.
    for (int i = 0; i < 20; ++i) {
        ExpectReply(frames::Reg("n" + std::to_string(i)), frames::kAckReg, {});
    }
    EXPECT_LT(MsSince(start), 350) << "answers waited for the idle clients";

    bool closed = false;
    for (RawClient* client : {&idle, &half_header}) {
        const Bytes got = client->ReadAll(3000, closed);
        EXPECT_TRUE(closed);
        EXPECT_TRUE(got.empty());
    }
    const long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, 350);
    EXPECT_LT(elapsed, 2000);
    EXPECT_NE(Log().find("deadline passed while reading (2 bytes read)"), std::string::npos)
        << Log();
    EXPECT_EQ(keeper_.Stop(), 0);
}

// Clients that reset the connection at every point of the exchange, many
// times over: the keeper lives on and keeps answering.
TEST_F(KeeperServer, SurvivesClientsThatReset) {
    StartKeeper({"--memory"});
    for (int i = 0; i < 200; ++i) {
        RawClient client(keeper_.port());
        ASSERT_TRUE(client.connected());
        switch (i % 4) {
            case 0:  // reset before sending anything
                break;
            case 1: {  // reset in the middle of the frame
                const Bytes frame = frames::Reg("r");
                client.Send(Bytes(frame.begin(), frame.begin() + 10));
                break;
            }
            case 2:  // reset right after the request, before the reply is read
                client.Send(frames::Reg("r" + std::to_string(i)));
                break;
            case 3:  // a bad length, reset while the keeper drains
                client.Send(frames::Frame(frames::kGet, Bytes(100, 'a'), 65535));
                break;
        }
        client.Abort();
    }
    ExpectReply(frames::Reg("after"), frames::kAckReg, {});
    EXPECT_EQ(kill(keeper_.pid(), 0), 0);
    EXPECT_EQ(keeper_.Stop(), 0);
}

TEST_F(KeeperServer, ManyRawClientsAtOnce) {
    StartKeeper({"--memory", "--quiet"});
    constexpr int kThreads = 50;
    std::atomic<int> acked{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const auto e = Ask(keeper_.port(),
                                   frames::Reg("t" + std::to_string(t) + "-" + std::to_string(i)));
                const auto reply = frames::Parse(e.reply);
                if (reply.ok && reply.type == frames::kAckReg) ++acked;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(acked.load(), kThreads * 20);
    EXPECT_EQ(keeper_.Stop(), 0);
}

TEST_F(KeeperServer, RegistrationsSurviveARestart) {
    const std::string db = dir_.path() + "/store.db";
    using namespace frames;
    StartKeeper({"--db", db});
    ExpectReply(Reg("kept-1"), kAckReg, {});
    ExpectReply(Reg("kept-2"), kAckReg, {});
    ExpectReply(Reg("dropped"), kAckReg, {});
    ExpectReply(Unreg("dropped"), kAckUnreg, {});
    // A hard kill: what was acknowledged is on disk already.
    kill(keeper_.pid(), SIGKILL);
    EXPECT_EQ(keeper_.Wait(5000), -1);

    KeeperProcess again;
    ASSERT_TRUE(again.Start({"--db", db}, log_path())) << again.error();
    const std::uint16_t port = again.port();
    auto ask = [&](const Bytes& request) { return frames::Parse(Ask(port, request).reply); };
    EXPECT_EQ(ask(Reg("kept-1")).payload, Bytes{2});
    EXPECT_EQ(ask(Unreg("dropped")).payload, Bytes{3});
    EXPECT_EQ(frames::IdText(ask(Get("kept")).payload), "kept-1");
    EXPECT_EQ(frames::IdText(ask(Get("kept")).payload), "kept-2");
    EXPECT_NE(Log().find("2 registrations in " + db), std::string::npos) << Log();

    // A second keeper on the same store refuses to start.
    KeeperProcess rival;
    EXPECT_FALSE(rival.Start({"--db", db}, dir_.path() + "/rival.log"));
    EXPECT_EQ(rival.Wait(5000), 1);
    EXPECT_NE(testutil::ReadFile(dir_.path() + "/rival.log").find("locked"), std::string::npos);
    EXPECT_EQ(again.Stop(), 0);
}

TEST_F(KeeperServer, PortFileHoldsTheChosenPort) {
    const std::string port_file = dir_.path() + "/port";
    StartKeeper({"--memory", "--port-file", port_file});
    EXPECT_EQ(testutil::ReadFile(port_file), std::to_string(keeper_.port()) + "\n");
    EXPECT_EQ(keeper_.Stop(), 0);
}

// Links planted where the port file goes, each pointing at a file of someone
// else's: at the temporary name the keeper used to write (the port file's
// name, ".tmp." and the keeper's process id: the launcher's shell keeps its
// id when it runs the keeper) and at the port file's own name. The keeper
// writes neither target; the port file ends up a plain file of its own.
TEST_F(KeeperServer, PortFileFollowsNoPlantedLink) {
    const struct {
        const char* name;
        const char* link;  // appended to the port file's path
    } cases[] = {{"link at the temporary name", ".tmp.$$"}, {"link at the port file", ""}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string port_file = dir_.path() + "/port" + std::to_string(++round);
        const std::string target = dir_.path() + "/precious" + std::to_string(round);
        {
            std::FILE* f = std::fopen(target.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs("precious\n", f);
            std::fclose(f);
        }
        KeeperProcess keeper;
        keeper.set_launcher(
            {"/bin/sh", "-c",
             "ln -s '" + target + "' \"" + port_file + c.link + "\" && exec \"$0\" \"$@\""});
        ASSERT_TRUE(keeper.Start({"--memory", "--port-file", port_file}, dir_.path() + "/link.log"))
            << keeper.error();
        EXPECT_EQ(testutil::ReadFile(target), "precious\n");
        struct stat st {};
        ASSERT_EQ(lstat(port_file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(testutil::ReadFile(port_file), std::to_string(keeper.port()) + "\n");
        EXPECT_EQ(keeper.Stop(), 0);
    }
}

// Without --port the keeper takes its well-known port: it listens there, or,
// when something else holds the port, says so and exits.
TEST(KeeperCommandLine, DefaultPortIs7340) {
    testutil::TempDir dir;
    KeeperProcess keeper;
    if (keeper.Start({"--memory", "--port", "7340"}, dir.path() + "/probe.log")) {
        keeper.Stop();  // the port is free: now try it without naming it
        KeeperProcess by_default;
        ASSERT_TRUE(by_default.Start({"--memory"}, dir.path() + "/keeper.log", false) ||
                    by_default.error().find("7340") != std::string::npos)
            << by_default.error();
        if (by_default.port() != 0) {
            EXPECT_EQ(by_default.port(), 7340);
            EXPECT_EQ(by_default.Stop(), 0);
        }
    } else {
        EXPECT_NE(keeper.error().find("cannot listen on 127.0.0.1:7340"), std::string::npos)
            << keeper.error();
    }
}

TEST(KeeperCommandLine, UsageAndStartupErrors) {
    testutil::TempDir dir;
    const struct {
        std::vector<std::string> args;
        int status;
        const char* output;
    } cases[] = {
        {{"--help"}, 0, "Usage: mcukeeper"},
        {{"--port", "70000"}, 64, "--port needs a port number"},
        {{"--deadline-ms", "0"}, 64, "--deadline-ms needs"},
        {{"--max-connections"}, 64, "--max-connections needs"},
        {{"--bogus"}, 64, "unknown argument '--bogus'"},
        // A malformed value is a usage error; a well-formed one that cannot
        // be used (an address not on this machine, a port in use) is not.
        {{"--memory", "--address", "localhost"}, 64, "--address needs a dotted IPv4 address"},
        {{"--memory", "--address", "127.0.0.1 "}, 64, "--address needs"},
        {{"--memory", "--port", "0", "--address", "192.0.2.1"}, 1, "cannot listen on 192.0.2.1:0"},
        {{"--db", "a.db", "--db", "b.db"}, 64, "--db given more than once"},
        {{"--memory", "--port", "0", "--port", "1"}, 64, "--port given more than once"},
        {{"--quiet", "--memory", "--quiet"}, 64, "--quiet given more than once"},
        {{"--db", "a.db", "--memory"}, 64, "--db and --memory exclude each other"},
        {{"--memory", "--db", "a.db"}, 64, "--db and --memory exclude each other"},
        {{"--port", "0", "--db", dir.path() + "/missing/k.db"}, 1, "/missing/k.db: cannot open"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{MCUKEEPER_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv.back());
        const auto result = testutil::RunProcess(argv, {}, 5000);
        EXPECT_EQ(result.exit_status, c.status);
        EXPECT_NE(result.output.find(c.output), std::string::npos) << result.output;
    }
}

}  // namespace
