// The keeper's HTTP side (--http) with real processes: the metrics page as
// promtool and a real Prometheus server read it, its counts against the
// requests made, readiness following a PostgreSQL server that goes away and
// comes back, the registrations listed page by page, and the protocol port
// unhurt by a stalled scraper and a thousand idle HTTP connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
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
using testutil::KeeperProcess;
using testutil::TempDir;

using keepertest::OnPath;

using testutil::ConnectLoopback;
using testutil::HttpAnswer;
using testutil::HttpGet;
using testutil::MetricsSeries;

// Builds the exact series name of the request counter for one operation and outcome, labels in
// this order, so the same string serves as a map key and as the name looked up on the metrics
// page; ("register", "ack") gives mcukeeper_requests_total{operation="register",outcome="ack"}.
std::string Requests(const char* operation, const char* outcome) {
    return std::string("mcukeeper_requests_total{operation=\"") + operation + "\",outcome=\"" +
           outcome + "\"}";
}

// A program of the test's own running as a child, killed when it goes.
class Child {
  public:
    // Forks; the child sends stdout and stderr to `log_path` when that file opens (otherwise it
    // keeps the test's own) and runs argv[0] as a path, since execv does not search PATH, exiting
    // 127 if the exec fails. The parent gets true whenever a child exists, so a failed exec only
    // shows in the log.
    bool Start(const std::vector<std::string>& argv, const std::string& log_path) {
        pid_ = fork();
        if (pid_ == 0) {
            const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (log >= 0) {
                dup2(log, STDOUT_FILENO);
                dup2(log, STDERR_FILENO);
            }
            std::vector<char*> args;
            // The c_str pointers stay valid because `argv` outlives the execv call; the const_cast
            // is only for execv's signature.
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        return pid_ > 0;
    }
    // SIGTERM first, then up to about 5 s of polling (100 × 50 ms), then SIGKILL and a blocking
    // wait, so the child is always reaped; nothing is done if Start never ran or fork failed.
    ~Child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            SleepMs(50);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

  private:
    // -1 until Start; 0 only inside the forked child, which never returns from Start because it
    // either execs or calls _exit.
    pid_t pid_ = -1;
};

// Each test gets its own TempDir for databases, logs and configs; http_port_ is the HTTP port of
// the keeper last started by StartKeeper, which Metrics and the tests' HTTP requests use.
class KeeperHttp : public ::testing::Test {
  protected:
    // Starts a keeper with --http on a free port, and any other `args`.
    void StartKeeper(KeeperProcess& keeper, std::vector<std::string> args) {
        // The test picks the HTTP port so it is known before the keeper starts; the protocol port,
        // by contrast, is read back afterwards through keeper.port().
        http_port_ = testutil::UnusedPort();
        args.push_back("--http");
        args.push_back("127.0.0.1:" + std::to_string(http_port_));
        const std::string log = dir_.path() + "/keeper.log";
        // An ASSERT in a void helper only returns from the helper, so the calling test carries on;
        // on failure the keeper's error and its whole log are printed.
        ASSERT_TRUE(keeper.Start(args, log)) << keeper.error() << testutil::ReadFile(log);
    }
    // A status other than 200 is recorded as a failure, but the body is still returned, so each
    // series looked up in it fails on its own.
    std::string Metrics() {
        const HttpAnswer a = HttpGet(http_port_, "/metrics");
        EXPECT_EQ(a.status, 200);
        return a.body;
    }
    // A tool CI installs: missing there is a failure, elsewhere a skip.
    std::string Tool(const std::string& name) {
        // An empty path means the tool was not found; in CI this is recorded as a non-fatal
        // failure, and the empty path is returned either way, so callers skip the tool's part.
        const std::string path = OnPath(name);
        if (path.empty() && InCi()) ADD_FAILURE() << name << " is not installed";
        return path;
    }

