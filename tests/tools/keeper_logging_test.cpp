// What the keeper writes to its log: lines a file refuses counted and
// reported once it takes lines again, a stalled reader of standard error
// delaying no client, the summary lines' counts, time stamps in a log file
// only, a line per request with --log-requests only, and a few lines a
// second about floods of connections and frames.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keeper_test_util.h"

namespace {

using keepertest::Ask;
using keepertest::Bytes;
using keepertest::Counts;
using keepertest::Exchanged;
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
// limit is ended first. With --log-requests the lost lines are the
// requests'; with --quiet (the default) the storage failures', which are
// logged at every setting.
TEST_F(KeeperLog, LinesAFileRefusesAreCountedAndReported) {
    const struct {
        const char* name;
        bool quiet;  // --quiet and an SQLite file, else --log-requests in memory
        int cut;     // bytes the limit leaves for the next line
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
        std::vector<std::string> args = {"--memory", "--log-requests"};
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
    ASSERT_TRUE(keeper.Start({"--memory", "--log-requests"}, "")) << keeper.error();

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
// something happened, and at stop, at every setting; its counts add up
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
    // With --quiet (the default), no line for a request answered: only the
    // lines about the malformed and unknown frames and the deadline, each
    // within the limit on those.
    std::vector<std::string> peer_lines;
    for (const std::string& line : LogLines(log)) {
        if (line.rfind("127.0.0.", 0) == 0) peer_lines.push_back(line.substr(line.find(' ') + 1));
    }
    std::sort(peer_lines.begin(), peer_lines.end());
    EXPECT_EQ(peer_lines, (std::vector<std::string>{
                              "deadline passed while reading (1 bytes read), closed",
                              "get (type 40 length 5): NAK 1 (malformed request)",
                              "type 99 length 0: unknown type, closed without reply",
                          }))
        << log;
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
        ASSERT_TRUE(keeper.Start({"--memory", "--log-requests"}, log_path)) << keeper.error();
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
    ASSERT_TRUE(keeper.Start({"--memory", "--log-requests"}, "")) << keeper.error();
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

// The lines of a log that are about a peer ("127.0.0.1:41544 ..."), each
// without its address.
std::vector<std::string> PeerLines(const std::string& log) {
    std::vector<std::string> lines;
    for (const std::string& line : LogLines(log)) {
        if (line.rfind("127.0.", 0) == 0) lines.push_back(line.substr(line.find(' ') + 1));
    }
    return lines;
}

// A line per request comes with --log-requests, from the command line or the
// settings file, and only then; --quiet is the default, and the command
// line's choice wins over the file's.
TEST(KeeperLogSettings, ALinePerRequestOnlyWithLogRequests) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* file;  // a settings file's text, or null
        bool request_lines;
    } cases[] = {
        {"the default", {}, nullptr, false},
        {"--quiet", {"--quiet"}, nullptr, false},
        {"--log-requests", {"--log-requests"}, nullptr, true},
        {"the file's log-requests", {}, "log-requests = true\n", true},
        {"--quiet over the file's log-requests", {"--quiet"}, "log-requests = true\n", false},
        {"--log-requests over the file's quiet", {"--log-requests"}, "quiet = true\n", true},
    };
    const std::vector<std::string> request_lines = {
        "reg \"node-a\": ACK",
        "get \"node\": ACK node-a",
        "unreg \"other\": NAK 3 (not registered)",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        std::vector<std::string> args = {"--memory"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.file != nullptr) {
            std::ofstream(dir.path() + "/keeper.conf") << c.file;
            args.insert(args.end(), {"--config", dir.path() + "/keeper.conf"});
        }
        KeeperProcess keeper;
        ASSERT_TRUE(keeper.Start(args, dir.path() + "/keeper.log")) << keeper.error();
        EXPECT_EQ(Ask(keeper.port(), qtest::bytes::Reg("node-a")), "21");
        EXPECT_EQ(Ask(keeper.port(), qtest::bytes::Get("node")), "41 node-a");
        EXPECT_EQ(Ask(keeper.port(), qtest::bytes::Unreg("other")), "32/3");
        EXPECT_EQ(keeper.Stop(), 0);
        const std::string log = testutil::ReadFile(dir.path() + "/keeper.log");
        EXPECT_EQ(PeerLines(log), c.request_lines ? request_lines : std::vector<std::string>{})
            << log;
        // The summary at every setting.
        EXPECT_NE(Counts(LastSummary(log)).find(" reg-ack=1 unreg-nak3=1 get-ack=1"),
                  std::string::npos)
            << log;
    }
}

// One request of a load: its source, the request, the outcome as Ask gives
// it, and its log line with --log-requests, without the peer.
struct Planned {
    const char* source;
    Bytes request;
    std::string outcome;
    std::string line;
};

// What a client repeats with its own id: every outcome a well-formed
// request can have but a storage failure and a full keeper, with
// 127.0.0.2 not allowed to make changes.
std::vector<Planned> Cycle(const std::string& id) {
    using namespace qtest::bytes;
    const std::string q = "\"" + id + "\"";
    return {
        {"127.0.0.1", Reg(id), "21", "reg " + q + ": ACK"},
        {"127.0.0.1", Reg(id), "22/2", "reg " + q + ": NAK 2 (already registered)"},
        {"127.0.0.2", Reg(id), "22/7", "reg " + q + ": NAK 7 (not permitted)"},
        {"127.0.0.1", Get(id), "41 " + id, "get " + q + ": ACK " + id},
        {"127.0.0.1", Unreg(id), "31", "unreg " + q + ": ACK"},
        {"127.0.0.1", Unreg(id), "32/3", "unreg " + q + ": NAK 3 (not registered)"},
        {"127.0.0.2", Get(id), "42/4", "get " + q + ": NAK 4 (no endpoint available)"},
    };
}

// The counts a summary gives for `cycles` of Cycle().
std::map<std::string, long> CycleCounts(long cycles) {
    std::map<std::string, long> counts;
    for (const char* name :
         {"reg-ack", "reg-nak2", "reg-nak7", "get-ack", "unreg-ack", "unreg-nak3", "get-nak4"}) {
        counts[name] = cycles;
    }
    counts["requests"] = 7 * cycles;
    counts["connections"] = 7 * cycles;
    return counts;
}

const char* const kMalformedLine = "get (type 40 length 5): NAK 1 (malformed request)";
const char* const kUnknownLine = "type 99 length 0: unknown type, closed without reply";

// Mixed requests from several clients at once, then a full keeper and a few
// malformed and unknown frames: by default a handful of lines whatever the
// number of requests, with --log-requests a line for every request. The
// summary counts every request either way.
TEST_F(KeeperLog, MixedRequestsWriteAFewLinesByDefaultAndOneEachWithLogRequests) {
    constexpr int kClients = 4;
    constexpr long kMaxEndpoints = 8;  // above the clients' one id each
    const struct {
        const char* name;
        bool log_requests;
        int cycles;  // per client
    } cases[] = {
        // 10,011 requests in all.
        {"default", false, 357},
        {"--log-requests", true, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--memory", "--allow-changes", "127.0.0.1",
                                         "--max-endpoints", std::to_string(kMaxEndpoints)};
        if (c.log_requests) args.push_back("--log-requests");
        KeeperProcess keeper;
        const std::string log_path = dir_.path() + "/" + (c.log_requests ? "each" : "few") + ".log";
        ASSERT_TRUE(keeper.Start(args, log_path)) << keeper.error();
        const std::uint16_t port = keeper.port();

        std::vector<std::vector<std::string>> lines(kClients);
        std::vector<std::string> mismatches(kClients);
        auto ask = [&](const Planned& p, int client) {
            const std::string got = keepertest::Outcome(
                qtest::bytes::Parse(Exchanged(port, p.request, p.source).reply));
            if (got != p.outcome && mismatches[client].empty()) {
                mismatches[client] = p.line + ": got " + got + ", want " + p.outcome;
            }
            lines[client].push_back(p.line);
        };
        std::vector<std::thread> clients;
        for (int t = 0; t < kClients; ++t) {
            clients.emplace_back([&, t] {
                for (int i = 0; i < c.cycles; ++i) {
                    for (const Planned& p :
                         Cycle("c" + std::to_string(t) + "-" + std::to_string(i)))
                        ask(p, t);
                }
            });
        }
        for (std::thread& client : clients) client.join();
        for (const std::string& m : mismatches) EXPECT_EQ(m, "");

        // The registry filled up, then frames the keeper logs as events.
        for (long i = 0; i < kMaxEndpoints + 2; ++i) {
            const std::string id = "full-" + std::to_string(i);
            if (i < kMaxEndpoints) {
                ask({"127.0.0.1", qtest::bytes::Reg(id), "21", "reg \"" + id + "\": ACK"}, 0);
            } else {
                ask({"127.0.0.1", qtest::bytes::Reg(id), "22/6",
                     "reg \"" + id + "\": NAK 6 (keeper full)"},
                    0);
            }
        }
        const int kMalformed = 3, kUnknown = 2;
        for (int i = 0; i < kMalformed; ++i) {
            EXPECT_EQ(Ask(port, qtest::bytes::Frame(qtest::bytes::kGet, Bytes{}, 5)), "42/1");
        }
        for (int i = 0; i < kUnknown; ++i) {
            EXPECT_EQ(Ask(port, qtest::bytes::Frame(99, Bytes{}, 0)), "none");
        }
        EXPECT_EQ(mismatches[0], "");
        EXPECT_EQ(keeper.Stop(), 0);

        const std::string log = testutil::ReadFile(log_path);
        std::vector<std::string> requests, events;
        for (const std::string& line : PeerLines(log)) {
            (line == kMalformedLine || line == kUnknownLine ? events : requests).push_back(line);
        }
        std::vector<std::string> expected;
        if (c.log_requests) {
            for (const auto& client : lines)
                expected.insert(expected.end(), client.begin(), client.end());
        }
        std::sort(expected.begin(), expected.end());
        std::sort(requests.begin(), requests.end());
        EXPECT_TRUE(requests == expected)
            << requests.size() << " lines about requests, " << expected.size() << " wanted";
        if (!c.log_requests) {
            EXPECT_LT(LogLines(log).size(), 20u) << log;
        }

        // Every request counted; each malformed or unknown frame either
        // written as an event or counted as left out.
        std::map<std::string, long> counts = CycleCounts(long{kClients} * c.cycles);
        counts["reg-ack"] += kMaxEndpoints;
        counts["reg-nak6"] = 2;
        counts["get-nak1"] = kMalformed;
        counts["unknown-type"] = kUnknown;
        counts["requests"] += kMaxEndpoints + 2 + kMalformed;
        counts["connections"] += kMaxEndpoints + 2 + kMalformed + kUnknown;
        counts["log-lines-left-out"] = kMalformed + kUnknown - static_cast<long>(events.size());
        EXPECT_EQ(AddedUp(log, 0), WithZeros(counts)) << LastSummary(log);
        EXPECT_GT(events.size(), 0u) << log;
    }
}

// A flood of malformed and unknown frames from 200 addresses writes at most
// RequestLog::kEventLinesPerSecond lines a second in all, not per address:
// a few lines over the run, the rest counted as left out.
TEST_F(KeeperLog, AFrameFloodFromManyAddressesWritesAFewLinesASecond) {
    constexpr int kLinesPerSecond = 5;  // RequestLog::kEventLinesPerSecond
    constexpr int kClients = 4, kSources = 200;
    constexpr long long kFloodMs = 2500;
    const auto started = Clock::now();
    StartKeeper({"--memory"});
    const std::uint16_t port = keeper_.port();
    std::atomic<long> malformed{0}, unknown{0}, unexpected{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
        clients.emplace_back([&, t] {
            // 127.0.1.1 to 127.0.1.200, each client its own share.
            for (int n = t; testutil::MsSince(started) < kFloodMs; n += kClients) {
                const std::string source = "127.0.1." + std::to_string(1 + n % kSources);
                const bool bad_length = n % 3 != 0;
                const Bytes frame = bad_length ? qtest::bytes::Frame(qtest::bytes::kReg, Bytes{}, 5)
                                               : qtest::bytes::Frame(99, Bytes{}, 0);
                const auto e = Exchanged(port, frame, source.c_str());
                const std::string got = keepertest::Outcome(qtest::bytes::Parse(e.reply));
                if (got != (bad_length ? "22/1" : "none") || !e.closed) ++unexpected;
                ++(bad_length ? malformed : unknown);
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(keeper_.Stop(), 0);
    const long long ran_ms = testutil::MsSince(started);
    EXPECT_EQ(unexpected.load(), 0);

    const std::string log = Log();
    const std::vector<std::string> lines = PeerLines(log);
    // Seconds the keeper's budget may have started in while it ran.
    const long long seconds = ran_ms / 1000 + 2;
    const long sent = malformed + unknown;
    EXPECT_GT(sent, 20 * kLinesPerSecond * seconds) << "too small a flood to tell";
    EXPECT_GT(lines.size(), 0u);
    EXPECT_LE(static_cast<long long>(lines.size()), kLinesPerSecond * seconds)
        << lines.size() << " lines in " << ran_ms << " ms";
    for (const std::string& line : lines) {
        EXPECT_TRUE(line == kUnknownLine ||
                    line == "reg (type 20 length 5): NAK 1 (malformed request)")
            << line;
    }
    EXPECT_EQ(AddedUp(log, 0),
              WithZeros({{"requests", malformed},
                         {"reg-nak1", malformed},
                         {"unknown-type", unknown},
                         {"connections", sent},
                         {"log-lines-left-out", sent - static_cast<long>(lines.size())}}))
        << LastSummary(log);
    RecordProperty("frames", static_cast<int>(sent));
    RecordProperty("lines", static_cast<int>(lines.size()));
}

}  // namespace
