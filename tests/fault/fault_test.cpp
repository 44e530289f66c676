// Faults at every point of an exchange, and of the process around it, each a
// case in one table that runs on POSIX and on Windows. Every case ends with
// the result the header documents, the log line that goes with it, and the
// process as it was: alive, and on POSIX with SIGPIPE handled as before (the
// default, so a SIGPIPE would end this program) and as many descriptors open
// as before.
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_keeper.h"
#include "library_call.h"
#include "protocol_test_util.h"
#include "quorvane.h"
#include "shell/settings.h"
#include "stdout_capture.h"
#include "test_socket.h"
#include "transport/transport.h"

namespace {

using namespace qtest;

// Where the library is pointed.
enum class Peer {
    kScripted,      // a FakeKeeper following the case's script
    kRefusing,      // a bound port nobody listens on
    kFullQueue,     // a listener whose accept queue is full: connects never complete
    kUnresolvable,  // a name no resolver knows
    kUnreachable,   // 127.255.255.255: the connect fails at once, nothing is sent
};

// What the process's descriptor table looks like at the time of the call.
enum class Descriptors {
    kAsTheyAre,
    kAbove1024,  // 1,100 more open, so the library's socket is numbered past 1024
    kExhausted,  // no descriptor left: the socket cannot be made
};

const std::string kRecord = "fault-case-record-000001";  // 24 bytes
static_assert(sizeof("fault-case-record-000001") - 1 == kRecordSize, "");

const std::string kUntouched(kIdSize, '\x5A');
const char kConnectFailure[] = "(can't connect)";

// One case. Built with Case(name, op) and the setters below, which leave
// everything not mentioned at its usual value: a scripted keeper that reads
// the whole request, a limit of 5 s, result 1 with no line, idOut untouched,
// and the limit as it was set.
struct FaultCase {
    const char* name;
    Op op;
    Peer peer = Peer::kScripted;
    KeeperScript script;  // kScripted only
    int limit = 5;        // seconds given to SetMCUKeeper
    Descriptors descriptors = Descriptors::kAsTheyAre;
    int result = 1;
    std::string log;        // kConnectFailure: the connect-failure line for this keeper
    bool timesOut = false;  // the stored limit ends at -1
    std::string id = kUntouched;
    bool readsRequest = true;  // the keeper reads the request before its script

    FaultCase& Keeper(KeeperScript s) {
        script = std::move(s);
        return *this;
    }
    FaultCase& At(Peer p) {
        peer = p;
        return *this;
    }
    FaultCase& Limit(int seconds) {
        limit = seconds;
        return *this;
    }
    FaultCase& With(Descriptors d) {
        descriptors = d;
        return *this;
    }
    FaultCase& Returns(int r, std::string line = "") {
        result = r;
        log = std::move(line);
        return *this;
    }
    FaultCase& FillsId(std::string bytes) {
        id = std::move(bytes);
        return *this;
    }
    FaultCase& TimesOut() {
        timesOut = true;
        return *this;
    }
    FaultCase& BeforeTheRequest() {
        readsRequest = false;
        return *this;
    }
};

FaultCase Case(const char* name, Op op) {
    FaultCase c;
    c.name = name;
    c.op = op;
    return c;
}

bool UsesReset(const KeeperScript& script) {
    for (const KeeperStep& step : script) {
        if (step.kind == KeeperStep::kReset) return true;
    }
    return false;
}

#ifndef _WIN32
// What a fault may not change.
struct ProcessState {
    int descriptors;
    struct sigaction pipe;
};

ProcessState Snapshot() {
    ProcessState s{};
    s.descriptors = OpenDescriptorCount();
    sigaction(SIGPIPE, nullptr, &s.pipe);
    return s;
}

void ExpectUnchanged(const ProcessState& before, const ProcessState& after) {
    EXPECT_EQ(after.descriptors, before.descriptors) << "descriptors opened or closed";
    EXPECT_EQ(after.pipe.sa_handler, before.pipe.sa_handler) << "SIGPIPE disposition changed";
    EXPECT_EQ(after.pipe.sa_flags, before.pipe.sa_flags) << "SIGPIPE flags changed";
}

// Raises the soft descriptor limit to at least `wanted`; false when the hard
// limit does not allow it.
bool AllowDescriptors(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int LowestFreeDescriptor() {
    const int fd = fcntl(0, F_DUPFD, 0);
    if (fd >= 0) close(fd);
    return fd;
}

// Holds extra descriptors open while it lives.
class DescriptorBallast {
  public:
    explicit DescriptorBallast(int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            fds_.push_back(fd);
        }
    }
    ~DescriptorBallast() {
        for (int fd : fds_) close(fd);
    }
    std::size_t size() const { return fds_.size(); }

  private:
    std::vector<int> fds_;
};

// Lowers the soft descriptor limit to the lowest free descriptor number, so
// that every descriptor that could still be made is taken, until Restore.
class DescriptorCeiling {
  public:
    DescriptorCeiling() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor());
        active_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorCeiling() { Restore(); }
    bool active() const { return active_; }
    void Restore() {
        if (active_) setrlimit(RLIMIT_NOFILE, &saved_);
        active_ = false;
    }

