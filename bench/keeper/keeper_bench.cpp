// keeper_bench: durable registrations per second through the built keeper,
// at several counts of concurrent clients, for each store:
//   sqlite    the SQLite file store (the default)
//   postgres  the PostgreSQL store, on a server the benchmark starts
//   memory    --memory, nothing synced: the ceiling of the keeper itself
//   peer      PostgreSQL alone, one INSERT per transaction over persistent
//             connections (pgbench), for comparison with the keeper on it
// Every client opens a connection per request, as the library does, and
// registers fresh ids. Each measurement starts a fresh keeper and store.
//
// Beside the rates, from the keeper's own metrics page (--http) and the
// database server's processes:
//   registrations per commit   ACKed registrations / batches committed, for
//                              the sqlite and postgres stores
//   server CPU per request     user+system CPU time of the PostgreSQL
//                              server's processes per acknowledged
//                              registration (postgres), or per pgbench
//                              transaction (peer)
// and, after each postgres measurement, in its database (the keeper's schema
// and index), PostgreSQL's own floor for the same rows. Counted there: the
// CPU time (utime + stime in /proc/PID/stat) of the server process serving
// the one connection, the keeper's (found in pg_stat_activity) or the
// benchmark's own, per row of
//   INSERT INTO mcukeeper_endpoints(id) SELECT unnest($1::text[])
//   ON CONFLICT DO NOTHING
// prepared, over one connection:
//   plain 32     32 fresh ids, one transaction each (the statement alone)
//   same shape   as many fresh ids as the keeper put in a commit in that
//                measurement, in a batch shaped like the keeper's: BEGIN,
//                the registry row locked, the INSERT, the count written
//                back, COMMIT, as one pipeline
// The keeper's figure over each is taken per round, and the medians of
// those ratios are printed.
//
// With --copy N, instead: the loop's pauses while it makes and sends an
// online copy (GET /backup) of a SQLite store of N registrations, seen as
// the time look-ups take, sent one after another, before and during the
// copy.
//
// Before them, what a keeper costs to start and what a restart costs its
// clients (keeper_startup.h); --startup-only measures just that.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include "http_client.h"
#include "keeper_load.h"
#include "keeper_startup.h"
#include "pg_server.h"
#include "process_util.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Config {
    int seconds = 2;
    int rounds = 3;
    std::vector<int> clients{1, 8, 32, 64};
    std::vector<std::string> stores{"sqlite", "postgres", "memory", "peer"};
    int copy_registrations = 0;  // --copy: the copy's pauses instead of the rates
    int startup_rounds = 5;
    long stored = 1000000;
    bool startup_only = false;
};

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

const char kUsage[] =
    "usage: keeper_bench [--seconds N] [--rounds N] [--clients 1,8,32,64]\n"
    "                    [--stores sqlite,postgres,memory,peer]\n"
    "                    [--startup-rounds N] [--stored N] [--startup-only]\n"
    "First the start-up figures: the median of N rounds (default 5) each, with\n"
    "--stored registrations (default 1000000) in the full store.\n"
    "       keeper_bench --copy REGISTRATIONS [--rounds N]\n"
    "Each figure is the median of N rounds (default 3) of N seconds (default 2);\n"
    "the stores take turns within a round, so that all of them see the same\n"
    "machine (the disk's sync time drifts on a shared machine).\n"
    "A round that fails gives no figure: a median resting on fewer rounds is\n"
    "marked (k/n), one resting on none says FAILED and the run exits 1.\n"
    "Set MCUKEEPER_BINARY to measure another build of the keeper.\n"
    "--copy: the time look-ups take before and while a store of that many\n"
    "registrations is copied over HTTP (/backup), each of N rounds.\n";

