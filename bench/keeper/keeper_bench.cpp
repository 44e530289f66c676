// keeper_bench: durable registrations per second through the built keeper,
// at several counts of concurrent clients, for each store:
//   sqlite    the SQLite file store (the default)
//   postgres  the PostgreSQL store, on a server the benchmark starts
//   memory    --memory, nothing synced: the ceiling of the keeper itself
//   peer      PostgreSQL alone, one INSERT per transaction over persistent
//             connections (pgbench), for comparison with the keeper on it
// Every client opens a connection per request, as the library does, and
// registers fresh ids. Each measurement starts a fresh keeper and store.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keeper_load.h"
#include "pg_server.h"
#include "process_util.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Config {
    int seconds = 2;
    int rounds = 3;
    std::vector<int> clients{1, 8, 32, 64};
    std::vector<std::string> stores{"sqlite", "postgres", "memory", "peer"};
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
    "Each figure is the median of N rounds (default 3) of N seconds (default 2);\n"
    "the stores take turns within a round, so that all of them see the same\n"
    "machine (the disk's sync time drifts on a shared machine).\n"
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

// Registrations acknowledged per second by a running keeper under `clients`
// concurrent clients, after a short warm-up.
double MeasureKeeper(std::uint16_t port, int clients, int seconds, int run) {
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
    const auto start = Clock::now();
    counting = true;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    counting = false;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (auto& t : threads) t.join();
    if (refused > 0) std::fprintf(stderr, "  (%ld refused)\n", refused.load());
    return static_cast<double>(acked) / elapsed;
}

double RunKeeper(const std::string& store, int clients, const Config& config,
                 testutil::PgServer* pg, int run) {
    testutil::TempDir dir;
    std::vector<std::string> args{"--quiet", "--max-endpoints", "1000000000"};
    if (store == "sqlite") {
        args.insert(args.end(), {"--db", dir.path() + "/bench.db"});
    } else if (store == "memory") {
        args.push_back("--memory");
    } else {
        const std::string database = "bench_" + std::to_string(run);
        if (!pg->CreateDatabase(database)) return -1;
        args.insert(args.end(), {"--postgres", pg->Conninfo(database)});
    }
    testutil::KeeperProcess keeper;
    if (!keeper.Start(args, dir.path() + "/keeper.log")) {
        std::fprintf(stderr, "keeper did not start: %s\n%s\n", keeper.error().c_str(),
                     testutil::ReadFile(dir.path() + "/keeper.log").c_str());
        return -1;
    }
    const double rate = MeasureKeeper(keeper.port(), clients, config.seconds, run);
    keeper.Stop();
    return rate;
}

// PostgreSQL's own rate: pgbench, one INSERT per transaction into a table
// like the keeper's, `clients` persistent connections, prepared statements.
double RunPeer(int clients, const Config& config, testutil::PgServer& pg, int run) {
    const std::string database = "peer_" + std::to_string(run);
    std::string output;
    if (!pg.CreateDatabase(database) ||
        !pg.Sql(database,
                "CREATE TABLE peer (id text COLLATE \"C\" PRIMARY KEY,"
                " registered_at timestamptz NOT NULL DEFAULT now())",
                output)) {
        std::fprintf(stderr, "peer setup failed: %s\n", output.c_str());
        return -1;
    }
    testutil::TempDir dir;
    const std::string script = dir.path() + "/insert.sql";
    std::ofstream(script) << "\\set n random(1, 1000000000000)\n"
                             "INSERT INTO peer (id) VALUES (:client_id || '-' || :n)"
                             " ON CONFLICT DO NOTHING;\n";
    const auto result =
        testutil::RunProcess({testutil::PgServer::Program("pgbench"), "-n", "-M", "prepared", "-c",
                              std::to_string(clients), "-j", std::to_string(clients), "-T",
                              std::to_string(config.seconds), "-f", script, pg.Conninfo(database)},
                             {}, (config.seconds + 60) * 1000);
    const auto at = result.output.find("tps = ");
    if (result.exit_status != 0 || at == std::string::npos) {
        std::fprintf(stderr, "pgbench failed: %s\n", result.output.c_str());
        return -1;
    }
    return std::atof(result.output.c_str() + at + 6);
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
        } else {
            std::fputs(kUsage, arg == "--help" ? stdout : stderr);
            return arg == "--help" ? 0 : 64;
        }
    }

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
    for (int clients : config.clients) {
        std::map<std::string, double> rate;
        std::printf("%8d", clients);
        std::fflush(stdout);
        std::map<std::string, std::vector<double>> samples;
        for (int round = 0; round < config.rounds; ++round) {
            for (const auto& store : config.stores) {
                double r = -1;
                if (store == "peer") {
                    if (pg) r = RunPeer(clients, config, *pg, ++run);
                } else if (store != "postgres" || pg) {
                    r = RunKeeper(store, clients, config, pg.get(), ++run);
                }
                samples[store].push_back(r);
            }
        }
        for (const auto& store : config.stores) {
            auto& v = samples[store];
            std::sort(v.begin(), v.end());
            const double r = v[v.size() / 2];
            rate[store] = r;
            if (r < 0) {
                std::printf(" %10s", "-");
            } else {
                std::printf(" %10.0f", r);
            }
            std::fflush(stdout);
        }
        auto ratio = [&](const char* a, const char* b) {
            if (rate.count(a) && rate.count(b) && rate[a] > 0 && rate[b] > 0) {
                std::printf("   %s/%s %.2f", a, b, rate[a] / rate[b]);
            }
        };
        ratio("sqlite", "memory");
        ratio("postgres", "peer");
        ratio("postgres", "memory");
        std::printf("\n");
    }
    std::printf("disk sync (fdatasync) after: %s\n", SyncTime().c_str());
    return 0;
}
