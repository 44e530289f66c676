/*
 * Helpers for tests that run the keeper as a child process and talk to it over loopback TCP.
 * Request, Ask and Exchanged each open a fresh RawClient, send one request and read until the
 * keeper closes, so every call is one connection. Outcome turns a parsed reply into short text
 * that tests can compare. The KeeperTest fixture keeps one keeper and its log file in the test's
 * temporary directory: StartKeeper must run first, because ExpectReply and Run use keeper_.port(),
 * and StopSummary reads the log only after Stop. StalledPipe, StreamUntilClosed, Flood and
 * NotifySocket let tests create backpressure and watch service notifications.
 */
#include "keeper_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "http_client.h"

namespace keepertest {

using Clock = std::chrono::steady_clock;
using testutil::MsSince;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Only the exact value "true" counts; "1" or "TRUE" are treated as not CI.
bool InCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

qtest::bytes::Parsed Request(std::uint16_t port, const Bytes& request, int timeout_ms) {
    testutil::RawClient client(port);
    bool closed = false;
    // A failed send gives a default Parsed, which Outcome reports as "none"; whether the keeper
    // closed is read but not kept.
    if (!client.Send(request)) return {};
    return qtest::bytes::Parse(client.ReadAll(timeout_ms, closed));
}

std::string Outcome(const qtest::bytes::Parsed& reply) {
    if (!reply.ok) return "none";
    std::string text = std::to_string(reply.type);
    // A reply of type 22 with payload {5} becomes "22/5"; a 24-byte payload adds its IdText after
    // a blank; any other payload size gives the type alone.
    if (reply.payload.size() == 1) text += "/" + std::to_string(reply.payload[0]);
    if (reply.payload.size() == 24) text += " " + qtest::bytes::IdText(reply.payload);
    return text;
}

std::string Ask(std::uint16_t port, const Bytes& request, int timeout_ms) {
    return Outcome(Request(port, request, timeout_ms));
}

Exchange Exchanged(std::uint16_t port, const Bytes& request, const char* source, int timeout_ms) {
    Exchange e;
    testutil::RawClient client(port, source);
    // Send runs only when the client connected, and the reply is read only when both succeeded.
    e.connected = client.connected() && client.Send(request);
    if (e.connected) e.reply = client.ReadAll(timeout_ms, e.closed);
    // A reset is reported only together with a close, so a connection still open at the timeout is
    // never counted as reset.
    e.reset = e.closed && client.reset();
    return e;
}

std::string OnPath(const std::string& name) {
    const testutil::ProcessResult r = testutil::RunProcess({"/bin/sh", "-c", "command -v " + name});
    // A nonzero exit from `command -v` means the name was not found, which gives "".
    if (r.exit_status != 0) return "";
    std::string path = r.output;
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    return path;
}

std::vector<std::string> LogLines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        // YYYY-MM-DDTHH:MM:SS.mmmZ and a blank: 25 characters.
        const bool stamped = line.size() > 25 && line[4] == '-' && line[10] == 'T' &&
                             line[19] == '.' && line[23] == 'Z' && line[24] == ' ';
        // Because the size must exceed 25, a line holding only the stamp and its blank is kept
        // whole rather than becoming empty.
        lines.push_back(stamped ? line.substr(25) : line);
    }
    return lines;
}

std::string LastSummary(const std::string& log) {
    const std::size_t at = log.rfind("mcukeeper: summary for ");
    if (at == std::string::npos) return "";
    // When no newline follows the summary, the length is huge and substr stops at the end of the
    // log, so the rest of the log is returned.
    return log.substr(at, log.find('\n', at) - at);
}

std::string Counts(const std::string& summary) {
    const std::size_t at = summary.find(" s: ");
    // Without " s: " the whole summary is returned unchanged; otherwise the result starts 4
    // characters past the match.
    return at == std::string::npos ? summary : summary.substr(at + 4);
}

