// Readiness of the built keeper (/readyz, mcukeeper_ready)
// while its store refuses or delays writes, checked against a recorded
// history of answers: SQLite under a file size limit and on a full
// filesystem, with duplicates, look-ups and unregistrations of absent ids
// (which commit without writing) mixed in; PostgreSQL with a trigger that
// refuses inserts, and with its synchronous standby stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "keeper_load.h"
#include "keeper_test_util.h"
#include "process_util.h"
#if MCUKEEPER_WITH_POSTGRES
#include "pg_server.h"
#endif

namespace {

using testutil::HttpGet;
using testutil::KeeperProcess;
using testutil::MsSince;
using Clock = std::chrono::steady_clock;

using keepertest::Ask;
using keepertest::SleepMs;

// /readyz asked over and over from a thread of its own; each answer is
// kept with the times its request went out and its answer came back.
class ReadyzRecorder {
  public:
    struct Answer {
        Clock::time_point asked;
        Clock::time_point answered;
        int status;
    };

    explicit ReadyzRecorder(std::uint16_t http_port) {
        thread_ = std::thread([this, http_port] {
            while (!stop_) {
                const auto asked = Clock::now();
                const int status = HttpGet(http_port, "/readyz", 3000).status;
                std::lock_guard<std::mutex> lock(mutex_);
                answers_.push_back({asked, Clock::now(), status});
                SleepMs(10);
            }
        });
    }
    ~ReadyzRecorder() { Stop(); }

    std::vector<Answer> Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        return answers_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Answer> answers_;
};

// The keeper's standard error through a pipe read by a thread of the
// test's own: a file size limit on the keeper keeps its log file from
// growing too, a pipe is not limited.
class LogPipe {
  public:
    LogPipe() {
        if (pipe2(fds_, O_CLOEXEC) != 0) return;
        reader_ = std::thread([this] {
            char buffer[4096];
            ssize_t n = 0;
            while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                text_.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }
    ~LogPipe() {
        CloseWriteEnd();
        if (reader_.joinable()) reader_.join();
        close(fds_[0]);
    }
    int write_end() const { return fds_[1]; }
    // Once the keeper has it: then the reader sees the end when it exits.
    void CloseWriteEnd() {
        if (fds_[1] >= 0) close(fds_[1]);
        fds_[1] = -1;
    }
    // What came so far; all of it once the keeper has exited.
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

  private:
    int fds_[2] = {-1, -1};
    std::thread reader_;
    std::mutex mutex_;
    std::string text_;
};

// Waits until /readyz answers `status`; the ms that took, -1 after
// `limit_ms`.
long long MsUntilReadyz(std::uint16_t http_port, int status, long long limit_ms) {
    const auto start = Clock::now();
    while (MsSince(start) < limit_ms) {
        if (HttpGet(http_port, "/readyz", 3000).status == status) return MsSince(start);
        SleepMs(10);
    }
    return -1;
}

// Requests that change nothing mixed with fresh registrations, from several
// clients at once, each outcome recorded with when its reply came back.
struct Exchange {
    std::string kind;  // "reg", "dup", "get", "unreg-absent"
    std::string outcome;
    Clock::time_point answered;
};

std::vector<Exchange> MixedLoad(std::uint16_t port, const std::string& existing, int threads,
                                int per_thread) {
    std::mutex mutex;
    std::vector<Exchange> history;
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                const std::string n = std::to_string(t) + "-" + std::to_string(i);
                Exchange e;
                switch ((t + i) % 4) {
                    case 0:
                        e.kind = "reg";
                        e.outcome = Ask(port, qtest::bytes::Reg("fresh-" + n));
                        break;
                    case 1:
                        e.kind = "dup";
                        e.outcome = Ask(port, qtest::bytes::Reg(existing));
                        break;
                    case 2:
                        e.kind = "get";
                        e.outcome = Ask(port, qtest::bytes::Get(existing));
                        break;
                    default:
                        e.kind = "unreg-absent";
                        e.outcome = Ask(port, qtest::bytes::Unreg("absent-" + n));
                        break;
                }
                e.answered = Clock::now();
                std::lock_guard<std::mutex> lock(mutex);
                history.push_back(e);
            }
        });
    }
    for (auto& client : clients) client.join();
    return history;
}

