// mcukeeper: the reference keeper. Parses the command line, listens, opens
// the registration store, announces the port and serves until told to stop
// with SIGINT, SIGTERM or SIGHUP.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "base/log_sink.h"
#include "core/store_backend.h"
#include "quorvane_version.h"
#include "server/loop.h"
#include "sqlite/sqlite_store.h"
#if MCUKEEPER_WITH_HTTP
#include "server/http.h"
#endif
#if MCUKEEPER_WITH_POSTGRES
#include "postgres/pg_backend.h"
#endif

namespace {

constexpr std::uint16_t kDefaultPort = 7340;
constexpr int kUsageError = 64;
// How long a stopping keeper waits for a slow log reader to take its last
// lines before it exits anyway.
constexpr int kFinalLogWaitMs = 300;

// The help text. The manual page is made from it at build time (sections
// are the unindented lines ending in ':', options the lines starting with
// "  --"), so an option added here shows up there too.
const char kUsage[] =
    "Usage: mcukeeper [OPTION]...\n"
    "Serves endpoint registrations and look-ups to Quorvane clients over TCP,\n"
    "keeping them in an SQLite database (a file, or memory only) or in a\n"
    "PostgreSQL database shared by several keepers.\n"
    "\n"
    "Options:\n"
    "  --address ADDR         IPv4 address to listen on, dotted (default\n"
    "                         127.0.0.1)\n"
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
    "  --max-connections N    connections held open at once (default 1024).\n"
    "                         When all are taken and another client connects,\n"
    "                         the oldest connection still waiting for its\n"
    "                         request, of the address holding the most, is\n"
    "                         closed to make room; while every one is writing\n"
    "                         a reply, new clients wait in the listen queue\n"
    "  --max-connections-per-source N\n"
    "                         connections one source address may hold at once\n"
    "                         (default 64, at most --max-connections). At that\n"
    "                         number, its oldest connection still waiting for\n"
    "                         its request gives way to its next one; when none\n"
    "                         is waiting, the next one is closed at accept,\n"
    "                         unread\n"
    "  --allow CIDR           accept connections only from this IPv4 network\n"
    "                         (A.B.C.D/N or one address); may be repeated.\n"
    "                         Others are closed at accept, unread (default:\n"
    "                         every address)\n"
    "  --allow-changes CIDR   take registrations and unregistrations only from\n"
    "                         this network; may be repeated. Others get code 7\n"
    "                         (not permitted), their look-ups are served\n"
    "                         (default: every address --allow lets in)\n"
    "  --max-endpoints N      registrations kept at most (default 1000000)\n"
    "  --quiet                no log line per request or per connection (the\n"
    "                         summary line and errors are still written)\n"
    "  --http ADDR:PORT       serve metrics and health over HTTP on ADDR:PORT\n"
    "                         (off by default; keep it on a trusted address):\n"
    "                         GET /metrics (Prometheus text format), /healthz\n"
    "                         (the loop answers), /readyz (503 while the store\n"
    "                         cannot commit), /registrations (JSON, paged with\n"
    "                         ?after=ID&limit=N, up to 10000 a page; not with\n"
    "                         --postgres)\n"
    "  --help                 show this text and exit\n"
    "  --version              show the version and exit\n"
    "\n"
    "Each option may be given once, except --allow and --allow-changes; --db,\n"
    "--memory and --postgres exclude each other.\n"
    "\n"
    "Output:\n"
    "  The first line on standard output is \"mcukeeper listening on ADDR:PORT\",\n"
    "  once the port is bound and the store is open. Log lines go to standard\n"
    "  error, one per request; when it is a pipe that is not read, lines wait in\n"
    "  a 64 KiB buffer, then are dropped and counted, and serving goes on.\n"
    "  Lines about single connections (evictions, deadlines, refusals at\n"
    "  accept) are written 5 a second at most. A summary line with the counts\n"
    "  since the last one comes once a minute when anything happened, and at\n"
    "  stop, with --quiet too.\n"
    "\n"
    "Signals:\n"
    "  SIGINT, SIGTERM or SIGHUP stops the keeper cleanly, within a second.\n"
    "\n"
    "Exit status:\n"
    "  0   after a clean stop\n"
    "  1   it cannot start (address in use or not local, store unusable) or\n"
    "      fails\n"
    "  64  usage error: unknown, repeated or conflicting option, malformed\n"
    "      value\n";

const char kVersion[] = "mcukeeper (Quorvane) " QUORVANE_VERSION_TEXT
                        "\n"
                        "Copyright (C) 2026 The Quorvane developers.\n"
                        "Released under the MIT licence.\n";

// A usage error: one line naming the problem and where the help is.
int UsageError(const std::string& problem) {
    std::fprintf(stderr, "mcukeeper: %s (mcukeeper --help lists the options)\n", problem.c_str());
    return kUsageError;
}

struct Options {
    Options() { server.port = kDefaultPort; }

