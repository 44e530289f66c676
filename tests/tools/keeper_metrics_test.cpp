// The keeper's metrics page answers an operator's questions: how long
// requests take (the duration histogram against the request counters, on a
// slow disk), how full the keeper is (open connections against the
// configured limits), which build runs; and, with PostgreSQL, the
// registry's total as two keepers on one database report it, and the
// registrations listed page by page from the database without the loop
// waiting for it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "keeper_load.h"
#include "keeper_test_util.h"
#include "process_util.h"
#include "protocol_test_util.h"
#if MCUKEEPER_WITH_POSTGRES
#include "pg_server.h"
#endif

namespace {

using keeperload::Ask;
using keepertest::InCi;
using keepertest::SleepMs;
using testutil::HttpAnswer;
using testutil::HttpGet;
using testutil::KeeperProcess;
using testutil::MetricsSeries;
using testutil::TempDir;

const char* const kOperations[] = {"register", "unregister", "lookup"};
const char* const kOutcomes[] = {"ack", "1", "2", "3", "4", "5", "6", "7"};

std::string Labels(const std::string& operation, const std::string& outcome) {
    return "operation=\"" + operation + "\",outcome=\"" + outcome + "\"";
}

using keepertest::OnPath;

// One request from the loopback address `source` (127.x.y.z), its reply's
// code as keeperload::Answer::code gives it.
int AskFrom(const char* source, std::uint16_t port, const qtest::bytes::Bytes& request) {
    keeperload::Answer answer;
    answer.reply = qtest::bytes::Parse(keepertest::Exchanged(port, request, source, 5000).reply);
    return answer.code();
}

class KeeperMetrics : public ::testing::Test {
  protected:
    // Starts a keeper with --http on a free port, and any other `args`;
    // returns its HTTP port.
    std::uint16_t StartKeeper(KeeperProcess& keeper, std::vector<std::string> args,
                              const std::string& name = "keeper") {
        const std::uint16_t http = testutil::UnusedPort();
        args.push_back("--http");
        args.push_back("127.0.0.1:" + std::to_string(http));
        const std::string log = dir_.path() + "/" + name + ".log";
        EXPECT_TRUE(keeper.Start(args, log)) << keeper.error() << testutil::ReadFile(log);
        return http;
    }
    static std::string Metrics(std::uint16_t http) {
        const HttpAnswer a = HttpGet(http, "/metrics");
        EXPECT_EQ(a.status, 200);
        return a.body;
    }
    // promtool's verdict on `page` (skipped where it is missing, outside CI).
    void ExpectPromtoolClean(const std::string& page) {
        const std::string promtool = OnPath("promtool");
        if (promtool.empty()) {
            if (InCi()) ADD_FAILURE() << "promtool is not installed";
            return;
        }
        const std::string file = dir_.path() + "/metrics.txt";
        std::ofstream(file) << page;
        const testutil::ProcessResult check =
            testutil::RunProcess({"/bin/sh", "-c", promtool + " check metrics < " + file});
        EXPECT_EQ(check.exit_status, 0) << check.output << page;
    }