  private:
    rlimit saved_{};
    bool active_ = false;
};
#endif

int Call(Op op, std::string* id) {
    const std::string query = Query();
    return CallOperation(op, op == Op::kLookup ? query.data() : kRecord.data(), &(*id)[0]);
}

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class FaultTest : public ::testing::TestWithParam<FaultCase> {
  protected:
    static void SetUpTestSuite() {
        testnet::Startup();
#ifndef _WIN32
        // The default disposition: a SIGPIPE raised by the library would end
        // this program and fail the test.
        signal(SIGPIPE, SIG_DFL);
#endif
    }
};

TEST_P(FaultTest, EndsWithTheDocumentedResultAndLeavesTheProcessAsItWas) {
    const FaultCase& c = GetParam();
    if (UsesReset(c.script) && !testnet::ResetReachesPeer()) {
        GTEST_SKIP() << "a close with linger 0 reaches the peer as an orderly close here, "
                        "so the fake keeper cannot reset a connection";
    }
#ifdef _WIN32
    if (c.descriptors != Descriptors::kAsTheyAre) {
        GTEST_SKIP() << "socket handles have no descriptor numbers or descriptor limit here";
    }
#else
    const ProcessState before = Snapshot();
    ASSERT_EQ(before.pipe.sa_handler, SIG_DFL);
#endif

    std::unique_ptr<FakeKeeper> keeper;
    std::unique_ptr<testnet::RefusingPort> refusing;
    std::unique_ptr<testnet::UnansweredListener> unanswered;
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    switch (c.peer) {
        case Peer::kScripted:
            keeper = std::make_unique<FakeKeeper>(c.script, c.readsRequest ? RequestSize(c.op) : 0);
            port = keeper->port();
            break;
        case Peer::kRefusing:
            refusing = std::make_unique<testnet::RefusingPort>();
            port = refusing->port();
            break;
        case Peer::kFullQueue:
            unanswered = std::make_unique<testnet::UnansweredListener>();
            port = unanswered->port();
            break;
        case Peer::kUnresolvable:
            host = "no-such-keeper.invalid";
            port = 7340;
            break;
        case Peer::kUnreachable:
            host = "127.255.255.255";
            port = 7340;
            break;
    }
    ASSERT_EQ(SetMCUKeeper(host.c_str(), port, c.limit), 0);

#ifndef _WIN32
    std::unique_ptr<DescriptorBallast> ballast;
    if (c.descriptors == Descriptors::kAbove1024) {
        ASSERT_TRUE(AllowDescriptors(4096)) << "descriptor limit too low for this case";
        ballast = std::make_unique<DescriptorBallast>(1100);
        ASSERT_EQ(ballast->size(), 1100u);
        ASSERT_GT(LowestFreeDescriptor(), 1024) << "the library's socket would not pass 1024";
    }
#endif

    std::string id = kUntouched;
    int result = -1;
    std::string log;
    const auto start = std::chrono::steady_clock::now();
    {
        StdoutCapture capture;
#ifndef _WIN32
        if (c.descriptors == Descriptors::kExhausted) {
            DescriptorCeiling ceiling;
            ASSERT_TRUE(ceiling.active());
            result = Call(c.op, &id);
            ceiling.Restore();
        } else {
            result = Call(c.op, &id);
        }
#else
        result = Call(c.op, &id);
#endif
        log = capture.Text();
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::int32_t storedLimit = quorvane::g_keeperSettings.timeLimit.load();

#ifndef _WIN32
    ballast.reset();
#endif
    keeper.reset();
    unanswered.reset();
    refusing.reset();

    EXPECT_EQ(result, c.result);
    const std::string expectedLog = c.log == kConnectFailure
                                        ? "can't connect to mcuKeeper (" + host + ":" +
                                              std::to_string(port) + ":" +
                                              std::to_string(c.timesOut ? -1 : c.limit) + ")\n"
                                        : c.log;
    EXPECT_EQ(log, expectedLog);
    if (c.op == Op::kLookup) {
        EXPECT_EQ(id, c.id);
    }
    EXPECT_EQ(storedLimit, c.timesOut ? -1 : c.limit);
    if (c.timesOut) {
        EXPECT_GE(took, c.limit - 0.05);
        EXPECT_LT(took, c.limit + 1.5);
    } else {
        EXPECT_LT(took, 3.0);
    }
#ifndef _WIN32
    ExpectUnchanged(before, Snapshot());
#endif
}

const std::string kBigPayload = Id("big") + std::string(65535 - 24, '\x11');

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(
        // Oversized: all 65535 payload bytes are read, the first 24 are the id.
        Case("AckOfLength65535", Op::kLookup)
            .Keeper({Send(Frame(kAckGet, kBigPayload))})
            .Returns(0, "<- ACK_GET_MCU_ENDPOINT:  (ID big)\n")
            .FillsId(Id("big")),
        // A reply cut short by an orderly close is no reply: a failed
        // receive, whether the close comes in the header, in the payload or
        // in the excess past the frame's room.
        Case("Length65535ThenOrderlyClose", Op::kRegister)
            .Keeper({Send(Frame(kNakReg, "\x09", 65535)), CloseOrderly()}),
        Case("OversizedRefusalCutShortByAClose", Op::kRegister)
            .Keeper({Send(Frame(kNakReg, "\x05" + std::string(2000, '\x22'), 65535)),
                     CloseOrderly()}),
        Case("ClosedAfterTwoHeaderBytesLookup", Op::kLookup)
            .Keeper({Send(std::string("\x18\x00", 2)), Pause(20), CloseOrderly()}),
        Case("ClosedAfterTwoHeaderBytesRegistration", Op::kRegister)
            .Keeper({Send(std::string("\x00\x00", 2)), Pause(20), CloseOrderly()}),
        Case("ClosedPartWayThroughTheId", Op::kLookup)
            .Keeper({Send(Frame(kAckGet, Id("partial")).substr(0, 14)), Pause(20), CloseOrderly()}),
        Case("ClosedPartWayThroughARefusal", Op::kUnregister)
            .Keeper({Send(Frame(kNakUnreg, "\x07" + std::string(99, 'x')).substr(0, 30)),
                     CloseOrderly()}),
        Case("RefusalClosedBeforeItsCode", Op::kLookup)
            .Keeper({Send(Header(kNakGet, 1)), Pause(20), CloseOrderly()}),
        // A close before any reply byte ends the reply step: only a lookup,
        // which has no id to give, fails. A whole 0-length frame followed by
        // a close is a whole reply, handled with what the frame holds.
        Case("ClosedWithoutReplyRegistration", Op::kRegister).Keeper({CloseOrderly()}).Returns(0),
        Case("ClosedWithoutReplyUnregistration", Op::kUnregister)
            .Keeper({CloseOrderly()})
            .Returns(0),
        Case("ClosedWithoutReplyLookup", Op::kLookup).Keeper({CloseOrderly()}).Returns(1),
        Case("EmptyAcknowledgementThenClose", Op::kLookup)
            .Keeper({Send(Frame(kAckGet, "")), CloseOrderly()})
            .Returns(0, "<- ACK_GET_MCU_ENDPOINT:  (ID ABCDEFGHIJKLMNOPQRSTUVWX)\n")
            .FillsId("ABCDEFGHIJKLMNOPQRSTUVWX"),
        // Resets: before the request is read, before any reply byte, and
        // part-way through the reply.
        Case("ResetRightAfterAcceptRegistration", Op::kRegister)
            .Keeper({Reset()})
            .BeforeTheRequest(),
        Case("ResetRightAfterAcceptLookup", Op::kLookup)
            .Keeper({Reset()})
            .Limit(0)
            .BeforeTheRequest(),
        Case("ResetBeforeReply", Op::kRegister).Keeper({Reset()}),
        Case("ResetPartWayThroughTheHeader", Op::kUnregister)
            .Keeper({Send(std::string("\x00\x00\x1f", 3)), Pause(20), Reset()}),
        Case("ResetAfterTwoHeaderBytes", Op::kRegister)
            .Keeper({Send(std::string("\x01\x00", 2)), Pause(50), Reset()}),
        Case("ResetPartWayThroughTheId", Op::kLookup)
            .Keeper({Send(Frame(kAckGet, Id("cut")).substr(0, 16)), Pause(20), Reset()}),
        // One byte at a time, each its own segment.
        Case("ReplyOneByteAtATime", Op::kLookup)
            .Keeper(Drip(Frame(kAckGet, Id("drip")), 2))
            .Returns(0, "<- ACK_GET_MCU_ENDPOINT:  (ID drip)\n")
            .FillsId(Id("drip")),
        Case("RefusalOneByteAtATime", Op::kRegister)
            .Keeper(Drip(Frame(kNakReg, "\x03"), 5))
            .Returns(0, "<- NAK_REG_MCU_ENDPOINT (3)\n"),
        // Waiting: the limit ends the call and is then marked -1.
        Case("KeeperNeverAnswers", Op::kUnregister).Keeper({Hold()}).Limit(1).TimesOut(),
        Case("FullAcceptQueue", Op::kRegister)
            .At(Peer::kFullQueue)
            .Limit(1)
            .Returns(1, kConnectFailure)
            .TimesOut(),
        // No connection at all: each operation's own result, the limit kept.
        Case("ConnectRefusedRegistration", Op::kRegister)
            .At(Peer::kRefusing)
            .Returns(1, kConnectFailure),
        Case("ConnectRefusedUnregistration", Op::kUnregister)
            .At(Peer::kRefusing)
            .Returns(0, kConnectFailure),
        Case("ConnectRefusedLookup", Op::kLookup).At(Peer::kRefusing).Returns(0, kConnectFailure),
        // A connect that fails at once fails the exchange at once, with or
        // without a limit, and leaves the limit as it was: nothing timed out.
        Case("ConnectFailsAtOnceRegistration", Op::kRegister)
            .At(Peer::kUnreachable)
            .Returns(1, kConnectFailure),
        Case("ConnectFailsAtOnceUnregistration", Op::kUnregister)
            .At(Peer::kUnreachable)
            .Returns(0, kConnectFailure),
        Case("ConnectFailsAtOnceLookup", Op::kLookup)
            .At(Peer::kUnreachable)
            .Returns(0, kConnectFailure),
        Case("ConnectFailsAtOnceWithoutLimit", Op::kLookup)
            .At(Peer::kUnreachable)
            .Limit(0)
            .Returns(0, kConnectFailure),
        Case("UnresolvableName", Op::kRegister).At(Peer::kUnresolvable).Returns(1, kConnectFailure),
        // The descriptor table: a socket numbered past 1024 waited on many
        // times (one byte at a time), and no socket to be had at all.
        Case("DescriptorAbove1024", Op::kLookup)
            .Keeper(Drip(Frame(kAckGet, Id("high")), 1))
            .With(Descriptors::kAbove1024)
            .Returns(0, "<- ACK_GET_MCU_ENDPOINT:  (ID high)\n")
            .FillsId(Id("high")),
        Case("DescriptorsExhausted", Op::kRegister)
            .Keeper({Send(Frame(kAckReg, ""))})
            .With(Descriptors::kExhausted)
            .Returns(1, kConnectFailure)),
    [](const ::testing::TestParamInfo<FaultCase>& p) { return p.param.name; });