    TempDir dir_;
    std::uint16_t http_port_ = 0;
};

TEST_F(KeeperHttp, MetricsCountExactlyTheRequestsMadeAndPassPromtool) {
    KeeperProcess keeper;
    StartKeeper(keeper, {"--db", dir_.path() + "/k.db", "--quiet"});
    // Taken before any request: no registrations, ready = 1. It is kept so the accepted-connection
    // count can be taken as a difference.
    const std::string before = Metrics();
    EXPECT_EQ(MetricsSeries(before, "mcukeeper_registrations"), 0);
    EXPECT_EQ(MetricsSeries(before, "mcukeeper_ready"), 1);

    // Each request, the reply code it must get (0: ACK), and the series.
    const struct {
        // A nonzero code is counted under its number as the outcome label: the second "node-a"
        // registration gets 2 and lands in outcome="2".
        qtest::bytes::Bytes request;
        int code;
        const char* operation;
        const char* outcome;
    } cases[] = {
        {qtest::bytes::Reg("node-a"), 0, "register", "ack"},
        {qtest::bytes::Reg("node-b"), 0, "register", "ack"},
        {qtest::bytes::Reg("node-c"), 0, "register", "ack"},
        {qtest::bytes::Reg("node-a"), 2, "register", "2"},
        {qtest::bytes::Unreg("node-zz"), 3, "unregister", "3"},
        {qtest::bytes::Unreg("node-b"), 0, "unregister", "ack"},
        {qtest::bytes::Get("node-"), 0, "lookup", "ack"},
        {qtest::bytes::Get("other-"), 4, "lookup", "4"},
        {qtest::bytes::Reg(""), 1, "register", "1"},
    };
    // operator[] makes any series that was never requested read as 0, which the loop over all
    // cells below relies on.
    std::map<std::string, int> expected;
    for (const auto& c : cases) {
        // Each request goes over its own connection; the ASSERT stops at the first unexpected
        // code, so counts are never compared against requests that did not go as planned.
        ASSERT_EQ(Ask(keeper.port(), c.request).code(), c.code);
        ++expected[Requests(c.operation, c.outcome)];
    }
    const std::string page = Metrics();
    // Checks all 3 × 8 operation/outcome cells, so a request counted in the wrong cell shows up as
    // one cell too high and another too low.
    for (const char* op : {"register", "unregister", "lookup"}) {
        for (const char* outcome : {"ack", "1", "2", "3", "4", "5", "6", "7"}) {
            const std::string series = Requests(op, outcome);
            EXPECT_EQ(MetricsSeries(page, series), expected[series]) << series;
            // Every request answered is timed once, in its own cell.
            const std::string labels =
                std::string("operation=\"") + op + "\",outcome=\"" + outcome + "\"";
            EXPECT_EQ(
                MetricsSeries(page, "mcukeeper_request_duration_seconds_count{" + labels + "}"),
                expected[series])
                << labels;
        }
    }
    // The difference between the two pages leaves only the connections made for the cases: 9
    // cases, 9 connections.
    const double accepted = MetricsSeries(page, "mcukeeper_connections_accepted_total") -
                            MetricsSeries(before, "mcukeeper_connections_accepted_total");
    EXPECT_EQ(accepted, std::size(cases));
    // node-a, node-b and node-c are registered, node-b is removed, and the duplicate and the empty
    // id are refused, which leaves 2.
    EXPECT_EQ(MetricsSeries(page, "mcukeeper_registrations"), 2);
    // Requests made one after another: each its own batch.
    const double batches = MetricsSeries(page, "mcukeeper_batches_committed_total");
    // The test expects a batch for every request, look-ups and refusals included: 9 batches, each
    // of size 1, so the size sum is 9 and every observation falls in the le="1" bucket.
    EXPECT_EQ(batches, std::size(cases));
    EXPECT_EQ(MetricsSeries(page, "mcukeeper_batch_size_count"), batches);
    EXPECT_EQ(MetricsSeries(page, "mcukeeper_batch_size_sum"), std::size(cases));
    EXPECT_EQ(MetricsSeries(page, "mcukeeper_batch_size_bucket{le=\"1\"}"), batches);
    EXPECT_EQ(MetricsSeries(page, "mcukeeper_commit_seconds_count"), batches);
    EXPECT_EQ(MetricsSeries(page, "mcukeeper_batches_failed_total"), 0);
    EXPECT_EQ(MetricsSeries(page, "mcukeeper_store_errors_total"), 0);
    // The process series depend on the machine, so they are only bounded; the start time must be
    // within 120 s of now.
    EXPECT_GE(MetricsSeries(page, "mcukeeper_log_lines_dropped_total"), 0);
    EXPECT_GT(MetricsSeries(page, "process_resident_memory_bytes"), 0);
    EXPECT_GT(MetricsSeries(page, "process_open_fds"), 3);
    EXPECT_GE(MetricsSeries(page, "process_cpu_seconds_total"), 0);
    EXPECT_NEAR(MetricsSeries(page, "process_start_time_seconds"),
                static_cast<double>(time(nullptr)), 120);

    // promtool check metrics reads the page from standard input, hence the file, the shell and the
    // redirect.
    const std::string promtool = Tool("promtool");
    if (!promtool.empty()) {
        const std::string file = dir_.path() + "/metrics.txt";
        std::ofstream(file) << page;
        const testutil::ProcessResult check =
            testutil::RunProcess({"/bin/sh", "-c", promtool + " check metrics < " + file});
        EXPECT_EQ(check.exit_status, 0) << check.output << page;
    }

    // The other paths, and what is not served.
    const struct {
        // For HEAD, `body_has` is empty because there is no body; find("") returns 0, so that
        // check always passes.
        const char* method;
        const char* target;
        int status;
        const char* body_has;
    } paths[] = {
        {"GET", "/healthz", 200, "ok"},
        {"GET", "/readyz", 200, "ready"},
        {"HEAD", "/metrics", 200, ""},
        {"GET", "/nothing", 404, "not found"},
        {"POST", "/metrics", 405, "GET"},
        {"GET", "/registrations?limit=0", 400, "limit"},
        {"GET", "/registrations?limit=10001", 400, "limit"},
        {"GET", "/registrations?limit=x", 400, "limit"},
    };
    for (const auto& p : paths) {
        // Limits 0, 10001 and a non-number are refused with 400, while the stalled-scraper test
        // below asks for limit=10000.
        const HttpAnswer a = HttpGet(http_port_, p.target, 10000, p.method);
        EXPECT_EQ(a.status, p.status) << p.method << " " << p.target;
        EXPECT_NE(a.body.find(p.body_has), std::string::npos) << p.target << ": " << a.body;
    }
    EXPECT_EQ(keeper.Stop(), 0);
}

// In turn: a host name rather than an address, no port, an empty port, port 65536, no address, and
// a non-numeric port; --port 0 keeps the protocol port from colliding with anything.
TEST_F(KeeperHttp, AnHttpAddressThatCannotBeUsedStopsTheStart) {
    // Malformed: a usage error, status 64.
    for (const char* value :
         {"localhost:9340", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", ":9340", "127.0.0.1:x"}) {
        const testutil::ProcessResult r =
            testutil::RunProcess({MCUKEEPER_PATH, "--memory", "--port", "0", "--http", value});
        EXPECT_EQ(r.exit_status, 64) << value << ": " << r.output;
        EXPECT_NE(r.output.find("--http needs ADDR:PORT"), std::string::npos) << r.output;
    }
    // Well-formed but taken by another keeper: status 1, nothing served.
    KeeperProcess first;
    StartKeeper(first, {"--memory"});
    const testutil::ProcessResult second =
        testutil::RunProcess({MCUKEEPER_PATH, "--memory", "--port", "0", "--http",
                              "127.0.0.1:" + std::to_string(http_port_)});
    // Exit 1 without "listening on" means the second keeper gives up before it serves the protocol
    // port; the first must still answer afterwards.
    EXPECT_EQ(second.exit_status, 1) << second.output;
    EXPECT_NE(second.output.find("cannot serve HTTP on 127.0.0.1:" + std::to_string(http_port_)),
              std::string::npos)
        << second.output;
    EXPECT_EQ(second.output.find("listening on"), std::string::npos) << second.output;
    EXPECT_EQ(HttpGet(http_port_, "/healthz").status, 200);
    EXPECT_EQ(first.Stop(), 0);
}

TEST_F(KeeperHttp, RegistrationsAreListedAcrossPages) {
    KeeperProcess keeper;
    StartKeeper(keeper, {"--memory", "--quiet"});
    std::set<std::string> registered;
    for (int i = 0; i < 25; ++i) {
        // The ids run dev-1000, dev-1007, …, dev-1168, all four digits long, so their string order
        // matches their numeric order; the std::set gives the order the listing must follow.
        const std::string id = "dev-" + std::to_string(1000 + i * 7);
        ASSERT_EQ(keeperload::Register(keeper.port(), id), 0);
        registered.insert(id);
    }
    // Removing dev-1007 leaves 24 ids, so pages of 10 hold 10, 10 and 4: three pages.
    ASSERT_EQ(Ask(keeper.port(), qtest::bytes::Unreg("dev-1007")).code(), 0);
    registered.erase("dev-1007");

    std::vector<std::string> listed;
    std::string after;
    int pages = 0;
    // Follows the cursor: each page after the first asks for ids after the previous page's
    // next_after, and the loop ends at a page without next_after.
    for (;;) {
        const HttpAnswer a = HttpGet(
            http_port_, "/registrations?limit=10" + (after.empty() ? "" : "&after=" + after));
        ASSERT_EQ(a.status, 200) << a.body;
        ++pages;
        std::size_t at = 0;
        int on_page = 0;
        // `{"id":"` is 7 characters long; the id is the text up to the next quote, so this scan
        // only handles ids without escaped quotes.
        while ((at = a.body.find("{\"id\":\"", at)) != std::string::npos) {
            at += 7;
            listed.push_back(a.body.substr(at, a.body.find('"', at) - at));
            ++on_page;
            // `"registered_at":"` is 17 characters long; the 20 characters after it must have T at
            // index 10 and Z at index 19.
            const std::size_t time_at = a.body.find("\"registered_at\":\"", at);
            ASSERT_NE(time_at, std::string::npos);
            // 2026-12-13T04:20:05Z
            const std::string when = a.body.substr(time_at + 17, 20);
            EXPECT_EQ(when.size(), 20u);
            EXPECT_EQ(when[10], 'T');
            EXPECT_EQ(when[19], 'Z');
        }
        EXPECT_LE(on_page, 10);
        const std::size_t next = a.body.find("\"next_after\":\"");
        if (next == std::string::npos) break;
        // `"next_after":"` is 14 characters long; the cursor must equal the last id listed, so no
        // id is skipped or repeated between pages.
        after = a.body.substr(next + 14, a.body.find('"', next + 14) - next - 14);
        ASSERT_EQ(after, listed.back());
        // Ten pages is far more than 24 ids need, so reaching it means the cursor never ends.
        ASSERT_LT(pages, 10) << "paging does not end";
    }
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(listed, std::vector<std::string>(registered.begin(), registered.end()));
    EXPECT_EQ(keeper.Stop(), 0);
}

TEST_F(KeeperHttp, PrometheusScrapesTheRequestCounter) {
    const std::string prometheus = Tool("prometheus");
    if (prometheus.empty()) GTEST_SKIP() << "prometheus is not installed";
    KeeperProcess keeper;
    StartKeeper(keeper, {"--memory", "--quiet"});
    // Five acknowledged registrations: the value Prometheus must eventually report.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(keeperload::Register(keeper.port(), "p" + std::to_string(i)), 0);

    const std::uint16_t prometheus_port = testutil::UnusedPort();
    const std::string config = dir_.path() + "/prometheus.yml";
    // One scrape of the keeper's HTTP port per second, using Prometheus's default path, /metrics.
    std::ofstream(config) << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                          << "scrape_configs:\n  - job_name: mcukeeper\n    static_configs:\n"
                          << "      - targets: ['127.0.0.1:" << http_port_ << "']\n";
    // The Child destructor stops the Prometheus server when the test ends, including on an ASSERT
    // return.
    Child server;
    ASSERT_TRUE(server.Start(
        {prometheus, "--config.file=" + config, "--storage.tsdb.path=" + dir_.path() + "/tsdb",
         "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)},
        dir_.path() + "/prometheus.log"));
    // The URL-encoded form of mcukeeper_requests_total{operation="register",outcome="ack"}.
    const std::string query =
        "/api/v1/query?query=mcukeeper_requests_total%7Boperation%3D%22register%22%2C"
        "outcome%3D%22ack%22%7D";
    std::string last;
    const auto start = std::chrono::steady_clock::now();
    bool found = false;
    // Polls every 500 ms for up to 60 s, since Prometheus must start and scrape before the query
    // returns anything; success needs the job label from the config and the sample value "5".
    while (!found && testutil::MsSince(start) < 60000) {
        SleepMs(500);
        const HttpAnswer a = HttpGet(prometheus_port, query, 5000);
        last = a.body;
        // {"status":"success","data":{"resultType":"vector","result":[{"metric":{...},"value":[t,"5"]}]}}
        found = a.status == 200 && a.body.find("\"job\":\"mcukeeper\"") != std::string::npos &&
                a.body.find(",\"5\"]") != std::string::npos;
    }
    EXPECT_TRUE(found) << last << testutil::ReadFile(dir_.path() + "/prometheus.log");
    EXPECT_EQ(keeper.Stop(), 0);
}

TEST_F(KeeperHttp, ReadyzFollowsTheDiskRefusingWrites) {
    KeeperProcess keeper;
    StartKeeper(keeper, {"--db", dir_.path() + "/k.db", "--quiet"});
    ASSERT_EQ(keeperload::Register(keeper.port(), "disk-a"), 0);
    EXPECT_EQ(HttpGet(http_port_, "/readyz").status, 200);

    // No file of the keeper may grow past one byte: a commit that needs
    // more room fails.
    rlimit tiny{1, RLIM_INFINITY};
    rlimit saved{};
    ASSERT_EQ(prlimit(keeper.pid(), RLIMIT_FSIZE, &tiny, &saved), 0);
    // `acked` starts at 1 for "disk-a", so it always counts the registrations stored; the loop
    // ends at the first refusal (code 5) or after 500 tries.
    int refused = 0, acked = 1;
    for (int i = 0; i < 500 && refused == 0; ++i) {
        const int code = keeperload::Register(keeper.port(), "disk-" + std::to_string(i));
        ASSERT_TRUE(code == 0 || code == 5) << code;
        (code == 0 ? acked : refused)++;
    }
    // Fails with a message when none of the 500 registrations was refused.
    ASSERT_EQ(refused, 1) << "no commit failed";
    EXPECT_EQ(HttpGet(http_port_, "/readyz").status, 503);
    // A look-up is still answered, and being only a read, it does not make
    // the keeper look ready while writes are refused.
    EXPECT_EQ(keeperload::Ask(keeper.port(), qtest::bytes::Get("disk-a")).code(), 0);
    // Still 503 after the successful look-up: a read does not restore readiness.
    EXPECT_EQ(HttpGet(http_port_, "/readyz").status, 503);
    std::string page = Metrics();
    EXPECT_EQ(MetricsSeries(page, "mcukeeper_ready"), 0);
    EXPECT_EQ(MetricsSeries(page, "mcukeeper_batches_failed_total"), 1);
    EXPECT_EQ(MetricsSeries(page, "mcukeeper_store_errors_total"), 1);
    EXPECT_EQ(MetricsSeries(page, Requests("register", "5")), 1);
    // The refused registration was not stored, so the count is exactly the acknowledged ones.
    EXPECT_EQ(MetricsSeries(page, "mcukeeper_registrations"), acked);

    // Room again: the next commit succeeds and the keeper is ready.
    ASSERT_EQ(prlimit(keeper.pid(), RLIMIT_FSIZE, &saved, nullptr), 0);
    ASSERT_EQ(keeperload::Register(keeper.port(), "disk-after"), 0);
    EXPECT_EQ(HttpGet(http_port_, "/readyz").status, 200);
    page = Metrics();
    EXPECT_EQ(MetricsSeries(page, "mcukeeper_ready"), 1);
    EXPECT_EQ(MetricsSeries(page, "mcukeeper_registrations"), acked + 1);
    // "disk-a", every acknowledgement in the loop, and "disk-after": acked + 1.
    EXPECT_EQ(MetricsSeries(page, Requests("register", "ack")), acked + 1);
    EXPECT_EQ(keeper.Stop(), 0);
}

#if MCUKEEPER_WITH_POSTGRES
TEST_F(KeeperHttp, ReadyzFollowsTheDatabase) {
    KEEPERTEST_REQUIRE_POSTGRES();
    testutil::PgServer pg;
    std::string error;
    ASSERT_TRUE(pg.Start(error)) << error;
    ASSERT_TRUE(pg.CreateDatabase("t_readyz"));
    KeeperProcess keeper;
    StartKeeper(keeper, {"--postgres", pg.Conninfo("t_readyz")});
    ASSERT_EQ(keeperload::Register(keeper.port(), "pg-a"), 0);
    EXPECT_EQ(HttpGet(http_port_, "/readyz").status, 200);
    EXPECT_EQ(MetricsSeries(Metrics(), "mcukeeper_ready"), 1);

    // Waits until /readyz answers `status`; true when it did.
    auto wait_for = [&](int status) {
        const auto start = std::chrono::steady_clock::now();
        while (testutil::MsSince(start) < 30000) {
            if (HttpGet(http_port_, "/readyz").status == status) return true;
            SleepMs(100);
        }
        return false;
    };
    // A fast stop of the server: /readyz must turn to 503 while /healthz stays 200, because
    // liveness is separate from readiness.
    ASSERT_TRUE(pg.Stop("fast"));
    EXPECT_TRUE(wait_for(503));
    EXPECT_EQ(MetricsSeries(Metrics(), "mcukeeper_ready"), 0);
    EXPECT_EQ(HttpGet(http_port_, "/healthz").status, 200);  // the loop itself is fine
    // Same database after the restart, so "pg-a" is still counted: two acks and two registrations
    // once "pg-b" is added.
    ASSERT_TRUE(pg.Start(error)) << error;
    EXPECT_TRUE(wait_for(200));
    EXPECT_EQ(MetricsSeries(Metrics(), "mcukeeper_ready"), 1);
    EXPECT_EQ(keeperload::Register(keeper.port(), "pg-b"), 0);
    const std::string page = Metrics();
    EXPECT_EQ(MetricsSeries(page, Requests("register", "ack")), 2);
    EXPECT_EQ(MetricsSeries(page, "mcukeeper_registrations"), 2);
    EXPECT_EQ(keeper.Stop(), 0);
}
#endif

// The protocol port's 99th percentile over `n` look-ups made one after
// another, in ms.
double LookUpP99(std::uint16_t port, int n) {
    // Times `n` look-ups one after another, each over its own connection, sorts the times and
    // takes index n*99/100: for n = 400 that is 396, the 397th smallest. `n` must be positive.
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const int code = Ask(port, qtest::bytes::Get("load-")).code();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        EXPECT_EQ(code, 0);
    }
    std::sort(ms.begin(), ms.end());
    return ms[static_cast<std::size_t>(n * 99 / 100)];
}

TEST_F(KeeperHttp, StalledScraperAndIdleConnectionsLeaveTheProtocolPortAlone) {
    // The test holds more than 1000 sockets, so it raises the soft descriptor limit to 4096,
    // capped by the hard limit, and then requires at least 1200.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 1200) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    ASSERT_GE(limit.rlim_cur, 1200u) << "the test needs 1200 descriptors";

    KeeperProcess keeper;
    StartKeeper(keeper, {"--memory", "--quiet"});
    // Enough registrations for a listing page far larger than the socket
    // buffers of a scraper that reads nothing.
    std::vector<std::thread> fill;
    // 4 threads × 1500 gives 6000 registrations with 22-character ids such as
    // load-0-0000-xxxxxxxxxx, all matching the "load-" prefix of the timed look-ups; an ASSERT
    // here only returns from the thread's lambda.
    for (int t = 0; t < 4; ++t) {
        fill.emplace_back([&, t] {
            for (int i = 0; i < 1500; ++i) {
                char id[32];
                std::snprintf(id, sizeof id, "load-%d-%04d-xxxxxxxxxx", t, i);
                ASSERT_EQ(keeperload::Register(keeper.port(), id), 0) << id;
            }
        });
    }
    for (std::thread& t : fill) t.join();
    // The baseline, taken before any HTTP load.
    const double before = LookUpP99(keeper.port(), 400);

    // Stalled scrapers: a tiny receive buffer, a large answer, nothing read.
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 1024;
        // Set before connect, so the small buffer applies from the start; the two pipelined
        // requests, a 10000-entry listing and the metrics page, are never read, so the keeper's
        // replies fill the socket.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(http_port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const std::string request =
            "GET /registrations?limit=10000 HTTP/1.1\r\nHost: x\r\n\r\n"
            "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_GT(send(fd, request.data(), request.size(), MSG_NOSIGNAL), 0);
        held.push_back(fd);
    }
    // A thousand idle connections, and a few that stop half-way through
    // their request line.
    for (int i = 0; i < 1000; ++i) {
        const int fd = ConnectLoopback(http_port_);
        ASSERT_GE(fd, 0) << "connection " << i;
        // Every hundredth connection, 10 in all, sends only part of a request line.
        if (i % 100 == 0) send(fd, "GET /metr", 9, MSG_NOSIGNAL);
        held.push_back(fd);
    }
    // Gives the keeper time to accept the held connections before the second measurement.
    SleepMs(200);
    const double during = LookUpP99(keeper.port(), 400);
    for (const int fd : held) close(fd);

    // Generous, for a loaded two-core machine: what matters is that the
    // protocol port never waits on the HTTP side (seconds, not ms).
    EXPECT_LE(during, std::max(before * 3, before + 25)) << "p99 before " << before << " ms";
    std::printf(
        "look-up p99: %.2f ms before, %.2f ms with a stalled scraper and 1000 idle HTTP "
        "connections\n",
        before, during);
    // And the HTTP side serves again once they are gone (the cap freed by
    // their close or, at the latest, their timeout).
    const auto start = std::chrono::steady_clock::now();
    int status = -1;
    // -1 until the first answer; polls /healthz for up to 20 s until it returns 200.
    while (status != 200 && testutil::MsSince(start) < 20000) {
        status = HttpGet(http_port_, "/healthz", 2000).status;
    }
    EXPECT_EQ(status, 200);
    EXPECT_EQ(keeper.Stop(), 0);
}

}  // namespace