void KeeperTest::StartKeeper(const std::vector<std::string>& args) {
    // The log written so far is added to the failure message, so startup errors show up in the
    // test output.
    ASSERT_TRUE(keeper_.Start(args, log_path())) << keeper_.error() << Log();
}

std::string KeeperTest::StopSummary() {
    // Stop comes first so the log already holds the stop line and the final summary when it is
    // read.
    EXPECT_EQ(keeper_.Stop(), 0);
    const std::string log = Log();
    EXPECT_NE(log.find("mcukeeper: stopped"), std::string::npos) << log;
    return LastSummary(log);
}

void KeeperTest::ExpectReply(const Bytes& request, std::uint16_t type, const Bytes& payload) {
    const Exchange e = Exchanged(keeper_.port(), request);
    ASSERT_TRUE(e.connected);
    // The close is checked even when a reply arrived, because the keeper must answer each
    // connection once and then close it.
    EXPECT_TRUE(e.closed) << "keeper kept the connection open";
    const auto reply = qtest::bytes::Parse(e.reply);
    ASSERT_TRUE(reply.ok) << "reply of " << e.reply.size() << " bytes";
    EXPECT_EQ(reply.type, type);
    EXPECT_EQ(reply.payload, payload);
}

void KeeperTest::Run(const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        // Each failure is labelled with the step index and its source address.
        SCOPED_TRACE("step " + std::to_string(i) + " from " + s.source);
        const Exchange e = Exchanged(keeper_.port(), s.request, s.source);
        ASSERT_TRUE(e.connected);
        EXPECT_TRUE(e.closed) << "keeper kept the connection open";
        // An unanswered step must end in a reset with no bytes; an orderly close without data
        // fails it.
        if (!s.answered) {
            EXPECT_TRUE(e.reply.empty()) << e.reply.size() << " bytes came back";
            EXPECT_TRUE(e.reset) << "closed without a reply in an orderly way";
            continue;
        }
        const auto reply = qtest::bytes::Parse(e.reply);
        ASSERT_TRUE(reply.ok) << "reply of " << e.reply.size() << " bytes";
        EXPECT_EQ(reply.type, s.type);
        EXPECT_EQ(reply.payload, s.payload);
    }
}

long long StreamUntilClosed(std::uint16_t port, const Bytes& first, int limit_ms,
                            std::size_t& streamed) {
    streamed = 0;
    const int fd = testutil::ConnectLoopback(port);
    // -2 means the connection itself failed, which is distinct from -1, still open at the limit.
    if (fd < 0) return -2;
    // Sends without waiting more than a moment.
    timeval timeout{0, 200000};
    // With this timeout a blocked send returns EAGAIN after 200 ms, so the loop checks the limit
    // again instead of hanging.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const auto start = Clock::now();
    long long closed_after = -1;
    // If `first` cannot go out whole, no streaming happens and -1 is returned.
    if (send(fd, first.data(), first.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(first.size())) {
        const std::vector<char> chunk(4096, 'x');
        while (MsSince(start) < limit_ms) {
            const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n > 0) {
                streamed += static_cast<std::size_t>(n);
                continue;
            }
            // These errors only mean the send buffer is full or was interrupted; any other error,
            // or a zero-byte send, is taken as the keeper's close.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            closed_after = MsSince(start);  // reset or broken pipe: the keeper closed
            break;
        }
    }
    close(fd);
    return closed_after;
}

StalledPipe::StalledPipe() {
    // O_CLOEXEC keeps both ends out of programs started later.
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    // Shrinking the pipe makes a few long log lines fill it, so the keeper's writes to standard
    // error block.
    fcntl(fds_[1], F_SETPIPE_SZ, 4096);
}

StalledPipe::~StalledPipe() {
    for (int fd : fds_) close(fd);
}