// The disk's sync time where the stores live: every durable registration
// waits for at least one sync, so the figures follow it. Median and 90th
// percentile, in ms, of `count` fdatasync calls each after a 4 KiB overwrite
// (the way a write-ahead log is reused).
std::string SyncTime(int count = 300) {
    testutil::TempDir dir;
    const std::string path = dir.path() + "/sync-probe";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return "unknown";
    std::vector<double> ms;
    char block[4096];
    std::memset(block, 'x', sizeof block);
    for (int i = 0; i < count; ++i) {
        if (pwrite(fd, block, sizeof block, static_cast<off_t>(i % 16) * 4096) < 0) break;
        const auto start = Clock::now();
        if (fdatasync(fd) != 0) break;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    close(fd);
    unlink(path.c_str());
    if (ms.empty()) return "unknown";
    std::sort(ms.begin(), ms.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.2f ms (90%%: %.2f ms)", ms[ms.size() / 2],
                  ms[ms.size() * 9 / 10]);
    return text;
}

// One measurement of a store: the rate, and what the keeper's metrics and
// the database server's CPU time say about the same window (-1: not taken).
struct Figures {
    double rate = -1;            // acknowledged per second
    double per_commit = -1;      // registrations ACKed per batch committed
    double server_cpu_us = -1;   // database server CPU per acknowledged request, µs
    double backend_cpu_us = -1;  // the keeper's backend's CPU per acknowledged request, µs
    double floor_cpu_us = -1;    // backend CPU per row of the plain 32-row INSERT, µs
    double shape_cpu_us = -1;    // the same per row in the keeper's batch shape, µs
    double bare_cpu_us = -1;     // the same without the lock and the count, µs
};

// The registrations ACKed and the batches committed so far, from the
// keeper's metrics page; false when it cannot be read.
bool CommitCounts(std::uint16_t http_port, double& acked, double& batches) {
    const testutil::HttpAnswer answer = testutil::HttpGet(http_port, "/metrics");
    const std::string page = answer.status == 200 ? answer.body : "";
    acked = testutil::MetricsSeries(
        page, "mcukeeper_requests_total{operation=\"register\",outcome=\"ack\"}");
    batches = testutil::MetricsSeries(page, "mcukeeper_batches_committed_total");
    return acked >= 0 && batches >= 0;
}

// CPU seconds (user and system) the PostgreSQL server has used: the
// postmaster and its children now running, plus what its children that
// ended have used (the postmaster's cutime and cstime).
// A /proc file's text, empty when it cannot be read. Read with read(2): a
// process that exits while its file is open makes the read fail with ESRCH,
// which a file stream reports by throwing.
std::string ReadProcFile(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

double ServerCpuSeconds(pid_t postmaster) {
    double ticks = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    while (const dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string text = ReadProcFile(std::string("/proc/") + entry->d_name + "/stat");
        const std::size_t close_paren = text.rfind(')');
        if (close_paren == std::string::npos) continue;
        // From field 3 (state) on: ppid is field 4, utime..cstime 14..17.
        std::istringstream fields(text.substr(close_paren + 2));
        std::string field;
        std::vector<std::string> f;
        while (fields >> field && f.size() < 15) f.push_back(field);
        if (f.size() < 15) continue;
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        const pid_t ppid = static_cast<pid_t>(std::atol(f[1].c_str()));
        if (pid != postmaster && ppid != postmaster) continue;
        ticks += std::atof(f[11].c_str()) + std::atof(f[12].c_str());
        if (pid == postmaster) ticks += std::atof(f[13].c_str()) + std::atof(f[14].c_str());
    }
    closedir(proc);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds (user and system) one process has used; -1 when it cannot
// be read.
double ProcessCpuSeconds(pid_t pid) {
    const std::string text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream fields(text.substr(close_paren + 2));
    std::vector<std::string> f;
    for (std::string field; fields >> field && f.size() < 13;) f.push_back(field);
    if (f.size() < 13) return -1;  // utime and stime are fields 14 and 15
    return (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The server process (backend) of the only client connected to `database`:
// the keeper's connection. 0 when there is not exactly one.
pid_t KeeperBackend(const testutil::PgServer& pg, const std::string& database) {
    std::string output;
    if (!pg.Sql("postgres",
                "SELECT pid FROM pg_stat_activity WHERE backend_type = 'client backend'"
                " AND datname = '" +
                    database + "'",
                output) ||
        output.empty() || output.find('\n') != std::string::npos) {
        return 0;
    }
    return static_cast<pid_t>(std::atol(output.c_str()));
}

// The running server's postmaster, from its data directory.
pid_t Postmaster(const testutil::PgServer& pg) {
    std::ifstream in(pg.socket_dir() + "/data/postmaster.pid");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

// Registrations acknowledged per second by a running keeper under `clients`
// concurrent clients, after a short warm-up; `window(true)` is called as
// counting starts, `window(false)` as it ends.
double MeasureKeeper(std::uint16_t port, int clients, int seconds, int run,
                     const std::function<void(bool)>& window) {
    std::atomic<bool> counting{false}, stop{false};
    std::atomic<long> acked{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            const std::string prefix = "b" + std::to_string(run) + "-" + std::to_string(t) + "-";
            for (long i = 0; !stop; ++i) {
                const int code = keeperload::Register(port, prefix + std::to_string(i));
                if (!counting) continue;
                (code == 0 ? acked : refused)++;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    window(true);
    const auto start = Clock::now();
    counting = true;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    counting = false;
    window(false);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (auto& t : threads) t.join();
    if (refused > 0) std::fprintf(stderr, "  (%ld refused)\n", refused.load());
    if (acked == 0) {
        std::fprintf(stderr, "keeper acknowledged nothing in %d s\n", seconds);
        return -1;  // a failed round, not a rate of 0
    }
    return static_cast<double>(acked) / elapsed;
}

// PostgreSQL's own floor for the keeper's rows, stated exactly: this
// statement, prepared, one transaction each.
constexpr const char* kReferenceSql =
    "INSERT INTO mcukeeper_endpoints(id) SELECT unnest($1::text[]) ON CONFLICT DO NOTHING";
// The rest of a keeper's batch that registers, around that statement: the
// registry row locked first and the count written back, in one pipeline.
constexpr const char* kReferenceLockSql = "SELECT 1 FROM mcukeeper_meta FOR UPDATE";
constexpr const char* kReferenceCountSql =
    "UPDATE mcukeeper_meta SET registrations = registrations + $1::bigint";

// How the reference INSERT goes: alone, one transaction per statement
// ("plain"), or in a keeper's batch ("shaped"): BEGIN, the lock, the INSERT,
// the count, COMMIT, sent as one pipeline and read back; "bare" is the same
// batch without the lock and the count, so that the two differ by what the
// capacity check costs.
enum class ReferenceShape { kPlain, kShaped, kBare };

bool PrepareReference(PGconn* conn) {
    const std::pair<const char*, const char*> statements[] = {
        {"reference", kReferenceSql},
        {"reference_lock", kReferenceLockSql},
        {"reference_count", kReferenceCountSql}};
    for (const auto& [name, sql] : statements) {
        PGresult* prepared = PQprepare(conn, name, sql, 0, nullptr);
        const bool ok = PQresultStatus(prepared) == PGRES_COMMAND_OK;
        PQclear(prepared);
        if (!ok) return false;
    }
    return true;
}

// One batch in pipeline mode, with the lock and the count or without:
// true when every statement succeeded.
bool SendShapedBatch(PGconn* conn, const char* array, const char* rows, bool counted) {
    const char* insert_values[1] = {array};
    const char* count_values[1] = {rows};
    if (PQsendQueryParams(conn, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) != 1 ||
        (counted &&
         PQsendQueryPrepared(conn, "reference_lock", 0, nullptr, nullptr, nullptr, 0) != 1) ||
        PQsendQueryPrepared(conn, "reference", 1, insert_values, nullptr, nullptr, 0) != 1 ||
        (counted &&
         PQsendQueryPrepared(conn, "reference_count", 1, count_values, nullptr, nullptr, 0) != 1) ||
        PQsendQueryParams(conn, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) != 1 ||
        PQpipelineSync(conn) != 1) {
        return false;
    }
    bool ok = true;
    for (;;) {
        PGresult* result = PQgetResult(conn);
        if (result == nullptr) continue;  // the end of one statement's results
        const ExecStatusType status = PQresultStatus(result);
        PQclear(result);
        if (status == PGRES_PIPELINE_SYNC) return ok;
        ok = ok && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK);
    }
}

// The server's CPU per row, in µs, of the reference INSERT with
// `ids_per_transaction` fresh ids a transaction, on one connection to
// `database` for `seconds` (after a short warm-up); -1 when it failed.
double ReferenceCpuPerRow(const testutil::PgServer& pg, const std::string& database,
                          ReferenceShape shape, int ids_per_transaction, int seconds, int run) {
    PGconn* conn = PQconnectdb(pg.Conninfo(database).c_str());
    auto fail = [&](const char* what) {
        std::fprintf(stderr, "reference INSERT: %s: %s", what, PQerrorMessage(conn));
        PQfinish(conn);
        return -1.0;
    };
    if (PQstatus(conn) != CONNECTION_OK) return fail("connect");
    if (!PrepareReference(conn)) return fail("prepare");
    if (shape != ReferenceShape::kPlain && PQenterPipelineMode(conn) != 1) {
        return fail("pipeline mode");
    }
    long next_id = 0;
    std::string array;
    const std::string rows = std::to_string(ids_per_transaction);
    const std::string prefix = "r" + std::to_string(run) +
                               (shape == ReferenceShape::kPlain    ? "p"
                                : shape == ReferenceShape::kShaped ? "s"
                                                                   : "b") +
                               rows + "-";
    auto insert = [&] {
        array = "{";
        for (int i = 0; i < ids_per_transaction; ++i) {
            if (i > 0) array += ',';
            array += prefix + std::to_string(next_id++);
        }
        array += '}';
        if (shape != ReferenceShape::kPlain) {
            return SendShapedBatch(conn, array.c_str(), rows.c_str(),
                                   shape == ReferenceShape::kShaped);
        }
        const char* values[1] = {array.c_str()};
        PGresult* result = PQexecPrepared(conn, "reference", 1, values, nullptr, nullptr, 0);
        const bool inserted = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        return inserted;
    };
    for (int i = 0; i < 50; ++i) {
        if (!insert()) return fail("insert");
    }
    const pid_t backend = PQbackendPID(conn);
    const double cpu_before = ProcessCpuSeconds(backend);
    const long first_id = next_id;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (!insert()) return fail("insert");
    }
    const double cpu_after = ProcessCpuSeconds(backend);
    PQfinish(conn);
    const long inserted = next_id - first_id;
    if (cpu_before < 0 || cpu_after < 0 || inserted <= 0) return -1;
    return (cpu_after - cpu_before) * 1e6 / static_cast<double>(inserted);
}

Figures RunKeeper(const std::string& store, int clients, const Config& config,
                  testutil::PgServer* pg, int run) {
    testutil::TempDir dir;
    const std::uint16_t http_port = testutil::UnusedPort();
    std::vector<std::string> args{"--quiet", "--max-endpoints", "1000000000", "--http",
                                  "127.0.0.1:" + std::to_string(http_port)};
    if (store == "sqlite") {
        args.insert(args.end(), {"--db", dir.path() + "/bench.db"});
    } else if (store == "memory") {
        args.push_back("--memory");
    } else {
        const std::string database = "bench_" + std::to_string(run);
        if (!pg->CreateDatabase(database)) return {};
        args.insert(args.end(), {"--postgres", pg->Conninfo(database)});
    }
    testutil::KeeperProcess keeper;
    if (!keeper.Start(args, dir.path() + "/keeper.log")) {
        std::fprintf(stderr, "keeper did not start: %s\n%s\n", keeper.error().c_str(),
                     testutil::ReadFile(dir.path() + "/keeper.log").c_str());
        return {};
    }
    const pid_t postmaster = store == "postgres" ? Postmaster(*pg) : 0;
    double acked[2] = {-1, -1}, batches[2] = {-1, -1}, cpu[2] = {-1, -1};
    double backend_cpu[2] = {-1, -1};
    const pid_t backend =
        store == "postgres" ? KeeperBackend(*pg, "bench_" + std::to_string(run)) : 0;
    bool counted = true;
    auto window = [&](bool start) {
        const int i = start ? 0 : 1;
        counted = CommitCounts(http_port, acked[i], batches[i]) && counted;
        if (postmaster > 0) cpu[i] = ServerCpuSeconds(postmaster);
        if (backend > 0) backend_cpu[i] = ProcessCpuSeconds(backend);
    };
    Figures figures;
    figures.rate = MeasureKeeper(keeper.port(), clients, config.seconds, run, window);
    keeper.Stop();
    if (counted && batches[1] > batches[0]) {
        figures.per_commit = (acked[1] - acked[0]) / (batches[1] - batches[0]);
    }
    if (postmaster > 0 && cpu[0] >= 0 && acked[1] > acked[0]) {
        figures.server_cpu_us = (cpu[1] - cpu[0]) * 1e6 / (acked[1] - acked[0]);
    }
    if (backend > 0 && backend_cpu[0] >= 0 && backend_cpu[1] >= 0 && acked[1] > acked[0]) {
        figures.backend_cpu_us = (backend_cpu[1] - backend_cpu[0]) * 1e6 / (acked[1] - acked[0]);
    }
    if (store == "postgres" && figures.rate > 0) {
        const std::string database = "bench_" + std::to_string(run);
        figures.floor_cpu_us =
            ReferenceCpuPerRow(*pg, database, ReferenceShape::kPlain, 32, config.seconds, run);
        if (figures.per_commit >= 1) {
            const int shape = static_cast<int>(figures.per_commit + 0.5);
            figures.shape_cpu_us = ReferenceCpuPerRow(*pg, database, ReferenceShape::kShaped, shape,
                                                      config.seconds, run);
            figures.bare_cpu_us = ReferenceCpuPerRow(*pg, database, ReferenceShape::kBare, shape,
                                                     config.seconds, run);
        }
    }
    return figures;
}

// One pgbench run of `clients` persistent connections on `script`: for
// `seconds` (duration > 0) or one transaction per client. Returns the
// transactions it processed and its rate, with the server's CPU seconds over
// the run; false (and why, on standard error) when it failed or processed
// nothing.
struct PgbenchRun {
    double transactions = 0;
    double rate = 0;
    double cpu_seconds = -1;
};

bool RunPgbench(int clients, int seconds, const std::string& script, testutil::PgServer& pg,
                const std::string& database, PgbenchRun& run) {
    const pid_t postmaster = Postmaster(pg);
    const double cpu_before = ServerCpuSeconds(postmaster);
    std::vector<std::string> argv{testutil::PgServer::Program("pgbench"),
                                  "-n",
                                  "-M",
                                  "prepared",
                                  "-c",
                                  std::to_string(clients),
                                  "-j",
                                  std::to_string(clients)};
    if (seconds > 0) {
        argv.insert(argv.end(), {"-T", std::to_string(seconds)});
    } else {
        argv.insert(argv.end(), {"-t", "1"});
    }
    argv.insert(argv.end(), {"-f", script, pg.Conninfo(database)});
    const auto result = testutil::RunProcess(argv, {}, (seconds + 60) * 1000);
    const double cpu_after = ServerCpuSeconds(postmaster);
    const std::string processed = "number of transactions actually processed: ";
    const auto count_at = result.output.find(processed);
    const auto tps_at = result.output.find("tps = ");
    if (count_at != std::string::npos) {
        run.transactions = std::atof(result.output.c_str() + count_at + processed.size());
    }
    if (result.exit_status != 0 || tps_at == std::string::npos || run.transactions <= 0) {
        std::fprintf(stderr, "pgbench failed (exit status %d, %.0f transactions): %s\n",
                     result.exit_status, run.transactions, result.output.c_str());
        return false;
    }
    run.rate = std::atof(result.output.c_str() + tps_at + 6);
    if (cpu_before >= 0 && cpu_after >= 0) run.cpu_seconds = cpu_after - cpu_before;
    return true;
}

// PostgreSQL's own rate: pgbench, one INSERT per transaction into a table
// like the keeper's, `clients` persistent connections, prepared statements.
// The server's CPU per transaction leaves out pgbench's connection set-up:
// it is the timed run's CPU less that of a run of one transaction per
// client, over the difference in transactions.
Figures RunPeer(int clients, const Config& config, testutil::PgServer& pg, int run) {
    const std::string database = "peer_" + std::to_string(run);
    std::string output;
    if (!pg.CreateDatabase(database) ||
        !pg.Sql(database,
                "CREATE TABLE peer (id text COLLATE \"C\" PRIMARY KEY,"
                " registered_at timestamptz NOT NULL DEFAULT now())",
                output)) {
        std::fprintf(stderr, "peer setup failed: %s\n", output.c_str());
        return {};
    }
    testutil::TempDir dir;
    const std::string script = dir.path() + "/insert.sql";
    std::ofstream(script) << "\\set n random(1, 1000000000000)\n"
                             "INSERT INTO peer (id) VALUES (:client_id || '-' || :n)"
                             " ON CONFLICT DO NOTHING;\n";
    PgbenchRun timed, set_up;
    if (!RunPgbench(clients, 0, script, pg, database, set_up) ||
        !RunPgbench(clients, config.seconds, script, pg, database, timed)) {
        return {};
    }
    Figures figures;
    figures.rate = timed.rate;
    const double transactions = timed.transactions - set_up.transactions;
    if (timed.cpu_seconds >= 0 && set_up.cpu_seconds >= 0 && transactions > 0) {
        figures.server_cpu_us = (timed.cpu_seconds - set_up.cpu_seconds) * 1e6 / transactions;
    }
    return figures;
}

// A figure over the rounds: the median of those that gave one, and how many
// did out of how many tried (a round that failed gives none).
struct Summary {
    double median = -1;
    int valid = 0;
    int tried = 0;
};

// `missing`: values below it are none (a failed round); figures that may be
// negative (a difference) pass a lower one.
Summary Summarize(std::vector<double> values, double missing = 0) {
    Summary summary;
    summary.tried = static_cast<int>(values.size());
    values.erase(
        std::remove_if(values.begin(), values.end(), [missing](double x) { return x < missing; }),
        values.end());
    summary.valid = static_cast<int>(values.size());
    if (values.empty()) return summary;
    std::sort(values.begin(), values.end());
    summary.median = values[values.size() / 2];
    return summary;
}

// The reference figures of the postgres rounds, and the keeper's figure over
// them round by round (a round missing either gives no ratio).
struct FloorFigures {
    Summary keeper, plain, shape, check, to_plain, to_shape;
};

FloorFigures SummarizeFloor(const std::vector<Figures>& rounds) {
    FloorFigures out;
    std::vector<double> keeper_cpu, plain, shape, check, to_plain, to_shape;
    for (const Figures& f : rounds) {
        const bool keeper = f.rate > 0 && f.backend_cpu_us > 0;
        plain.push_back(f.floor_cpu_us);
        shape.push_back(f.shape_cpu_us);
        check.push_back(f.shape_cpu_us > 0 && f.bare_cpu_us > 0 ? f.shape_cpu_us - f.bare_cpu_us
                                                                : -1e9);
        keeper_cpu.push_back(keeper ? f.backend_cpu_us : -1);
        to_plain.push_back(keeper && f.floor_cpu_us > 0 ? f.backend_cpu_us / f.floor_cpu_us : -1);
        to_shape.push_back(keeper && f.shape_cpu_us > 0 ? f.backend_cpu_us / f.shape_cpu_us : -1);
    }
    out.keeper = Summarize(keeper_cpu);
    out.plain = Summarize(plain);
    out.shape = Summarize(shape);
    out.check = Summarize(check, -1e8);
    out.to_plain = Summarize(to_plain);
    out.to_shape = Summarize(to_shape);
    return out;
}

// A table cell: the median, marked with the rounds it rests on when some
// failed; "FAILED" when none gave a figure; "-" when nothing was tried.
std::string Cell(const Summary& summary, const char* format) {
    if (summary.tried == 0) return "-";
    if (summary.valid == 0) return "FAILED";
    char text[48];
    std::snprintf(text, sizeof text, format, summary.median);
    std::string cell = text;
    if (summary.valid < summary.tried) {
        cell += " (" + std::to_string(summary.valid) + "/" + std::to_string(summary.tried) + ")";
    }
    return cell;
}

// A keeper store of `count` registrations, written with SQLite directly
// as a keeper lays it out; false when it cannot be.
bool MakeStore(const std::string& path, int count) {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db,
                           "PRAGMA application_id=1296258379; PRAGMA user_version=1; BEGIN;"
                           "CREATE TABLE endpoints ( id TEXT PRIMARY KEY NOT NULL,"
                           " registered_at INTEGER NOT NULL) WITHOUT ROWID",
                           nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "INSERT INTO endpoints VALUES (?1, 0)", -1, &insert,
                                 nullptr) == SQLITE_OK;
    for (int i = 0; ok && i < count; ++i) {
        const std::string id = "seed-" + std::to_string(i);
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Look-ups sent one after another until stopped, each on a fresh
// connection; their times in ms, and how many got no answer.
class TimedLookUps {
  public:
    explicit TimedLookUps(std::uint16_t port)
        : thread_([this, port] {
              const qtest::bytes::Bytes request = qtest::bytes::Get("seed-1");
              while (!stop_) {
                  const auto start = Clock::now();
                  const keeperload::Answer answer = keeperload::Ask(port, request);
                  const double ms =
                      std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                  if (answer.code() != 0) ++failed_;
                  ms_.push_back(ms);
              }
          }) {}
    // Stops, and gives the times.
    std::vector<double> Stop() {
        stop_ = true;
        thread_.join();
        return ms_;
    }
    long failed() const { return failed_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long> failed_{0};
    std::vector<double> ms_;
    std::thread thread_;
};

// "median / 99th percentile / largest" of `ms`.
std::string Spread(std::vector<double> ms) {
    if (ms.empty()) return "none";
    std::sort(ms.begin(), ms.end());
    char text[96];
    std::snprintf(text, sizeof text, "%.3f / %.3f / %.3f ms (%zu)", ms[ms.size() / 2],
                  ms[ms.size() * 99 / 100], ms.back(), ms.size());
    return text;
}

// The load average over the last minute, as /proc/loadavg gives it.
std::string LoadAverage() {
    const std::string text = ReadProcFile("/proc/loadavg");
    return text.substr(0, text.find(' '));
}

// One round of --copy: look-ups timed for a second with no copy, then while
// a client takes a copy as fast as it can, from a keeper started for the
// round. The keeper's loop makes the copy a step per pass and answers
// look-ups between the steps; it reports the longest pass spent on the copy
// by its own clock (mcukeeper_backup_step_seconds_max). The longest look-up
// during the copy, less a look-up's usual time, says the same from outside,
// with whatever else the machine made the client or the keeper wait for.
struct CopyRound {
    bool ok = false;
    double step_ms = -1;    // by the keeper's clock
    double cpu_ms = -1;     // the most CPU time one step took
    double lookup_ms = -1;  // the longest look-up during the copy, less the usual
};

CopyRound RunCopyRound(const std::string& db, const std::string& log, int round) {
    CopyRound result;
    const std::uint16_t http_port = testutil::UnusedPort();
    testutil::KeeperProcess keeper;
    if (!keeper.Start({"--quiet", "--db", db, "--max-endpoints", "1000000000", "--http",
                       "127.0.0.1:" + std::to_string(http_port)},
                      log)) {
        std::fprintf(stderr, "keeper did not start: %s\n", keeper.error().c_str());
        return result;
    }
    TimedLookUps idle(keeper.port());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<double> before = idle.Stop();
    TimedLookUps busy(keeper.port());
    const auto start = Clock::now();
    const testutil::HttpAnswer copy = testutil::HttpGet(http_port, "/backup", 300000);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::vector<double> during = busy.Stop();
    const std::string page = testutil::HttpGet(http_port, "/metrics").body;
    result.step_ms = 1000 * testutil::MetricsSeries(page, "mcukeeper_backup_step_seconds_max");
    result.cpu_ms = 1000 * testutil::MetricsSeries(page, "mcukeeper_backup_step_cpu_seconds_max");
    keeper.Stop();
    std::sort(before.begin(), before.end());
    const double usual = before.empty() ? 0 : before[before.size() / 2];
    if (!during.empty()) result.lookup_ms = *std::max_element(during.begin(), during.end()) - usual;
    const long unanswered = idle.failed() + busy.failed();
    result.ok = copy.status == 200 && unanswered == 0 && result.step_ms >= 0;
    std::printf(
        "round %d: copy %d, %.1f MB in %.2f s; longest step %.3f ms (CPU %.3f ms); look-ups "
        "without a copy %s, during it %s; %ld unanswered; load %s\n",
        round, copy.status, static_cast<double>(copy.body.size()) / 1e6, seconds, result.step_ms,
        result.cpu_ms, Spread(before).c_str(), Spread(during).c_str(), unanswered,
        LoadAverage().c_str());
    return result;
}

int RunCopyPauses(int registrations, int rounds) {
    testutil::TempDir dir;
    const std::string db = dir.path() + "/bench.db";
    if (!MakeStore(db, registrations)) {
        std::fprintf(stderr, "cannot make a store of %d registrations\n", registrations);
        return 1;
    }
    std::printf("copies (/backup) of a store of %d registrations, %ld CPUs, load %s\n",
                registrations, sysconf(_SC_NPROCESSORS_ONLN), LoadAverage().c_str());
    std::printf("look-up times: median / 99th percentile / largest (count)\n");
    std::vector<double> steps, cpus, lookups;
    bool failed = false;
    for (int round = 1; round <= rounds; ++round) {
        const CopyRound r = RunCopyRound(db, dir.path() + "/keeper.log", round);
        failed = failed || !r.ok;
        steps.push_back(r.ok ? r.step_ms : -1);
        cpus.push_back(r.ok ? r.cpu_ms : -1);
        lookups.push_back(r.ok ? r.lookup_ms : -1);
    }
    std::printf(
        "the loop's longest pause for a copy, median of the rounds' longest: %s by the "
        "keeper's clock, %s of CPU; the longest look-up during a copy less the usual "
        "one: %s\n",
        Cell(Summarize(steps), "%.3f ms").c_str(), Cell(Summarize(cpus), "%.3f ms").c_str(),
        Cell(Summarize(lookups), "%.3f ms").c_str());
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    Config config;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--seconds" && value) {
            config.seconds = std::max(1, std::atoi(value));
            ++i;
        } else if (arg == "--rounds" && value) {
            config.rounds = std::max(1, std::atoi(value));
            ++i;
        } else if (arg == "--clients" && value) {
            config.clients.clear();
            for (const auto& part : Split(value)) config.clients.push_back(std::atoi(part.c_str()));
            ++i;
        } else if (arg == "--stores" && value) {
            config.stores = Split(value);
            ++i;
        } else if (arg == "--copy" && value) {
            config.copy_registrations = std::max(1, std::atoi(value));
            ++i;
        } else if (arg == "--startup-rounds" && value) {
            config.startup_rounds = std::max(1, std::atoi(value));
            ++i;
        } else if (arg == "--stored" && value) {
            config.stored = std::max(1L, std::atol(value));
            ++i;
        } else if (arg == "--startup-only") {
            config.startup_only = true;
        } else {
            std::fputs(kUsage, arg == "--help" ? stdout : stderr);
            return arg == "--help" ? 0 : 64;
        }
    }

    if (config.copy_registrations > 0) {
        return RunCopyPauses(config.copy_registrations, config.rounds);
    }
    const bool started = keeperbench::RunStartup(config.startup_rounds, config.stored);
    if (!started) std::fprintf(stderr, "keeper_bench: a start-up figure could not be taken\n");
    if (config.startup_only) return started ? 0 : 1;
    std::printf("\n");

    std::unique_ptr<testutil::PgServer> pg;
    bool wants_pg = false;
    for (const auto& s : config.stores) wants_pg = wants_pg || s == "postgres" || s == "peer";
    if (wants_pg) {
        const std::string why = testutil::PgServer::Unavailable();
        std::string error;
        pg = std::make_unique<testutil::PgServer>();
        if (!why.empty() || !pg->Start(error)) {
            std::fprintf(stderr, "no PostgreSQL (%s%s): measuring the other stores only\n",
                         why.c_str(), error.c_str());
            pg.reset();
        }
    }

    std::printf("durable registrations per second, median of %d rounds of %d s, %ld CPUs\n",
                config.rounds, config.seconds, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("disk sync (fdatasync) before: %s\n", SyncTime().c_str());
    std::printf("%8s", "clients");
    for (const auto& s : config.stores) std::printf(" %10s", s.c_str());
    std::printf("   ratios\n");
    int run = 0;
    // Per client count and store: the rate, registrations per commit
    // (sqlite, postgres) and the server's CPU per request (postgres, peer),
    // each over the rounds.
    std::map<int, std::map<std::string, Summary>> rates, per_commit, server_cpu;
    // Per client count, the postgres keeper's server CPU per row against
    // PostgreSQL's own INSERT: the figures and the ratios taken per round.
    std::map<int, FloorFigures> floors;
    bool missing_figure = false;
    for (int clients : config.clients) {
        std::printf("%8d", clients);
        std::fflush(stdout);
        std::map<std::string, std::vector<Figures>> samples;
        for (int round = 0; round < config.rounds; ++round) {
            for (const auto& store : config.stores) {
                const bool needs_pg = store == "peer" || store == "postgres";
                if (needs_pg && !pg) continue;  // not measured: said at the start
                Figures f;
                if (store == "peer") {
                    f = RunPeer(clients, config, *pg, ++run);
                } else {
                    f = RunKeeper(store, clients, config, pg.get(), ++run);
                }
                samples[store].push_back(f);
            }
        }
        for (const auto& store : config.stores) {
            std::vector<double> rate, commits, cpus;
            for (const Figures& f : samples[store]) {
                rate.push_back(f.rate);
                // The other figures of a failed round are not figures.
                commits.push_back(f.rate < 0 ? -1 : f.per_commit);
                cpus.push_back(f.rate < 0 ? -1 : f.server_cpu_us);
            }
            if (store == "postgres") floors[clients] = SummarizeFloor(samples[store]);
            const Summary r = Summarize(rate);
            rates[clients][store] = r;
            per_commit[clients][store] = Summarize(commits);
            server_cpu[clients][store] = Summarize(cpus);
            if (r.tried > 0 && r.valid == 0) missing_figure = true;
            std::printf(" %10s", Cell(r, "%.0f").c_str());
            std::fflush(stdout);
        }
        auto ratio = [&](const char* a, const char* b) {
            const double x = rates[clients][a].median, y = rates[clients][b].median;
            if (x > 0 && y > 0) std::printf("   %s/%s %.2f", a, b, x / y);
        };
        ratio("sqlite", "memory");
        ratio("postgres", "peer");
        ratio("postgres", "memory");
        std::printf("\n");
    }
    std::printf(
        "(a figure marked (k/n) rests on the k of n rounds that gave one; FAILED: none did)\n");

    auto figure = [](std::map<int, std::map<std::string, Summary>>& table, int clients,
                     const char* store) {
        const auto it = table[clients].find(store);
        return it == table[clients].end() ? Summary{} : it->second;
    };
    std::printf("\nfrom the keeper's metrics and the database server's CPU time (medians):\n");
    std::printf("%8s %16s %16s %18s %18s\n", "clients", "sqlite reg/commit", "postgres reg/com.",
                "postgres cpu/reg", "pgbench cpu/tx");
    for (int clients : config.clients) {
        std::printf("%8d %16s %16s %18s %18s\n", clients,
                    Cell(figure(per_commit, clients, "sqlite"), "%.1f").c_str(),
                    Cell(figure(per_commit, clients, "postgres"), "%.1f").c_str(),
                    Cell(figure(server_cpu, clients, "postgres"), "%.0f us").c_str(),
                    Cell(figure(server_cpu, clients, "peer"), "%.0f us").c_str());
    }
    // The goals, judged at 32 clients when that count was measured.
    if (per_commit.count(32)) {
        const double commits = figure(per_commit, 32, "sqlite").median;
        if (commits >= 0) {
            std::printf("goal: sqlite at 32 clients >= 16 registrations per commit: %.1f %s\n",
                        commits, commits >= 16 ? "PASS" : "FAIL");
        }
        const double keeper_cpu = figure(server_cpu, 32, "postgres").median;
        const double peer_cpu = figure(server_cpu, 32, "peer").median;
        if (keeper_cpu >= 0 && peer_cpu > 0) {
            std::printf(
                "goal: postgres server CPU per registration at 32 clients <= half of "
                "pgbench's per transaction: %.0f us vs %.0f us (%.2f) %s\n",
                keeper_cpu, peer_cpu, keeper_cpu / peer_cpu,
                keeper_cpu <= peer_cpu / 2 ? "PASS" : "FAIL");
        }
    }
    if (!floors.empty()) {
        std::printf(
            "\npostgres backend CPU per row, the keeper's connection against PostgreSQL's own"
            " INSERT (medians; ratios per round):\n");
        std::printf("%8s %12s %12s %12s %12s %12s %12s\n", "clients", "keeper", "plain 32",
                    "same shape", "lock+count", "keeper/32", "keeper/shape");
        for (const auto& [clients, f] : floors) {
            std::printf("%8d %12s %12s %12s %12s %12s %12s\n", clients,
                        Cell(f.keeper, "%.1f us").c_str(), Cell(f.plain, "%.1f us").c_str(),
                        Cell(f.shape, "%.1f us").c_str(), Cell(f.check, "%.1f us").c_str(),
                        Cell(f.to_plain, "%.2f").c_str(), Cell(f.to_shape, "%.2f").c_str());
        }
        if (floors.count(32)) {
            const FloorFigures& f = floors[32];
            if (f.to_plain.valid > 0 && f.to_shape.valid > 0) {
                std::printf(
                    "goal: at 32 clients <= 2x the plain 32-row INSERT and <= 1.2x the same "
                    "shape: %.2f %s, %.2f %s\n",
                    f.to_plain.median, f.to_plain.median <= 2 ? "PASS" : "FAIL", f.to_shape.median,
                    f.to_shape.median <= 1.2 ? "PASS" : "FAIL");
            }
        }
    }
    std::printf("disk sync (fdatasync) after: %s\n", SyncTime().c_str());
    if (missing_figure || !started) {
        std::fprintf(stderr, "keeper_bench: a figure above has no round that gave one\n");
        return 1;
    }
    return 0;
}