    TempDir dir_;
};

// Every request counted is timed once, in the cell it is counted in, from
// its last byte read to its reply written: on a disk whose syncs take
// kSyncMs, no acknowledged registration can be timed below that.
TEST_F(KeeperMetrics, RequestDurationsMatchTheRequestCountersAndIncludeTheCommit) {
    constexpr int kSyncMs = 60;
    const std::string flag = dir_.path() + "/slow";
    KeeperProcess keeper;
    keeper.set_launcher({"env", std::string("LD_PRELOAD=") + SLOW_SYNC_PATH,
                         "SLOW_SYNC_MS=" + std::to_string(kSyncMs), "SLOW_SYNC_WHILE=" + flag});
    // Changes only from 127.0.0.1: 127.0.0.2 gets code 7, answered at once.
    const std::uint16_t http = StartKeeper(
        keeper, {"--db", dir_.path() + "/k.db", "--quiet", "--allow-changes", "127.0.0.1/32"});
    std::ofstream(flag).put('1');

    using namespace qtest::bytes;
    const struct {
        Bytes request;
        const char* source;
        int code;  // -1: no reply (an unknown type is not counted)
    } cases[] = {
        {Reg("m-a"), "127.0.0.1", 0},
        {Reg("m-b"), "127.0.0.1", 0},
        {Reg("m-a"), "127.0.0.1", 2},
        {Unreg("m-none"), "127.0.0.1", 3},
        {Unreg("m-b"), "127.0.0.1", 0},
        {Get("m-"), "127.0.0.1", 0},
        {Get("zz-"), "127.0.0.1", 4},
        {Reg(""), "127.0.0.1", 1},
        {Reg("m-c"), "127.0.0.2", 7},
        {Unreg("m-a"), "127.0.0.2", 7},
        {Get("m-"), "127.0.0.2", 0},
        {Frame(static_cast<std::uint16_t>(kReg + 70), Bytes(4)), "127.0.0.1", -1},
    };
    // The table three times over from four clients at once: requests share
    // batches, and replies go out from every path.
    std::vector<std::thread> clients;
    std::vector<std::string> failures[4];
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (const auto& c : cases) {
                    const int code = AskFrom(c.source, keeper.port(), c.request);
                    // Other clients register and unregister the same ids:
                    // only the kind of answer is certain for those.
                    if (c.code >= 0 && code < 0) failures[t].push_back("no reply");
                }
            }
        });
    }
    for (std::thread& c : clients) c.join();
    for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
    std::filesystem::remove(flag);

    const std::string page = Metrics(http);
    double timed = 0;
    for (const char* op : kOperations) {
        for (const char* outcome : kOutcomes) {
            const std::string labels = Labels(op, outcome);
            const double counted = MetricsSeries(page, "mcukeeper_requests_total{" + labels + "}");
            const std::string name = "mcukeeper_request_duration_seconds";
            EXPECT_EQ(MetricsSeries(page, name + "_count{" + labels + "}"), counted) << labels;
            EXPECT_EQ(MetricsSeries(page, name + "_bucket{" + labels + ",le=\"+Inf\"}"), counted)
                << labels;
            EXPECT_GE(MetricsSeries(page, name + "_sum{" + labels + "}"), 0) << labels;
            timed += counted;
        }
    }
    // Each answered request of the table is counted: 11 of the 12 cases.
    EXPECT_EQ(timed, 4 * 3 * 11);
    EXPECT_EQ(MetricsSeries(page, "mcukeeper_requests_unknown_type_total"), 4 * 3);
    const std::string acked = Labels("register", "ack");
    const double registered =
        MetricsSeries(page, "mcukeeper_request_duration_seconds_count{" + acked + "}");
    ASSERT_GT(registered, 0);
    EXPECT_EQ(
        MetricsSeries(page, "mcukeeper_request_duration_seconds_bucket{" + acked + ",le=\"0.05\"}"),
        0)
        << page;
    EXPECT_GE(MetricsSeries(page, "mcukeeper_request_duration_seconds_sum{" + acked + "}"),
              registered * kSyncMs / 1000.0 * 0.9);
    // Refused at once, without the store: well below a sync.
    const std::string refused = Labels("register", "7");
    EXPECT_EQ(MetricsSeries(
                  page, "mcukeeper_request_duration_seconds_bucket{" + refused + ",le=\"0.05\"}"),
              MetricsSeries(page, "mcukeeper_request_duration_seconds_count{" + refused + "}"));
    ExpectPromtoolClean(page);
    EXPECT_EQ(keeper.Stop(), 0);
}

TEST_F(KeeperMetrics, GaugesShowTheLimitsTheOpenConnectionsAndTheBuild) {
    KeeperProcess keeper;
    const std::uint16_t http =
        StartKeeper(keeper, {"--memory", "--quiet", "--max-connections", "40",
                             "--max-connections-per-source", "6", "--max-endpoints", "1234"});
    std::string page = Metrics(http);
    EXPECT_EQ(MetricsSeries(page, "mcukeeper_connections_max"), 40);
    EXPECT_EQ(MetricsSeries(page, "mcukeeper_connections_per_source_max"), 6);
    EXPECT_EQ(MetricsSeries(page, "mcukeeper_registrations_max"), 1234);
    EXPECT_EQ(MetricsSeries(page, "mcukeeper_connections_open"), 0);

    // The version --version prints: "mcukeeper (Quorvane) 1.2.3".
    const testutil::ProcessResult version = testutil::RunProcess({MCUKEEPER_PATH, "--version"});
    const std::string first = version.output.substr(0, version.output.find('\n'));
    const std::string number = first.substr(first.rfind(' ') + 1);
    ASSERT_FALSE(number.empty()) << version.output;
    EXPECT_EQ(MetricsSeries(page, "mcukeeper_build_info{version=\"" + number + "\"}"), 1) << page;

    // Five connections with half a request each hold a slot (the first
    // byte gets them accepted at once), then let go of it.
    auto open_now = [&] { return MetricsSeries(Metrics(http), "mcukeeper_connections_open"); };
    auto wait_for = [&](double wanted) {
        const auto start = std::chrono::steady_clock::now();
        while (open_now() != wanted && testutil::MsSince(start) < 3000) SleepMs(20);
        return open_now();
    };
    std::vector<int> held;
    for (int i = 0; i < 5; ++i) {
        const int fd = testutil::ConnectLoopback(keeper.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, "\x00", 1, MSG_NOSIGNAL), 1);
        held.push_back(fd);
    }
    EXPECT_EQ(wait_for(5), 5);
    for (const int fd : held) close(fd);
    EXPECT_EQ(wait_for(0), 0);
    // Answered requests leave nothing open either.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(keeperload::Register(keeper.port(), "g" + std::to_string(i)), 0);
    EXPECT_EQ(wait_for(0), 0);
    EXPECT_EQ(keeper.Stop(), 0);
}

