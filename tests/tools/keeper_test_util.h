// What the keeper's tests share beyond starting a keeper (process_util.h):
// one request and its outcome as text, a fixture around one keeper and its
// log, clients that stream, a standard error nobody reads, and the CI and
// PostgreSQL checks.
#ifndef TESTS_TOOLS_KEEPER_TEST_UTIL_H
#define TESTS_TOOLS_KEEPER_TEST_UTIL_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pg_server.h"
#include "process_util.h"
#include "protocol_test_util.h"

namespace keepertest {

using qtest::bytes::Bytes;

// ThreadSanitizer's runtime writes a file of its own when a program starts,
// so a keeper built with it cannot start under a file size limit of zero.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

void SleepMs(int ms);

// True in CI (CI=true), where a missing server fails a test instead of
// skipping it.
bool InCi();

// One request on a fresh connection; the reply taken apart (ok false when
// there was none).
qtest::bytes::Parsed Request(std::uint16_t port, const Bytes& request, int timeout_ms = 3000);

// The type and first payload byte of a reply, e.g. "21" or "22/5", the id of
// an acknowledged look-up ("41 kept"); "none" without a reply.
std::string Outcome(const qtest::bytes::Parsed& reply);

// Outcome(Request(...)).
std::string Ask(std::uint16_t port, const Bytes& request, int timeout_ms = 3000);

// One request on a fresh connection, from the loopback address `source`
// when given: the whole reply, and whether the keeper closed afterwards, and
// whether by a reset.
struct Exchange {
    bool connected = false;
    bool closed = false;
    bool reset = false;
    Bytes reply;
};
Exchange Exchanged(std::uint16_t port, const Bytes& request, const char* source = nullptr,
                   int timeout_ms = 3000);

// The lines of a keeper's log file, each without the time stamp a log file's
// lines begin with ("2026-12-13T09:27:01.123Z "); a line without one is
// kept whole, so a check of how lines begin still sees it.
std::vector<std::string> LogLines(const std::string& log);

// A program on the PATH (promtool, prometheus), or "".
std::string OnPath(const std::string& name);

// The last summary line of a log ("" when none).
std::string LastSummary(const std::string& log);
// The part of a summary line after "N s: ": the counts.
std::string Counts(const std::string& summary);

// One keeper per test, its log in the test's directory.
class KeeperTest : public ::testing::Test {
  protected:
    void StartKeeper(const std::vector<std::string>& args);
    std::string log_path() const { return dir_.path() + "/keeper.log"; }
    std::string Log() const { return testutil::ReadFile(log_path()); }
    // Stops the keeper and returns its summary line at stop.
    std::string StopSummary();

    // One request answered by one whole frame of the given type and
    // payload, the connection closed after it.
    void ExpectReply(const Bytes& request, std::uint16_t type, const Bytes& payload);

    struct Step {
        const char* source;
        Bytes request;
        bool answered;  // false: closed without a reply
        std::uint16_t type;
        Bytes payload;
    };
    // Runs the steps in order, each on a connection of its own.
    void Run(const std::vector<Step>& steps);

    testutil::TempDir dir_;
    testutil::KeeperProcess keeper_;
};

// Sends `first`, then streams bytes until the keeper closes the connection
// or `limit_ms` passes; returns the milliseconds until the close (-1: still
// open at the limit, -2: no connection) and how many bytes went out after
// `first`.
long long StreamUntilClosed(std::uint16_t port, const Bytes& first, int limit_ms,
                            std::size_t& streamed);

// A pipe whose read end the test holds and does not read: the keeper's
// standard error with a reader that has stalled. One page of room, so that
// it fills after a few requests.
class StalledPipe {
  public:
    StalledPipe();
    ~StalledPipe();
    StalledPipe(const StalledPipe&) = delete;
    StalledPipe& operator=(const StalledPipe&) = delete;
    int write_end() const { return fds_[1]; }
    // Reads what is there until `text` turns up or timeout_ms passes.
    std::string ReadUntil(const std::string& text, int timeout_ms);

  private:
    int fds_[2] = {-1, -1};
};

// An id of 23 characters, so that every request makes a long log line.
std::string LongId(int n);

// Registers `count` long ids one after another, up to the first that is not
// acknowledged; returns how many were, and the slowest exchange in
// `slowest_ms`.
int Flood(std::uint16_t port, int first, int count, long long& slowest_ms);

// A keeper run with the given arguments (and "--port 0" unless a port is
// given) that must fail to start: its exit status and what it printed.
testutil::ProcessResult StartFails(const std::vector<std::string>& args);

// Sends a signal and returns how long the keeper took to exit, and its
// status in `status`.
long long StopWith(testutil::KeeperProcess& keeper, int signal_number, int& status);

// Waits up to 5 s for `text` in the log file at `path`, from `from` on;
// where it starts, or npos.
std::size_t WaitForLog(const std::string& path, const std::string& text, std::size_t from = 0);

// A datagram socket standing for the service manager's (NOTIFY_SOCKET): a
// path, or with a leading '@' a name in the abstract namespace.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& path);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    bool ok() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    // The next notification, or "" when none comes within `timeout_ms`.
    std::string Next(int timeout_ms);
    // The process that sent the last one (as the kernel vouches; 0: none).
    pid_t sender() const { return sender_; }

  private:
    std::string path_;
    int fd_ = -1;
    pid_t sender_ = 0;
};

// Whether a notification holds `line` ("READY=1") as one of its lines.
bool Has(const std::string& notification, const std::string& line);

}  // namespace keepertest

// Skips the test where no PostgreSQL server can be run here, and fails it in
// CI, where one always can.
#define KEEPERTEST_REQUIRE_POSTGRES()                                         \
    do {                                                                      \
        const std::string pg_unavailable = testutil::PgServer::Unavailable(); \
        if (!pg_unavailable.empty()) {                                        \
            if (keepertest::InCi()) FAIL() << pg_unavailable;                 \
            GTEST_SKIP() << "PostgreSQL tests skipped: " << pg_unavailable;   \
        }                                                                     \
    } while (0)

#endif  // TESTS_TOOLS_KEEPER_TEST_UTIL_H