#ifndef _WIN32
using quorvane::IoStatus;
namespace platform = quorvane::platform;

// How a non-blocking connect ends, seen by the wait that follows it. A
// connection that the keeper accepted and reset before the wait looked was
// made: like a blocking connect (the no-limit path), the wait must report it
// made, so that the exchange fails at its send or receive (UnRegMCU and
// GetMCU: 1) instead of counting as no connection (0, "can't connect").
// The reset is made to arrive before the wait, so the outcome is the same
// on every run.
struct ConnectEnd {
    const char* name;
    bool listening;  // false: nobody listens, the connect is refused
    int waited;      // WaitConnected's result
};

void PrintTo(const ConnectEnd& c, std::ostream* out) { *out << c.name; }

class ConnectEndTest : public ::testing::TestWithParam<ConnectEnd> {};

TEST_P(ConnectEndTest, WaitReportsWhetherAConnectionWasMade) {
    const ConnectEnd& c = GetParam();
    testnet::Startup();
    signal(SIGPIPE, SIG_DFL);
    const ProcessState before = Snapshot();
    std::uint16_t port = 0;
    const testnet::Handle listener = testnet::BindLoopback(c.listening ? 4 : -1, &port);
    const platform::Socket s = platform::CreateStreamSocket(true);
    ASSERT_NE(s, platform::kNoSocket);
    platform::Connect(s, Ipv4(127, 0, 0, 1), NetworkPort(port));
    if (c.listening) {
        ASSERT_TRUE(testnet::WaitReadable(listener, 2000));
        testnet::CloseWithReset(testnet::Accept(listener));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reset has arrived

    EXPECT_EQ(platform::WaitConnected(s, 2), c.waited);
    // Either way nothing can be sent, and no signal is raised.
    EXPECT_EQ(platform::Send(s, "x", 1), -1);
    platform::CloseSocket(s);
    testnet::Close(listener);
    ExpectUnchanged(before, Snapshot());
}

INSTANTIATE_TEST_SUITE_P(Ends, ConnectEndTest,
                         ::testing::Values(ConnectEnd{"AcceptedThenReset", true, 1},
                                           ConnectEnd{"Refused", false, -1}),
                         [](const ::testing::TestParamInfo<ConnectEnd>& p) {
                             return p.param.name;
                         });

// A send to a peer that has reset the connection fails without raising
// SIGPIPE, whose default disposition would end this program. The first send
// after a reset reports the reset; later ones are the ones that would raise
// the signal, so several are made.
TEST(SignalSafety, SendingToAResetPeerRaisesNoSignal) {
    testnet::Startup();
    signal(SIGPIPE, SIG_DFL);
    const ProcessState before = Snapshot();
    std::uint16_t port = 0;
    const testnet::Handle listener = testnet::BindLoopback(1, &port);
    quorvane::Connection c;
    ASSERT_EQ(quorvane::OpenConnection("127.0.0.1", port, nullptr, &c), IoStatus::kOk);
    const platform::Socket s = c.socket;
    const testnet::Handle peer = testnet::Accept(listener);
    testnet::CloseWithReset(peer);
    ASSERT_EQ(platform::WaitSocket(s, 2, true), 1);  // the reset has arrived

    const char bytes[64] = {};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(platform::Send(s, bytes, sizeof bytes), -1);
        EXPECT_EQ(quorvane::SendAll(&c, bytes, sizeof bytes, nullptr), IoStatus::kFailed);
    }
    platform::CloseSocket(s);
    testnet::Close(listener);
    ExpectUnchanged(before, Snapshot());
}