    mcukeeper::ServerOptions server;
    std::string port_file;
    std::string db = "mcukeeper.db";
    bool memory = false;
    std::string postgres;
    std::size_t max_endpoints = 1000000;
    std::string http_address;  // empty: no HTTP
    std::uint16_t http_port = 0;
    std::set<std::string> given;  // options seen so far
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
        auto bad = [&](const char* what) { return UsageError(arg + " needs " + what); };
        const bool repeatable = arg == "--allow" || arg == "--allow-changes";
        if (arg.rfind("--", 0) == 0 && !options.given.insert(arg).second && !repeatable) {
            return UsageError(arg + " given more than once");
        }
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        } else if (arg == "--version") {
            std::fputs(kVersion, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        } else if (arg == "--memory") {
            options.memory = true;
        } else if (arg == "--quiet") {
            options.server.quiet = true;
        } else if (arg == "--address") {
            in_addr parsed{};
            if (value == nullptr || inet_pton(AF_INET, value, &parsed) != 1) {
                return bad("a dotted IPv4 address such as 127.0.0.1");
            }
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
        } else if (arg == "--max-connections-per-source") {
            if (!ParseNumber(value, 1, 1000000, number)) return bad("a count 1..1000000");
            options.server.max_per_source = static_cast<std::size_t>(number);
            ++i;
        } else if (arg == "--allow" || arg == "--allow-changes") {
            mcukeeper::Network network;
            if (value == nullptr || !mcukeeper::ParseNetwork(value, network)) {
                return bad("an IPv4 network such as 192.168.1.0/24 or one address");
            }
            (arg == "--allow" ? options.server.access.connect : options.server.access.change)
                .push_back(network);
            ++i;
        } else if (arg == "--http") {
            const char* colon = value != nullptr ? std::strrchr(value, ':') : nullptr;
            in_addr parsed{};
            const std::string address = colon != nullptr ? std::string(value, colon) : "";
            if (colon == nullptr || inet_pton(AF_INET, address.c_str(), &parsed) != 1 ||
                !ParseNumber(colon + 1, 0, 65535, number)) {
                return bad("ADDR:PORT, a dotted IPv4 address and a port, such as 127.0.0.1:9340");
            }
            options.http_address = address;
            options.http_port = static_cast<std::uint16_t>(number);
            ++i;
        } else if (arg == "--max-endpoints") {
            if (!ParseNumber(value, 1, 1ULL << 40, number)) return bad("a positive count");
            options.max_endpoints = static_cast<std::size_t>(number);
            ++i;
        } else {
            return UsageError("unknown argument '" + arg + "'");
        }
    }
    // One store: --db, --memory and --postgres exclude each other.
    const int stores =
        static_cast<int>(options.given.count("--db") + options.given.count("--memory") +
                         options.given.count("--postgres"));
    if (stores > 1) {
        return UsageError(std::string(options.given.count("--postgres")
                                          ? "--postgres, --db and --memory"
                                          : "--db and --memory") +
                          " exclude each other");
    }
#if !MCUKEEPER_WITH_HTTP
    if (!options.http_address.empty()) {
        std::fprintf(stderr, "mcukeeper: built without HTTP support (libmicrohttpd)\n");
        return kUsageError;
    }
#endif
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
void FitDescriptorLimit(mcukeeper::ServerOptions& server, mcukeeper::LogSink& log) {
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
        log.Printf("mcukeeper: descriptor limit %llu allows %zu connections",
                   static_cast<unsigned long long>(limit.rlim_cur), fit);
        server.max_connections = fit;
    }
}