std::string Describe(const std::vector<Exchange>& history) {
    std::map<std::string, int> counts;
    for (const Exchange& e : history) ++counts[e.kind + " " + e.outcome];
    std::ostringstream text;
    for (const auto& [outcome, count] : counts) text << outcome << ": " << count << "; ";
    return text.str();
}

// Checks the history of a load during which no registration could commit:
// every fresh registration refused with code 5, none acknowledged, the
// requests that change nothing answered as they may be, and no /readyz
// asked after the first refusal came back answered 200.
void CheckNeverReadyWhileRefused(const std::vector<Exchange>& history,
                                 const std::vector<ReadyzRecorder::Answer>& readyz,
                                 const std::string& existing) {
    const std::string seen = Describe(history);
    Clock::time_point first_refusal = Clock::time_point::max();
    int refused = 0;
    for (const Exchange& e : history) {
        if (e.kind == "reg") {
            EXPECT_EQ(e.outcome, "22/5") << seen;
            if (e.outcome == "22/5") {
                ++refused;
                first_refusal = std::min(first_refusal, e.answered);
            }
        } else if (e.kind == "dup") {
            // Refused as already there, or with the batch it shared with a
            // fresh id.
            EXPECT_TRUE(e.outcome == "22/2" || e.outcome == "22/5") << seen;
        } else if (e.kind == "get") {
            EXPECT_EQ(e.outcome, "41 " + existing) << seen;
        } else {
            EXPECT_TRUE(e.outcome == "32/3" || e.outcome == "32/5") << seen;
        }
    }
    ASSERT_GT(refused, 0) << seen;
    int asked_after = 0;
    int ready_after = 0;
    for (const auto& a : readyz) {
        if (a.asked < first_refusal) continue;
        ++asked_after;
        EXPECT_NE(a.status, -1) << "/readyz unanswered";
        if (a.status == 200) ++ready_after;
    }
    std::fprintf(stderr, "%s/readyz asked %d times after the first refusal, %d answered 200\n",
                 seen.c_str(), asked_after, ready_after);
    EXPECT_EQ(ready_after, 0);
    EXPECT_GT(asked_after, 10) << "too few answers to tell";
}