// Keepers that reset as soon as they accept, many times over, with and
// without a time limit: whichever way each race between the reset, the end
// of the connect and the library's send goes, a connection was made, so
// every call is a failed exchange (1, no line) and nothing else happens.
TEST(SignalSafety, ManyResetsRightAfterAccept) {
    testnet::Startup();
    signal(SIGPIPE, SIG_DFL);
    const ProcessState before = Snapshot();
    {
        FakeKeeper keeper({Reset()}, 0);
        StdoutCapture quiet;
        int failures = 0;
        for (const int limit : {0, 5}) {
            ASSERT_EQ(SetMCUKeeper("127.0.0.1", keeper.port(), limit), 0);
            for (int i = 0; i < 100; ++i) {
                failures += RegMCU(kRecord.data()) + UnRegMCU(kRecord.data());
            }
        }
        EXPECT_EQ(failures, 400);
        EXPECT_EQ(quiet.Text(), "");
    }
    ExpectUnchanged(before, Snapshot());
}

// A host that closed its standard descriptors (a daemon) must not get the
// library's socket as one of them: its log line would then go into a keeper
// connection. Runs in a child process with 0, 1 and 2 closed; while the
// keeper holds its reply back, a timer signal looks whether any of 0-2 is
// open (a signal, not a thread: the child of a threaded process should not
// start threads).
enum StandardDescriptorOutcome {
    kStandardKeptFree = 0,
    kStandardTaken = 20,
    kStandardWrongResult = 21,
};

