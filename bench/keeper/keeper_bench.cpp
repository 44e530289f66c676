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
//
// Before them, what a keeper costs to start and what a restart costs its
// clients (keeper_startup.h); --startup-only measures just that.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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
    "Each figure is the median of N rounds (default 3) of N seconds (default 2);\n"
    "the stores take turns within a round, so that all of them see the same\n"
    "machine (the disk's sync time drifts on a shared machine).\n"
    "A round that fails gives no figure: a median resting on fewer rounds is\n"
    "marked (k/n), one resting on none says FAILED and the run exits 1.\n"
    "Set MCUKEEPER_BINARY to measure another build of the keeper.\n";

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
    double rate = -1;           // acknowledged per second
    double per_commit = -1;     // registrations ACKed per batch committed
    double server_cpu_us = -1;  // database server CPU per acknowledged request, µs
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
    bool counted = true;
    auto window = [&](bool start) {
        const int i = start ? 0 : 1;
        counted = CommitCounts(http_port, acked[i], batches[i]) && counted;
        if (postmaster > 0) cpu[i] = ServerCpuSeconds(postmaster);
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

Summary Summarize(std::vector<double> values) {
    Summary summary;
    summary.tried = static_cast<int>(values.size());
    values.erase(std::remove_if(values.begin(), values.end(), [](double x) { return x < 0; }),
                 values.end());
    summary.valid = static_cast<int>(values.size());
    if (values.empty()) return summary;
    std::sort(values.begin(), values.end());
    summary.median = values[values.size() / 2];
    return summary;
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
    std::printf("disk sync (fdatasync) after: %s\n", SyncTime().c_str());
    if (missing_figure || !started) {
        std::fprintf(stderr, "keeper_bench: a figure above has no round that gave one\n");
        return 1;
    }
    return 0;
}