// A keeper on SQLite whose store cannot grow: the file size limit put on
// the running keeper (the keeper ready before), and a full filesystem in a
// mount namespace of its own (full from the start: never ready). While
// registrations are refused, nothing that commits without writing makes it
// ready; once there is room again, its probe makes it ready without any
// client.
TEST(KeeperReadiness, SqliteIsNeverReadyWhileRegistrationsAreRefused) {
    testutil::TempDir dir;
    const std::string stage = dir.path() + "/stage";
    const std::string mount_point = dir.path() + "/full";
    std::filesystem::create_directory(stage);
    std::filesystem::create_directory(mount_point);
    {
        KeeperProcess setup;
        ASSERT_TRUE(setup.Start({"--db", stage + "/k.db"}, dir.path() + "/setup.log"))
            << setup.error();
        ASSERT_EQ(Ask(setup.port(), qtest::bytes::Reg("kept")), "21");
        ASSERT_EQ(setup.Stop(), 0);
    }
    const std::vector<std::string> full_tmpfs =
        testutil::FullTmpfsLauncher(stage, mount_point, "16m", "64k");
    const struct {
        const char* name;
        bool tmpfs;
    } cases[] = {{"file size limit", false}, {"full filesystem", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.tmpfs && full_tmpfs.empty()) {
            std::fprintf(stderr,
                         "(no mount namespace here: the full filesystem case is left out)\n");
            continue;
        }
        KeeperProcess keeper;
        if (c.tmpfs) keeper.set_launcher(full_tmpfs);
        LogPipe log;
        keeper.set_stderr_fd(log.write_end());
        const std::uint16_t http_port = testutil::UnusedPort();
        ASSERT_TRUE(keeper.Start({"--db", (c.tmpfs ? mount_point : stage) + "/k.db", "--quiet",
                                  "--http", "127.0.0.1:" + std::to_string(http_port)},
                                 ""))
            << keeper.error();
        log.CloseWriteEnd();
        if (!c.tmpfs) {
            EXPECT_EQ(HttpGet(http_port, "/readyz").status, 200);
            rlimit none{0, RLIM_INFINITY};
            ASSERT_EQ(prlimit(keeper.pid(), RLIMIT_FSIZE, &none, nullptr), 0);
        }
        ReadyzRecorder recorder(http_port);
        const std::vector<Exchange> history = MixedLoad(keeper.port(), "kept", 8, 40);
        SleepMs(300);  // /readyz without clients, probed meanwhile
        CheckNeverReadyWhileRefused(history, recorder.Stop(), "kept");
        const std::string page = HttpGet(http_port, "/metrics").body;
        EXPECT_EQ(testutil::MetricsSeries(page, "mcukeeper_ready"), 0);
        // The file is there all along: reachable, only not taking writes.
        EXPECT_EQ(testutil::MetricsSeries(page, "mcukeeper_database_reachable"), 1);

        // Room again, no client: the probe finds it.
        if (c.tmpfs) {
            const std::string fill =
                "/proc/" + std::to_string(keeper.pid()) + "/root" + mount_point + "/fill";
            ASSERT_TRUE(std::filesystem::remove(fill)) << fill;
        } else {
            rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
            ASSERT_EQ(prlimit(keeper.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
        }
        const long long back_ms = MsUntilReadyz(http_port, 200, 5000);
        std::fprintf(stderr, "ready again %lld ms after the room was made\n", back_ms);
        EXPECT_GE(back_ms, 0);
        EXPECT_LT(back_ms, 2000);
        EXPECT_EQ(Ask(keeper.port(), qtest::bytes::Reg("after")), "21");
        EXPECT_EQ(Ask(keeper.port(), qtest::bytes::Unreg("after")), "31");
        EXPECT_EQ(keeper.Stop(), 0);

        // The store's own reason is logged with each failed batch.
        const std::string text = log.text();
        const std::string reason =
            c.tmpfs ? "database or disk is full" : "disk I/O error while writing";
        EXPECT_NE(text.find("requests not committed: " + reason), std::string::npos) << text;
        EXPECT_NE(text.find("mcukeeper: ready again"), std::string::npos) << text;
    }
}

#if MCUKEEPER_WITH_POSTGRES

using testutil::PgServer;

class PgReadiness : public ::testing::Test {
  protected:
    void SetUp() override { KEEPERTEST_REQUIRE_POSTGRES(); }

    static void Sql(const PgServer& server, const std::string& database, const std::string& sql) {
        std::string output;
        EXPECT_TRUE(server.Sql(database, sql, output)) << sql << ": " << output;
    }

    void StartKeeper(KeeperProcess& keeper, const std::string& conninfo,
                     std::vector<std::string> more = {}) {
        http_port_ = testutil::UnusedPort();
        std::vector<std::string> args = {"--postgres", conninfo, "--quiet", "--http",
                                         "127.0.0.1:" + std::to_string(http_port_)};
        args.insert(args.end(), more.begin(), more.end());
        ASSERT_TRUE(keeper.Start(args, log_path())) << keeper.error() << log();
    }
    std::string log_path() const { return dir_.path() + "/keeper.log"; }
    std::string log() const { return testutil::ReadFile(log_path()); }

    testutil::TempDir dir_;
    std::uint16_t http_port_ = 0;
};

// A trigger that refuses every insert: the first refused registration makes
// the keeper not ready; look-ups, duplicates and unregistrations of absent
// ids do not make it ready again, nor does the probe while the trigger is
// there; once it is dropped, the probe makes the keeper ready within about
// a second, with no client.
TEST_F(PgReadiness, RefusedInsertsMakeItNotReadyUntilAWriteCommits) {
    PgServer server;
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    ASSERT_TRUE(server.CreateDatabase("refusing"));
    KeeperProcess keeper;
    StartKeeper(keeper, server.Conninfo("refusing"));
    ASSERT_EQ(Ask(keeper.port(), qtest::bytes::Reg("kept")), "21");
    ASSERT_EQ(HttpGet(http_port_, "/readyz").status, 200);

    Sql(server, "refusing",
        "CREATE FUNCTION refuse_inserts() RETURNS trigger LANGUAGE plpgsql AS"
        " $$BEGIN RAISE EXCEPTION 'inserts refused by the test'; END$$;"
        "CREATE TRIGGER refuse_inserts BEFORE INSERT ON mcukeeper_endpoints"
        " FOR EACH ROW EXECUTE FUNCTION refuse_inserts()");
    ASSERT_EQ(Ask(keeper.port(), qtest::bytes::Reg("first")), "22/5");
    // Within that one batch.
    EXPECT_EQ(HttpGet(http_port_, "/readyz").status, 503);
    EXPECT_EQ(testutil::MetricsSeries(HttpGet(http_port_, "/metrics").body, "mcukeeper_ready"), 0);

    ReadyzRecorder recorder(http_port_);
    const std::vector<Exchange> history = MixedLoad(keeper.port(), "kept", 4, 30);
    SleepMs(1500);  // probes made and refused meanwhile
    CheckNeverReadyWhileRefused(history, recorder.Stop(), "kept");

    Sql(server, "refusing", "DROP TRIGGER refuse_inserts ON mcukeeper_endpoints");
    const long long back_ms = MsUntilReadyz(http_port_, 200, 5000);
    std::fprintf(stderr, "ready again %lld ms after the trigger was dropped\n", back_ms);
    EXPECT_GE(back_ms, 0);
    EXPECT_LT(back_ms, 2000);
    EXPECT_EQ(Ask(keeper.port(), qtest::bytes::Reg("after")), "21");
    // The probe's entry was never committed.
    std::string count;
    EXPECT_TRUE(server.Sql("refusing", "SELECT count(*) FROM mcukeeper_endpoints", count));
    EXPECT_EQ(count, "2");
    EXPECT_EQ(keeper.Stop(), 0);
    const std::string text = log();
    EXPECT_NE(text.find("not committed: ERROR:  inserts refused by the test"), std::string::npos)
        << text;
    EXPECT_NE(text.find("mcukeeper: ready again"), std::string::npos) << text;
}

// A primary whose synchronous standby is stopped: a registration's commit
// waits for it, and the keeper is not ready once the commit has waited half
// its deadline, although nothing has failed; with the standby back, the
// commit ends and the keeper is ready again.
TEST_F(PgReadiness, ACommitWaitingForAStoppedStandbyMakesItNotReady) {
    constexpr int kDeadlineMs = 2000;
    constexpr long long kBoundMs = kDeadlineMs / 2;
    PgServer primary, standby;
    primary.set_tcp_port(testutil::UnusedPort());
    primary.set_options("-c synchronous_standby_names=*");
    std::string error;
    ASSERT_TRUE(primary.Start(error)) << error;
    standby.set_tcp_port(testutil::UnusedPort());
    ASSERT_TRUE(standby.CloneAsStandby(primary, error)) << error;
    ASSERT_TRUE(standby.Start(error)) << error;
    ASSERT_TRUE(primary.WaitForSynchronousStandby()) << primary.Log();
    ASSERT_TRUE(primary.CreateDatabase("registry"));
    KeeperProcess keeper;
    StartKeeper(keeper, primary.Conninfo("registry"),
                {"--deadline-ms", std::to_string(kDeadlineMs)});
    ASSERT_EQ(Ask(keeper.port(), qtest::bytes::Reg("kept")), "21");
    ASSERT_EQ(HttpGet(http_port_, "/readyz").status, 200);

    ASSERT_TRUE(standby.Stop("fast"));
    const auto sent = Clock::now();
    auto waiting = std::async(std::launch::async,
                              [&] { return Ask(keeper.port(), qtest::bytes::Reg("waits")); });
    const long long not_ready_ms = MsUntilReadyz(http_port_, 503, 4 * kBoundMs);
    const long long since_sent_ms = MsSince(sent);
    std::fprintf(stderr, "not ready %lld ms after the registration went out (bound %lld ms)\n",
                 since_sent_ms, kBoundMs);
    EXPECT_GE(not_ready_ms, 0) << log();
    EXPECT_LE(since_sent_ms, kBoundMs + 500);
    // Its client is closed at its deadline, unanswered.
    EXPECT_EQ(waiting.get(), "none");

    ASSERT_TRUE(standby.Start(error)) << error;
    const long long back_ms = MsUntilReadyz(http_port_, 200, 15000);
    std::fprintf(stderr, "ready again %lld ms after the standby was started\n", back_ms);
    EXPECT_GE(back_ms, 0) << log();
    EXPECT_EQ(Ask(keeper.port(), qtest::bytes::Reg("after")), "21");
    EXPECT_EQ(keeper.Stop(), 0);
    const std::string text = log();
    EXPECT_NE(text.find("not ready: a batch has been with the store over 1000 ms"),
              std::string::npos)
        << text;
}

#endif  // MCUKEEPER_WITH_POSTGRES

}  // namespace