volatile sig_atomic_t g_standardTaken = 0;

void LookAtStandardDescriptors(int) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) g_standardTaken = 1;
    }
}

int ExchangeWithStandardDescriptorsClosed(std::uint16_t port) {
    close(0);
    close(1);
    close(2);
    struct sigaction look {};
    look.sa_handler = LookAtStandardDescriptors;
    look.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &look, nullptr);
    int outcome = kStandardKeptFree;
    for (const int limit : {0, 5}) {
        SetMCUKeeper("127.0.0.1", port, limit);
        itimerval in150ms{};
        in150ms.it_value.tv_usec = 150000;
        setitimer(ITIMER_REAL, &in150ms, nullptr);
        const int result = RegMCU(kRecord.data());
        if (g_standardTaken) return kStandardTaken;
        if (result != 0) outcome = kStandardWrongResult;
    }
    return outcome;
}

TEST(Descriptors, SocketsNeverTakeTheStandardDescriptors) {
    FakeKeeper keeper({Pause(400), Send(Frame(kAckReg, ""))}, RequestSize(Op::kRegister));
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(ExchangeWithStandardDescriptorsClosed(keeper.port()));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_NE(WEXITSTATUS(status), kStandardTaken) << "a socket took descriptor 0, 1 or 2";
    EXPECT_EQ(WEXITSTATUS(status), kStandardKeptFree);
}

#endif

}  // namespace