// Whether the settings file on disk is what the keeper runs: 1 from the
// start, 0 after a reload that did not take (the time of the last good one
// kept), 1 again with a later time once one takes.
TEST_F(KeeperMetrics, ReloadOutcomeAndTimeOfTheLastGoodOne) {
    const std::string config = dir_.path() + "/keeper.conf";
    std::ofstream(config) << "memory = true\ndeadline-ms = 1000\n";
    KeeperProcess keeper;
    const std::uint16_t http = StartKeeper(keeper, {"--config", config});
    const char* const kOk = "mcukeeper_config_last_reload_successful";
    const char* const kWhen = "mcukeeper_config_last_reload_success_timestamp_seconds";
    std::string page = Metrics(http);
    EXPECT_EQ(MetricsSeries(page, kOk), 1);
    const double started = MetricsSeries(page, kWhen);
    EXPECT_NEAR(started, MetricsSeries(page, "process_start_time_seconds"), 1.0) << page;

    // Reloads `text`; the page once the outcome shows as `ok`.
    auto reload = [&](const std::string& text, double ok) {
        std::ofstream(config) << text;
        EXPECT_EQ(kill(keeper.pid(), SIGHUP), 0);
        const auto start = std::chrono::steady_clock::now();
        std::string now = Metrics(http);
        while (MetricsSeries(now, kOk) != ok && testutil::MsSince(start) < 5000) {
            SleepMs(20);
            now = Metrics(http);
        }
        return now;
    };
    page = reload("memory = true\ndeadline-ms = 0\n", 0);
    EXPECT_EQ(MetricsSeries(page, kOk), 0) << page;
    EXPECT_EQ(MetricsSeries(page, kWhen), started);
    SleepMs(20);
    page = reload("memory = true\ndeadline-ms = 2000\n", 1);
    EXPECT_EQ(MetricsSeries(page, kOk), 1) << page;
    EXPECT_GT(MetricsSeries(page, kWhen), started);
    ExpectPromtoolClean(page);
    EXPECT_EQ(keeper.Stop(), 0);
}

// Lines about single connections beyond 5 a second are left out of the
// log: the page counts them, as the summary line does.
TEST_F(KeeperMetrics, LogLinesLeftOutAreCounted) {
    KeeperProcess keeper;
    const std::uint16_t http = StartKeeper(
        keeper, {"--memory", "--quiet", "--allow", "127.0.0.2", "--http-allow", "127.0.0.1"});
    constexpr int kRefused = 12;
    for (int i = 0; i < kRefused; ++i) {
        const keepertest::Exchange e =
            keepertest::Exchanged(keeper.port(), qtest::bytes::Bytes{0, 0, 0, 0}, "127.0.0.1");
        ASSERT_TRUE(e.closed);
    }
    const double left_out = MetricsSeries(Metrics(http), "mcukeeper_log_lines_left_out_total");
    EXPECT_EQ(keeper.Stop(), 0);
    const std::string log = testutil::ReadFile(dir_.path() + "/keeper.log");
    std::size_t logged = 0;
    for (std::size_t at = 0; (at = log.find("not in the allow list", at)) != std::string::npos;
         ++at) {
        ++logged;
    }
    EXPECT_GE(left_out, 1);
    EXPECT_EQ(left_out, static_cast<double>(kRefused - logged)) << log;
    EXPECT_NE(keepertest::LastSummary(log).find("log-lines-left-out=" +
                                                std::to_string(kRefused - logged)),
              std::string::npos)
        << log;
}

#if MCUKEEPER_WITH_POSTGRES

// The ids of a database's registry, in the listing's order.
std::vector<std::string> RegistryIds(const testutil::PgServer& pg, const std::string& db) {
    std::string out;
    EXPECT_TRUE(pg.Sql(db, "SELECT id FROM mcukeeper_endpoints ORDER BY id", out));
    std::vector<std::string> ids;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) ids.push_back(line);
    }
    return ids;
}

