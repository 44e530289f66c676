// mcukeeper: the reference keeper. Parses the command line, opens the
// registration store, listens, announces the port and serves until told to
// stop with SIGINT or SIGTERM.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "protocol.h"
#include "server.h"
#include "sqlite_store.h"
#if MCUKEEPER_WITH_POSTGRES
#include "pg_store.h"
#endif

namespace {

constexpr std::uint16_t kDefaultPort = 7340;
constexpr int kUsageError = 64;

const char kUsage[] =
    "usage: mcukeeper [options]\n"
    "\n"
    "Serves endpoint registrations and look-ups to Quorvane clients over TCP.\n"
    "\n"
    "options:\n"
    "  --address ADDR         IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port PORT            TCP port (default 7340; 0 picks a free one)\n"
    "  --port-file PATH       once listening, write the port number to PATH\n"
    "                         (replaced atomically)\n"
    "  --db PATH              registration store file (default ./mcukeeper.db)\n"
    "  --memory               keep registrations in memory only (lost at exit)\n"
    "  --postgres CONNINFO    keep registrations in a PostgreSQL database (a libpq\n"
    "                         connection string or URI), shared by every keeper\n"
    "                         given the same one; look-ups go round-robin per\n"
    "                         keeper\n"
    "  --deadline-ms MS       close each connection MS ms after accepting it,\n"
    "                         answered or not (default 5000)\n"
    "  --max-connections N    connections served at once (default 1024); more\n"
    "                         wait in the listen queue\n"
    "  --max-endpoints N      registrations kept at most (default 1000000)\n"
    "  --quiet                no log line per request\n"
    "  --help                 show this text\n"
    "\n"
    "The first line on standard output is \"mcukeeper listening on ADDR:PORT\".\n"
    "Log lines go to standard error. SIGINT or SIGTERM stops the keeper.\n"
    "Exit status: 0 after a clean stop, 1 when it cannot start or fails,\n"
    "64 for a usage error.\n";

struct Options {
    Options() { server.port = kDefaultPort; }

    mcukeeper::ServerOptions server;
    std::string port_file;
    std::string db = "mcukeeper.db";
    bool memory = false;
    bool db_given = false;
    std::string postgres;
    std::size_t max_endpoints = 1000000;
};

bool ParseNumber(const char* text, unsigned long long low, unsigned long long high,
                 unsigned long long& value) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// Returns -1 to go on, otherwise the exit status.
int ParseArguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long long number = 0;
        auto bad = [&](const char* what) {
            std::fprintf(stderr, "mcukeeper: %s needs %s\n%s", arg.c_str(), what, kUsage);
            return kUsageError;
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--memory") {
            options.memory = true;
        } else if (arg == "--quiet") {
            options.server.quiet = true;
        } else if (arg == "--address") {
            if (value == nullptr) return bad("an IPv4 address");
            options.server.address = value;
            ++i;
        } else if (arg == "--port") {
            if (!ParseNumber(value, 0, 65535, number)) return bad("a port number 0..65535");
            options.server.port = static_cast<std::uint16_t>(number);
            ++i;
        } else if (arg == "--port-file") {
            if (value == nullptr || *value == '\0') return bad("a path");
            options.port_file = value;
            ++i;
        } else if (arg == "--db") {
            if (value == nullptr || *value == '\0') return bad("a path");
            options.db = value;
            options.db_given = true;
            ++i;
        } else if (arg == "--postgres") {
            if (value == nullptr || *value == '\0') return bad("a connection string");
            options.postgres = value;
            ++i;
        } else if (arg == "--deadline-ms") {
            if (!ParseNumber(value, 1, 3600000, number)) return bad("1..3600000 ms");
            options.server.deadline_ms = static_cast<int>(number);
            ++i;
        } else if (arg == "--max-connections") {
            if (!ParseNumber(value, 1, 1000000, number)) return bad("a count 1..1000000");
            options.server.max_connections = static_cast<std::size_t>(number);
            ++i;
        } else if (arg == "--max-endpoints") {
            if (!ParseNumber(value, 1, 1ULL << 40, number)) return bad("a positive count");
            options.max_endpoints = static_cast<std::size_t>(number);
            ++i;
        } else {
            std::fprintf(stderr, "mcukeeper: unknown argument '%s'\n%s", arg.c_str(), kUsage);
            return kUsageError;
        }
    }
    if (!options.postgres.empty() && (options.memory || options.db_given)) {
        std::fprintf(stderr, "mcukeeper: --postgres cannot go with %s\n%s",
                     options.memory ? "--memory" : "--db", kUsage);
        return kUsageError;
    }