// Written to a fresh file of a name no one can guess, in the port file's own
// directory, then renamed over it: a reader never sees half a number, and a
// link planted at a temporary name is never followed.
bool WritePortFile(const std::string& path, std::uint16_t port, std::string& error) {
    std::string temporary = path + ".tmp.XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // The permissions a plain create would give (mkstemp makes it 0600).
    const mode_t mask = umask(0);
    umask(mask);
    const std::string text = std::to_string(port) + "\n";
    bool ok = fchmod(fd, 0666 & ~mask) == 0 &&
              write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = close(fd) == 0 && ok;
    if (ok) ok = std::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        error = path + ": " + std::strerror(errno);
        unlink(temporary.c_str());
    }
    return ok;
}

// Logs the reason, waits a moment for the log to go out, returns 1.
int Fail(mcukeeper::LogSink& log, const std::string& what) {
    log.Printf("mcukeeper: %s", what.c_str());
    log.Drain(kFinalLogWaitMs);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int status = ParseArguments(argc, argv, options); status >= 0) return status;

    // A peer that resets while a reply is in flight must not kill the
    // keeper, nor must a file size limit; stop signals are taken through a
    // signalfd in the event loop.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    sigset_t stop_signals;
    mcukeeper::StopSignals(stop_signals);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);

    // For tests only: the summary line's interval, shortened.
    if (const char* ms = std::getenv("MCUKEEPER_SUMMARY_INTERVAL_MS")) {
        unsigned long long number = 0;
        if (ParseNumber(ms, 1, 3600000, number)) options.server.summary_interval_ms = number;
    }

    static mcukeeper::LogSink log(STDERR_FILENO);
    FitDescriptorLimit(options.server, log);

    // The port first: a keeper that cannot listen leaves no store behind.
    std::string error;
    mcukeeper::Server server(options.server, log);
    if (!server.Listen(error)) return Fail(log, error);
    std::unique_ptr<mcukeeper::SqliteStore> store;
    std::unique_ptr<mcukeeper::Backend> backend;
    std::size_t registrations = 0;
    std::string where = options.memory ? "memory" : options.db;
    if (options.postgres.empty()) {
        store = mcukeeper::SqliteStore::Open(options.memory ? std::string() : options.db,
                                             options.max_endpoints, error);
        if (!store) return Fail(log, error);
        registrations = store->size();
        backend = std::make_unique<mcukeeper::StoreBackend>(*store);
    } else {
#if MCUKEEPER_WITH_POSTGRES
        auto pg = mcukeeper::PgBackend::Open(options.postgres, options.max_endpoints, log, error);
        if (!pg) return Fail(log, error);
        registrations = pg->size();
        where = pg->where();
        backend = std::move(pg);
#endif
    }
    server.metrics().stats.registrations.Set(static_cast<std::int64_t>(registrations));
#if MCUKEEPER_WITH_HTTP
    std::unique_ptr<mcukeeper::HttpServer> http;
    if (!options.http_address.empty()) {
        http = std::make_unique<mcukeeper::HttpServer>(server.metrics(), log, *backend);
        if (!http->Start(options.http_address, options.http_port, error) ||
            !server.SetGuest(*http, error)) {
            return Fail(log, error);
        }
    }
#endif
    if (!options.port_file.empty() && !WritePortFile(options.port_file, server.port(), error)) {
        return Fail(log, "cannot write the port file " + error);
    }
    std::printf("mcukeeper listening on %s:%u\n", options.server.address.c_str(), server.port());
    std::fflush(stdout);
    log.Printf("mcukeeper: %zu registrations in %s, deadline %d ms, %zu connections", registrations,
               where.c_str(), options.server.deadline_ms, options.server.max_connections);
#if MCUKEEPER_WITH_HTTP
    if (http) {
        log.Printf("mcukeeper: HTTP on %s:%u (/metrics /healthz /readyz /registrations)",
                   options.http_address.c_str(), http->port());
    }
#endif

    const bool ok = server.Run(*backend, error);
    if (!ok) log.Printf("mcukeeper: %s", error.c_str());
    log.Printf("mcukeeper: stopped");
    log.Drain(kFinalLogWaitMs);
    return ok ? 0 : 1;
}