double RegistryCount(const testutil::PgServer& pg, const std::string& db) {
    std::string out;
    EXPECT_TRUE(pg.Sql(db, "SELECT count(*) FROM mcukeeper_endpoints", out));
    return std::atof(out.c_str());
}

TEST_F(KeeperMetrics, TwoKeepersOnOnePostgresReportTheRegistrysTotal) {
    KEEPERTEST_REQUIRE_POSTGRES();
    testutil::PgServer pg;
    std::string error;
    ASSERT_TRUE(pg.Start(error)) << error;
    ASSERT_TRUE(pg.CreateDatabase("t_total"));
    KeeperProcess a, b;
    const std::uint16_t http_a = StartKeeper(a, {"--postgres", pg.Conninfo("t_total")}, "a");
    const std::uint16_t http_b = StartKeeper(b, {"--postgres", pg.Conninfo("t_total")}, "b");

    // Changes on both, at once: registrations, some refused as already
    // there, unregistrations.
    std::thread on_a([&] {
        for (int i = 0; i < 60; ++i) keeperload::Register(a.port(), "t-" + std::to_string(i));
        for (int i = 0; i < 60; i += 3)
            Ask(a.port(), qtest::bytes::Unreg("t-" + std::to_string(i)));
    });
    std::thread on_b([&] {
        for (int i = 30; i < 100; ++i) keeperload::Register(b.port(), "t-" + std::to_string(i));
    });
    on_a.join();
    on_b.join();
    const auto last_change = std::chrono::steady_clock::now();
    const double total = RegistryCount(pg, "t_total");
    ASSERT_GT(total, 60);

    double seen_a = -1, seen_b = -1;
    while (testutil::MsSince(last_change) < 5000) {
        seen_a = MetricsSeries(Metrics(http_a), "mcukeeper_registrations");
        seen_b = MetricsSeries(Metrics(http_b), "mcukeeper_registrations");
        if (seen_a == total && seen_b == total) break;
        SleepMs(100);
    }
    EXPECT_EQ(seen_a, total);
    EXPECT_EQ(seen_b, total);
    EXPECT_LT(testutil::MsSince(last_change), 5000);
    ExpectPromtoolClean(Metrics(http_a));
    EXPECT_EQ(a.Stop(), 0);
    EXPECT_EQ(b.Stop(), 0);
}

// The text of a JSON string starting at body[at] (after its opening quote),
// unescaped; `at` ends past its closing quote.
std::string JsonString(const std::string& body, std::size_t& at) {
    std::string text;
    while (at < body.size() && body[at] != '"') {
        if (body[at] == '\\' && at + 1 < body.size()) {
            const char e = body[at + 1];
            if (e == 'u') {
                text += static_cast<char>(std::stoi(body.substr(at + 2, 4), nullptr, 16));
                at += 6;
                continue;
            }
            text += e;
            at += 2;
            continue;
        }
        text += body[at++];
    }
    ++at;
    return text;
}