#if !MCUKEEPER_WITH_POSTGRES
    if (!options.postgres.empty()) {
        std::fprintf(stderr, "mcukeeper: built without PostgreSQL support (libpq)\n");
        return kUsageError;
    }
#endif
    return -1;
}

// Makes room for the connection slots in the descriptor limit, or shrinks
// the number of slots to what the limit allows.
void FitDescriptorLimit(mcukeeper::ServerOptions& server) {
    constexpr rlim_t kSpare = 32;  // listener, epoll, signals, store, stdio
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = server.max_connections + kSpare;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < wanted) {
        const std::size_t fit = limit.rlim_cur > kSpare ? limit.rlim_cur - kSpare : 1;
        std::fprintf(stderr, "mcukeeper: descriptor limit %llu allows %zu connections\n",
                     static_cast<unsigned long long>(limit.rlim_cur), fit);
        server.max_connections = fit;
    }
}

bool WritePortFile(const std::string& path, std::uint16_t port, std::string& error) {
    const std::string temporary = path + ".tmp." + std::to_string(getpid());
    std::FILE* file = std::fopen(temporary.c_str(), "w");
    bool ok = file != nullptr && std::fprintf(file, "%u\n", port) > 0;
    if (file != nullptr) ok = std::fclose(file) == 0 && ok;
    if (ok) ok = std::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        error = path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int status = ParseArguments(argc, argv, options); status >= 0) return status;

    // A peer that resets while a reply is in flight must not kill the
    // keeper; stop signals are taken through a signalfd in the event loop.
    signal(SIGPIPE, SIG_IGN);
    // Likewise a write past the file size limit must fail (and the batch
    // with it, refused as a storage failure), not kill the keeper.
    signal(SIGXFSZ, SIG_IGN);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);

    FitDescriptorLimit(options.server);

    std::string error;
    std::unique_ptr<mcukeeper::SqliteStore> store;
    std::unique_ptr<mcukeeper::Keeper> keeper;
    std::unique_ptr<mcukeeper::Backend> backend;
    std::size_t registrations = 0;
    std::string where = options.memory ? "memory" : options.db;
    if (options.postgres.empty()) {
        store = mcukeeper::SqliteStore::Open(options.memory ? std::string() : options.db,
                                             options.max_endpoints, error);
        if (store) {
            registrations = store->size();
            keeper = std::make_unique<mcukeeper::Keeper>(*store);
            backend = std::make_unique<mcukeeper::KeeperBackend>(*keeper);
        }
    } else {
#if MCUKEEPER_WITH_POSTGRES
        auto pg = mcukeeper::PgBackend::Open(options.postgres, options.max_endpoints, error);
        if (pg) {
            registrations = pg->size();
            where = pg->where();
            backend = std::move(pg);
        }
#endif
    }
    if (!backend) {
        std::fprintf(stderr, "mcukeeper: %s\n", error.c_str());
        return 1;
    }
    mcukeeper::Server server(*backend, options.server);
    if (!server.Listen(error)) {
        std::fprintf(stderr, "mcukeeper: %s\n", error.c_str());
        return 1;
    }
    if (!options.port_file.empty() && !WritePortFile(options.port_file, server.port(), error)) {
        std::fprintf(stderr, "mcukeeper: cannot write port file %s\n", error.c_str());
        return 1;
    }
    std::printf("mcukeeper listening on %s:%u\n", options.server.address.c_str(), server.port());
    std::fflush(stdout);
    std::fprintf(stderr, "mcukeeper: %zu registrations in %s, deadline %d ms, %zu connections\n",
                 registrations, where.c_str(), options.server.deadline_ms,
                 options.server.max_connections);

    const bool ok = server.Run(error);
    if (!ok) std::fprintf(stderr, "mcukeeper: %s\n", error.c_str());
    std::fprintf(stderr, "mcukeeper: stopped\n");
    return ok ? 0 : 1;
}
