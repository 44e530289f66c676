// What the keeper writes to its log: lines a file refuses counted and
// reported once it takes lines again, a stalled reader of standard error
// delaying no client, the summary lines' counts, and time stamps in a log
// file only.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "keeper_test_util.h"

namespace {

using keepertest::Ask;
using keepertest::Bytes;
using keepertest::Counts;
using keepertest::Flood;
using keepertest::LastSummary;
using keepertest::LogLines;
using keepertest::LongId;
using keepertest::SleepMs;
using keepertest::StalledPipe;
using keepertest::StopWith;
using testutil::KeeperProcess;
using Clock = std::chrono::steady_clock;
using SourceClient = testutil::RawClient;

Bytes Nak(std::uint8_t code) { return {code}; }

class KeeperLog : public keepertest::KeeperTest {};

// Lines of a log file that the keeper cannot write (a file size limit on the
// running keeper) are counted, and the count is reported by the first line
// that goes out once the file takes lines again; a line cut short by the
// limit is ended first. With --quiet the lost lines are the storage failures,
// which are logged whatever --quiet says.
TEST_F(KeeperLog, LinesAFileRefusesAreCountedAndReported) {
    const struct {
        const char* name;
        bool quiet;
        int cut;  // bytes the limit leaves for the next line
        Bytes (*request)(int);
        const char* outcome;
        // Lines lost to the limit: one per request; a storage failure adds
        // its batch's reason and, once, the line saying the keeper is not
        // ready (and a failed probe's reason may come between requests).
        int dropped_min, dropped_max;
    } cases[] = {
        {"acknowledgements", false, 0,
         [](int i) { return qtest::bytes::Reg("id-" + std::to_string(i)); }, "21", 20, 20},
        // The time stamp (25 bytes) and the peer's address go out whole.
        {"a line cut short", false, 35,
         [](int i) { return qtest::bytes::Reg("id-" + std::to_string(i)); }, "21", 20, 20},
        {"storage failures with --quiet", true, 0,
         [](int i) { return qtest::bytes::Reg("id-" + std::to_string(i)); }, "22/5", 41, 42},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const std::string log_path = dir.path() + "/keeper.log";
        // The store shares the limit: in memory unless its failures are
        // what the case is about.
        std::vector<std::string> args = {"--memory"};
        if (c.quiet) args = {"--db", dir.path() + "/k.db", "--quiet"};
        KeeperProcess keeper;
        ASSERT_TRUE(keeper.Start(args, log_path)) << keeper.error();
        const std::uint16_t port = keeper.port();
        ASSERT_EQ(Ask(port, qtest::bytes::Reg("before")), "21");
        SleepMs(50);
        const auto size = static_cast<rlim_t>(std::filesystem::file_size(log_path));
        rlimit limit{size + static_cast<rlim_t>(c.cut), RLIM_INFINITY};
        ASSERT_EQ(prlimit(keeper.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
        for (int i = 0; i < 20; ++i) EXPECT_EQ(Ask(port, c.request(i)), c.outcome);
        EXPECT_EQ(std::filesystem::file_size(log_path), size + static_cast<rlim_t>(c.cut));

        rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ASSERT_EQ(prlimit(keeper.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
        EXPECT_EQ(Ask(port, qtest::bytes::Unreg("before")), "31");
        EXPECT_EQ(keeper.Stop(), 0);
        const std::string log = testutil::ReadFile(log_path);
        const auto lines = LogLines(log);
        const std::string report = " log lines dropped while standard error was not writable";
        const auto reported = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.rfind("mcukeeper: ", 0) == 0 && l.size() > report.size() &&
                   l.compare(l.size() - report.size(), report.size(), report) == 0;
        });
        ASSERT_NE(reported, lines.end()) << log;
        const int dropped = std::atoi(reported->c_str() + std::strlen("mcukeeper: "));
        EXPECT_GE(dropped, c.dropped_min) << *reported;
        EXPECT_LE(dropped, c.dropped_max) << *reported;
        // Every line is whole: a peer's line or the keeper's own.
        for (const std::string& line : lines) {
            EXPECT_TRUE(line.rfind("127.0.0.1:", 0) == 0 || line.rfind("mcukeeper: ", 0) == 0)
                << "line: " << line;
        }
    }
}

TEST_F(KeeperLog, AStalledReaderDelaysNoClientAndNoStop) {
    StalledPipe pipe;
    KeeperProcess keeper;
    keeper.set_stderr_fd(pipe.write_end());
    ASSERT_TRUE(keeper.Start({"--memory"}, "")) << keeper.error();

    // Far more log than the pipe and the keeper's buffer hold together.
    long long slowest_ms = 0;
    EXPECT_EQ(Flood(keeper.port(), 0, 2500, slowest_ms), 2500);
    EXPECT_LT(slowest_ms, 1000) << "an exchange waited for the log";

    // The reader comes back: what waited comes out, then the count of the
    // lines that were dropped.
    const std::string log = pipe.ReadUntil("log lines dropped", 5000);
    const auto report = log.find("log lines dropped while standard error was not writable");
    ASSERT_NE(report, std::string::npos) << log.substr(0, 300);
    const auto count_at = log.rfind("mcukeeper: ", report) + 11;
    const long dropped = std::atol(log.c_str() + count_at);
    EXPECT_GT(dropped, 0);
    EXPECT_LT(dropped, 2500);
    EXPECT_NE(log.find("reg \"" + LongId(0) + "\": ACK"), std::string::npos);

    // Stalled again, and stopped: within a second all the same.
    EXPECT_EQ(Flood(keeper.port(), 2500, 2500, slowest_ms), 2500);
    int status = -1;
    EXPECT_LT(StopWith(keeper, SIGTERM, status), 1000);
    EXPECT_EQ(status, 0);
}

// The counts of the summary lines from the `first`-th on, added up by name.
std::map<std::string, long> AddedUp(const std::string& log, std::size_t first,
                                    std::size_t* lines = nullptr) {
    std::map<std::string, long> sum;
    std::size_t n = 0;
    for (const std::string& line : LogLines(log)) {
        if (line.rfind("mcukeeper: summary for ", 0) != 0 || n++ < first) continue;
        std::istringstream fields(Counts(line));
        for (std::string field; fields >> field;) {
            const std::size_t eq = field.find('=');
            if (eq != std::string::npos)
                sum[field.substr(0, eq)] += std::stol(field.substr(eq + 1));
        }
    }
    if (lines != nullptr) *lines = n;
    return sum;
}

// What a summary reports besides `counts`: every connection count, zero.
std::map<std::string, long> WithZeros(std::map<std::string, long> counts) {
    for (const char* name :
         {"requests", "connections", "evicted", "deadline-closed", "refused-allow",
          "refused-per-source", "store-errors", "log-lines-dropped", "log-lines-left-out"}) {
        counts.emplace(name, 0);
    }
    return counts;
}

// The summary line comes at its interval (shortened here) only when
// something happened, and at stop, with --quiet too; its counts add up
// exactly to what was done.
TEST_F(KeeperLog, SummaryLinesCountExactlyWhatHappened) {
    setenv("MCUKEEPER_SUMMARY_INTERVAL_MS", "400", 1);
    StartKeeper({"--memory", "--quiet", "--deadline-ms", "1000"});
    unsetenv("MCUKEEPER_SUMMARY_INTERVAL_MS");
    SourceClient idle(keeper_.port(), "127.0.0.2");
    ASSERT_TRUE(idle.Send({24}));  // taken at once, then closed at its deadline
    Run({
        {"127.0.0.1", qtest::bytes::Reg("a1"), true, qtest::bytes::kAckReg, {}},
        {"127.0.0.1", qtest::bytes::Reg("a2"), true, qtest::bytes::kAckReg, {}},
        {"127.0.0.2", qtest::bytes::Reg("a3"), true, qtest::bytes::kAckReg, {}},
        {"127.0.0.1", qtest::bytes::Reg("a1"), true, qtest::bytes::kNakReg, Nak(2)},
        {"127.0.0.1", qtest::bytes::Unreg("b"), true, qtest::bytes::kNakUnreg, Nak(3)},
        {"127.0.0.1", qtest::bytes::Get("a"), true, qtest::bytes::kAckGet,
         qtest::bytes::Field("a1", 24)},
        {"127.0.0.1", qtest::bytes::Get("a"), true, qtest::bytes::kAckGet,
         qtest::bytes::Field("a2", 24)},
        {"127.0.0.1", qtest::bytes::Get("c"), true, qtest::bytes::kNakGet, Nak(4)},
        {"127.0.0.1", qtest::bytes::Frame(qtest::bytes::kGet, Bytes{}, 5), true,
         qtest::bytes::kNakGet, Nak(1)},
        {"127.0.0.1", qtest::bytes::Frame(99, Bytes{}, 0), false, 0, {}},
    });
    bool closed = false;
    idle.ReadAll(3000, closed);
    EXPECT_TRUE(closed && idle.reset());
    const std::map<std::string, long> expected = WithZeros({
        {"requests", 9},
        {"reg-ack", 3},
        {"reg-nak2", 1},
        {"unreg-nak3", 1},
        {"get-ack", 2},
        {"get-nak1", 1},
        {"get-nak4", 1},
        {"unknown-type", 1},
        {"connections", 11},
        {"deadline-closed", 1},
    });
    // The lines for all of that, once their interval is up.
    std::map<std::string, long> sum;
    for (int i = 0; i < 60 && sum != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sum = AddedUp(Log(), 0);
    }
    EXPECT_EQ(sum, expected);
    // Nothing happens: no more lines.
    std::size_t lines = 0;
    AddedUp(Log(), 0, &lines);
    EXPECT_GE(lines, 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    std::size_t lines_later = 0;
    AddedUp(Log(), 0, &lines_later);
    EXPECT_EQ(lines_later, lines) << Log();
    // What happened since then is in the next lines, the one at stop last.
    Run({{"127.0.0.1", qtest::bytes::Unreg("a1"), true, qtest::bytes::kAckUnreg, {}}});
    EXPECT_EQ(keeper_.Stop(), 0);
    const std::string log = Log();
    EXPECT_EQ(AddedUp(log, lines),
              WithZeros({{"requests", 1}, {"unreg-ack", 1}, {"connections", 1}}));
    EXPECT_LT(log.find("mcukeeper: stopping on signal"), log.rfind("mcukeeper: summary for "));
    // With --quiet, nothing about single requests or connections.
    EXPECT_EQ(log.find("127.0.0."), std::string::npos) << log;
}

// A log file has no time of its own: each line begins with it (UTC, to the
// millisecond). journald and terminals stamp lines themselves, so a pipe
// gets the lines bare.
TEST(KeeperLogTimeStamps, InAFileOnlyAndOnEveryLine) {
    const std::regex stamped(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (mcukeeper: |127\.0\.0\.1:).*)");
    testutil::TempDir dir;
    const std::string log_path = dir.path() + "/keeper.log";
    {
        KeeperProcess keeper;
        ASSERT_TRUE(keeper.Start({"--memory"}, log_path)) << keeper.error();
        EXPECT_EQ(Ask(keeper.port(), qtest::bytes::Reg("stamped")), "21");
        EXPECT_EQ(keeper.Stop(), 0);
    }
    const std::string log = testutil::ReadFile(log_path);
    std::istringstream lines(log);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    }
    EXPECT_GE(count, 3) << log;

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    KeeperProcess keeper;
    keeper.set_stderr_fd(fds[1]);
    ASSERT_TRUE(keeper.Start({"--memory"}, "")) << keeper.error();
    close(fds[1]);
    EXPECT_EQ(Ask(keeper.port(), qtest::bytes::Reg("bare")), "21");
    EXPECT_EQ(keeper.Stop(), 0);
    std::string piped;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) piped.append(buffer, n);
    close(fds[0]);
    std::istringstream bare(piped);
    count = 0;
    for (std::string line; std::getline(bare, line); ++count) {
        EXPECT_TRUE(line.rfind("mcukeeper: ", 0) == 0 || line.rfind("127.0.0.1:", 0) == 0) << line;
    }
    EXPECT_GE(count, 3) << piped;
}

}  // namespace