std::string UrlEncoded(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Pages through /registrations with pages of `limit`; the ids listed, or
// stops at the first answer that is not 200 (its status in `status`).
std::vector<std::string> ListAll(std::uint16_t http, int limit, int& status, int& pages) {
    std::vector<std::string> listed;
    std::string after;
    pages = 0;
    for (;;) {
        const HttpAnswer a =
            HttpGet(http, "/registrations?limit=" + std::to_string(limit) +
                              (after.empty() ? "" : "&after=" + UrlEncoded(after)));
        status = a.status;
        if (a.status != 200) return listed;
        ++pages;
        std::size_t at = 0;
        int on_page = 0;
        while ((at = a.body.find("{\"id\":\"", at)) != std::string::npos) {
            at += 7;
            listed.push_back(JsonString(a.body, at));
            ++on_page;
        }
        EXPECT_LE(on_page, limit);
        const std::size_t next = a.body.find("\"next_after\":\"");
        if (next == std::string::npos) {
            EXPECT_EQ(a.body.substr(a.body.size() - 4), "\n]}\n");
            return listed;
        }
        std::size_t from = next + 14;
        after = JsonString(a.body, from);
        EXPECT_EQ(after, listed.back());
        if (pages > 100) {
            ADD_FAILURE() << "paging does not end";
            return listed;
        }
    }
}

TEST_F(KeeperMetrics, RegistrationsArePagedFromAPostgresRegistry) {
    KEEPERTEST_REQUIRE_POSTGRES();
    testutil::PgServer pg;
    std::string error;
    ASSERT_TRUE(pg.Start(error)) << error;
    ASSERT_TRUE(pg.CreateDatabase("t_list"));
    KeeperProcess keeper;
    const std::uint16_t http = StartKeeper(keeper, {"--postgres", pg.Conninfo("t_list")});
    // An empty registry is one empty page.
    int status = 0, pages = 0;
    EXPECT_TRUE(ListAll(http, 10, status, pages).empty());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(pages, 1);

    // Most rows straight into the table (another writer, as far as this
    // keeper knows), ids that need escaping in JSON and in the URL among
    // them, and a few through the keeper.
    std::string ignored;
    ASSERT_TRUE(pg.Sql("t_list",
                       "INSERT INTO mcukeeper_endpoints (id) SELECT 'dev-' || lpad(g::text, 5, '0')"
                       " FROM generate_series(1, 2345) g;"
                       " INSERT INTO mcukeeper_endpoints (id) VALUES ('q\"uote'), ('back\\slash'),"
                       " ('a&b=c'), ('p%41'), ('x+y'), ('~tilde');"
                       " UPDATE mcukeeper_meta SET registrations ="
                       " (SELECT count(*) FROM mcukeeper_endpoints)",
                       ignored));
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(keeperload::Register(keeper.port(), "via-keeper-" + std::to_string(i)), 0);
    }
    ASSERT_EQ(Ask(keeper.port(), qtest::bytes::Unreg("dev-00007")).code(), 0);
    const std::vector<std::string> expected = RegistryIds(pg, "t_list");
    ASSERT_EQ(expected.size(), 2345u + 6 + 5 - 1);

    // Pages of one slice as the database is asked for it, of a slice and
    // one more, of several slices: each lists the registry exactly, in
    // order.
    for (const int limit : {1000, 1001, 1500}) {
        const std::vector<std::string> listed = ListAll(http, limit, status, pages);
        EXPECT_EQ(status, 200) << "limit " << limit;
        EXPECT_EQ(pages, static_cast<int>((expected.size() + limit - 1) / limit)) << limit;
        EXPECT_EQ(listed, expected) << "limit " << limit;
    }
    // The default page, and a small one starting after an id that needs
    // escaping.
    const struct {
        std::string target;
        std::string next_after;
    } pages_asked[] = {
        {"/registrations", expected[999]},
        {"/registrations?limit=3&after=" + UrlEncoded("a&b=c"),
         expected[std::find(expected.begin(), expected.end(), "a&b=c") - expected.begin() + 3]},
    };
    for (const auto& p : pages_asked) {
        const HttpAnswer a = HttpGet(http, p.target);
        EXPECT_EQ(a.status, 200) << p.target;
        std::size_t at = a.body.find("\"next_after\":\"");
        ASSERT_NE(at, std::string::npos) << p.target;
        at += 14;
        EXPECT_EQ(JsonString(a.body, at), p.next_after) << p.target;
    }

    // A listing the database makes wait (its table locked): the loop goes
    // on answering meanwhile, the page comes once the lock is gone.
    std::thread locker([&] {
        std::string out;
        pg.Sql("t_list",
               "BEGIN; LOCK TABLE mcukeeper_endpoints IN ACCESS EXCLUSIVE MODE;"
               " SELECT pg_sleep(2.5); COMMIT;",
               out);
    });
    SleepMs(500);
    const auto asked = std::chrono::steady_clock::now();
    HttpAnswer waited;
    std::thread lister([&] { waited = HttpGet(http, "/registrations?limit=50", 10000); });
    SleepMs(300);
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(HttpGet(http, "/healthz", 2000).status, 200);
        EXPECT_GT(MetricsSeries(Metrics(http), "mcukeeper_connections_max"), 0);
        EXPECT_LT(testutil::MsSince(start), 500);
        SleepMs(100);
    }
    lister.join();
    locker.join();
    EXPECT_GE(testutil::MsSince(asked), 1000) << "the listing did not wait for the lock";
    EXPECT_EQ(waited.status, 200);
    EXPECT_NE(waited.body.find("\"next_after\":\"" + expected[49] + "\""), std::string::npos)
        << waited.body;

    // Without the database: refused at once, not left waiting.
    ASSERT_TRUE(pg.Stop("fast"));
    const auto stopped = std::chrono::steady_clock::now();
    while (HttpGet(http, "/registrations").status != 503 && testutil::MsSince(stopped) < 10000) {
        SleepMs(100);
    }
    EXPECT_EQ(HttpGet(http, "/registrations", 2000).status, 503);
    EXPECT_EQ(keeper.Stop(), 0);
}

#endif

}  // namespace