std::string StalledPipe::ReadUntil(const std::string& text, int timeout_ms) {
    std::string got;
    const auto start = Clock::now();
    // Non-blocking mode makes an empty pipe return at once, and the loop then sleeps 10 ms; the
    // whole collected text is searched each time, so a match split across reads is still found.
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    while (got.find(text) == std::string::npos && MsSince(start) < timeout_ms) {
        char buffer[65536];
        const ssize_t n = read(fds_[0], buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        } else {
            SleepMs(10);
        }
    }
    return got;
}

std::string LongId(int n) {
    std::string id = "stalled-log-" + std::to_string(n);
    // For example, LongId(7) is "stalled-log-7", 13 characters, padded with ten 'x' to reach 23.
    id.resize(23, 'x');
    return id;
}

int Flood(std::uint16_t port, int first, int count, long long& slowest_ms) {
    int acked = 0;
    slowest_ms = 0;
    for (int i = first; i < first + count; ++i) {
        const auto start = Clock::now();
        // "21" is what Outcome gives for a type-21 reply with an empty payload.
        const bool ok = Ask(port, qtest::bytes::Reg(LongId(i)), 2000) == "21";
        slowest_ms = std::max(slowest_ms, MsSince(start));
        if (!ok) break;  // no use waiting on a keeper that stopped answering
        ++acked;
    }
    return acked;
}

testutil::ProcessResult StartFails(const std::vector<std::string>& args) {
    std::vector<std::string> argv{MCUKEEPER_PATH};
    // Only a separate "--port" argument is detected.
    if (std::find(args.begin(), args.end(), "--port") == args.end()) {
        argv.insert(argv.end(), {"--port", "0"});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::RunProcess(argv, {}, 5000);
}

long long StopWith(testutil::KeeperProcess& keeper, int signal_number, int& status) {
    const auto start = Clock::now();
    kill(keeper.pid(), signal_number);
    status = keeper.Wait(5000);
    // The time includes Wait, so it covers the delivery of the signal and the exit.
    return MsSince(start);
}

std::size_t WaitForLog(const std::string& path, const std::string& text, std::size_t from) {
    // 250 tries 20 ms apart come to about 5 s; the whole file is read again on each try.
    for (int i = 0; i < 250; ++i) {
        const std::size_t at = testutil::ReadFile(path).find(text, from);
        if (at != std::string::npos) return at;
        SleepMs(20);
    }
    return std::string::npos;
}

NotifySocket::NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy leaves room for a terminating NUL, which the zero-initialised address already
    // holds.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    // A leading '@' names the abstract namespace: a NUL byte there, and the
    // name's own length, no terminating NUL.
    socklen_t length = sizeof address;
    if (!path.empty() && path[0] == '@') {
        address.sun_path[0] = '\0';
        // For example, "@keeper" gives the offset plus 7, which counts the NUL that replaced '@'.
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    }
    // Credentials on each datagram, as the service manager asks for them.
    const int on = 1;
    // A failed bind or setsockopt closes the socket and sets fd_ to -1, so ok() reports false.
    if (fd_ >= 0 && (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
                     setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)) {
        close(fd_);
        fd_ = -1;
    }
}

NotifySocket::~NotifySocket() {
    if (fd_ >= 0) close(fd_);
}

std::string NotifySocket::Next(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    // sender_ is cleared first, so a timeout leaves it at 0.
    sender_ = 0;
    if (poll(&p, 1, timeout_ms) != 1) return "";
    char buffer[4096];
    // The buffer is aligned and sized for exactly one credentials message.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec data{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_, &message, 0);
    // When several credential messages arrive, the last one sets sender_.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
            sender_ = credentials.pid;
        }
    }
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

bool Has(const std::string& notification, const std::string& line) {
    // Wrapping both sides in newlines makes only whole lines match, so "READY=1" does not match
    // "READY=10".
    return ("\n" + notification + "\n").find("\n" + line + "\n") != std::string::npos;
}

}  // namespace keepertest
