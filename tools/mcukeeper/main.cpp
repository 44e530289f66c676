// mcukeeper: the reference keeper. Parses the command line, listens, opens
// the registration store, announces the port and serves until told to stop
// with SIGINT or SIGTERM; SIGHUP reads the settings again.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/log_sink.h"
#include "base/passed_sockets.h"
#include "base/service_notify.h"
#include "core/store_backend.h"
#include "keeper_modules.h"
#include "options.h"
#include "quorvane_version.h"
#include "server/lifecycle.h"
#include "server/loop.h"
#include "sqlite/sqlite_store.h"

namespace {

constexpr int kUsageError = 64;
// How long a stopping keeper waits for a slow log reader to take its last
// lines before it exits anyway.
constexpr int kFinalLogWaitMs = 300;

// The help text, its options section made from the options table. The
// manual page is made from it at build time (sections are the unindented
// lines ending in ':', options the lines starting with "  --"), so an option
// added to the table shows up there too.
const char kUsageIntro[] =
    "Usage: mcukeeper [OPTION]...\n"
    "Serves endpoint registrations and look-ups to Quorvane clients over TCP,\n"
    "keeping them in an SQLite database (a file, or memory only) or in a\n"
    "PostgreSQL database shared by several keepers.\n"
    "\n";
const char kUsageEnd[] =
    "\n"
    "Output:\n"
    "  The first line on standard output is \"mcukeeper listening on ADDR:PORT\",\n"
    "  once the port is bound and the store is open. Log lines go to standard\n"
    "  error: the start lines, errors, storage failures and a summary line with\n"
    "  the counts since the last one, once a minute when anything happened and\n"
    "  at stop; lines about single connections (refusals at accept, evictions,\n"
    "  deadlines, malformed and unknown frames), 5 a second at most, the rest\n"
    "  counted in the summary; with --log-requests, one line per request too.\n"
    "  In a regular file each line begins with the time (UTC). When standard\n"
    "  error is a pipe that is not read, lines wait in a 64 KiB buffer, then\n"
    "  are dropped and counted, and serving goes on.\n"
    "\n"
    "Signals:\n"
    "  SIGINT or SIGTERM stops the keeper: it takes in the clients already\n"
    "  queued, stops listening, answers every request it has read and resets\n"
    "  the connections without one, within --drain-ms; a second one ends the\n"
    "  drain at once, resetting what is left. While starting, it ends the\n"
    "  start at once. SIGHUP is ignored while starting and stopping.\n";
// Then the paragraph on SIGHUP, from the options table (ReloadHelp).
const char kUsageExit[] =
    "\n"
    "Exit status:\n"
    "  0   after a clean stop, or settings that check (--check-config)\n"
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

// Writes `text` to standard output; the exit status.
int Show(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int ParseArguments(int argc, char** argv, mcukeeper::KeeperOptions& options,
                   mcukeeper::OptionsSeen& given) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const mcukeeper::OptionsRead read = mcukeeper::ReadOptions(args, options);
    given = read.given;
    if (read.action != nullptr) {
        if (std::strcmp(read.action->name, "help") == 0) {
            return Show(kUsageIntro + mcukeeper::OptionsHelp() + kUsageEnd +
                        mcukeeper::ReloadHelp() + kUsageExit);
        }
        return Show(kVersion);
    }
    if (!read.problem.empty()) return UsageError(read.problem);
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
    if (options.check_config) {
        return Show(
            "mcukeeper: settings OK" +
            (options.config.empty() ? std::string(" (no --config)") : " in " + options.config) +
            "\n");
    }
    return -1;
}

// Descriptors the keeper holds besides its connection slots: listener,
// epoll, signals, store, stdio, and `others` (the HTTP side's places).
rlim_t SpareDescriptors(std::size_t others) { return 32 + others; }

// The connection slots of `wanted` the descriptor limit leaves room for,
// its soft limit raised as far as the hard limit allows to make room for
// all of them. The same at start and at a reload, so that a reload of an
// unchanged file finds the value in force.
std::size_t SlotsWithinLimit(std::size_t wanted, std::size_t others, rlim_t& soft_limit) {
    const rlim_t spare = SpareDescriptors(others);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
    const rlim_t needed = wanted + spare;
    if (limit.rlim_cur < needed) {
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    soft_limit = limit.rlim_cur;
    if (limit.rlim_cur >= needed) return wanted;
    return limit.rlim_cur > spare ? limit.rlim_cur - spare : 1;
}

// Makes room for the connection slots in the descriptor limit, or shrinks
// the number of slots to what the limit allows.
// `others`: descriptors held besides the slots (the HTTP side's places).
void FitDescriptorLimit(mcukeeper::ServerOptions& server, std::size_t others,
                        mcukeeper::LogSink& log) {
    rlim_t soft_limit = 0;
    const std::size_t fit = SlotsWithinLimit(server.max_connections, others, soft_limit);
    if (fit < server.max_connections) {
        log.Printf("mcukeeper: descriptor limit %llu allows %zu connections",
                   static_cast<unsigned long long>(soft_limit), fit);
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

// Takes the listening sockets the service manager passed, in place of the
// address and port (and HTTP's) the options name; -1 when all is well,
// otherwise the exit status, the reason logged. An option given that names
// another address than its passed socket is a usage error: the keeper would
// not listen where the operator believes.
int TakeServiceSockets(mcukeeper::KeeperOptions& options, const mcukeeper::OptionsSeen& given,
                       mcukeeper::PassedSockets& sockets, mcukeeper::LogSink& log) {
    std::string error;
    if (!mcukeeper::TakePassedSockets(sockets, error)) {
        log.Printf("mcukeeper: %s", error.c_str());
        return 1;
    }
    auto usage = [&](const std::string& problem) {
        log.Printf("mcukeeper: %s", problem.c_str());
        return kUsageError;
    };
    std::string address;
    std::uint16_t port = 0;
    if (sockets.protocol >= 0 && mcukeeper::ListeningAddress(sockets.protocol, address, port)) {
        const std::string passed = address + ":" + std::to_string(port);
        if ((given.count("address") && options.server.address != address) ||
            (given.count("port") && options.server.port != port)) {
            return usage("--address/--port name " + options.server.address + ":" +
                         std::to_string(options.server.port) +
                         ", the passed socket 'protocol' listens on " + passed);
        }
        options.server.address = address;
        options.server.port = port;
    }
    if (sockets.http >= 0 && mcukeeper::ListeningAddress(sockets.http, address, port)) {
        const std::string passed = address + ":" + std::to_string(port);
        if (options.http_address.empty()) {
            return usage("a socket 'http' was passed (" + passed + ") but --http is off");
        }
        if (given.count("http") && (options.http_address != address || options.http_port != port)) {
            return usage("--http names " + options.http_address + ":" +
                         std::to_string(options.http_port) +
                         ", the passed socket 'http' listens on " + passed);
        }
        options.http_address = address;
        options.http_port = port;
    }
    return -1;
}

// Logs the reason, waits a moment for the log to go out, returns 1.
int Fail(mcukeeper::LogSink& log, const std::string& what) {
    log.Printf("mcukeeper: %s", what.c_str());
    log.Drain(kFinalLogWaitMs);
    return 1;
}

// A stop signal arrived while starting: nothing was served, nothing is
// left to answer.
int StoppedWhileStarting(mcukeeper::LogSink& log) {
    log.Printf("mcukeeper: stopped");
    log.Drain(kFinalLogWaitMs);
    return 0;
}

// SIGHUP: the settings read again as at start, the settings file under the
// command line. What may change while the keeper runs is taken from the
// next request on; what needs a restart keeps its running value and is
// named; settings that do not read change nothing.
class SettingsReload {
  public:
    // `others`: the descriptors besides the slots the running keeper made
    // room for (FitDescriptorLimit).
    SettingsReload(std::vector<std::string> args, const mcukeeper::KeeperOptions& running,
                   std::size_t others, mcukeeper::Server& server, mcukeeper::Backend& backend,
                   mcukeeper::LogSink& log)
        : args_(std::move(args)),
          running_(running),
          others_(others),
          server_(server),
          backend_(backend),
          log_(log) {}
#if MCUKEEPER_WITH_HTTP
    void set_http(mcukeeper::HttpSide* http) { http_ = http; }
#endif
    // The listening sockets the service manager passed, which fix the
    // address, port and http they listen on.
    void set_passed(const mcukeeper::PassedSockets& passed) { passed_ = passed; }

    // Set as the loop's reload handler only with a settings file.
    void operator()() {
        log_.Printf("mcukeeper: reloading the settings from %s", running_.config.c_str());
        mcukeeper::KeeperOptions next;
        const mcukeeper::OptionsRead read = mcukeeper::ReadOptions(args_, next);
        if (!read.problem.empty()) {
            log_.Printf("mcukeeper: reload: %s; the running settings stay", read.problem.c_str());
        } else {
            Apply(next, read.given);
        }
        server_.metrics().RecordReload(read.problem.empty());
    }

  private:
    void Apply(mcukeeper::KeeperOptions& next, const mcukeeper::OptionsSeen& given) {
        // Fitted as at start, so that the file's value is compared with
        // the one in force.
        rlim_t soft_limit = 0;
        next.server.max_connections =
            SlotsWithinLimit(next.server.max_connections, others_, soft_limit);
        std::vector<std::string> restart;
        std::vector<std::string> fixed;
        for (const mcukeeper::OptionSpec* spec : mcukeeper::ChangedSettings(running_, next)) {
            const std::string name = spec->name;
            const bool by_socket = spec->reload == mcukeeper::OptionSpec::Reload::kFixedBySocket &&
                                   (name == "http" ? passed_.http >= 0 : passed_.protocol >= 0);
            // A file that does not name it leaves the socket's value.
            if (!by_socket) {
                restart.push_back(name);
            } else if (given.count(name) != 0) {
                fixed.push_back(name);
            }
        }
        if (!restart.empty()) {
            log_.Printf("mcukeeper: reload: %s only change at a restart; the running values stay",
                        Joined(restart).c_str());
        }
        if (!fixed.empty()) {
            log_.Printf(
                "mcukeeper: reload: %s fixed by the listening sockets the service manager "
                "passed; the running values stay",
                Joined(fixed).c_str());
        }
        next.server.summary_interval_ms = running_.server.summary_interval_ms;
        server_.Reconfigure(next.server);
        backend_.SetCapacity(next.max_endpoints);
        server_.metrics().stats.max_endpoints.Set(static_cast<std::int64_t>(next.max_endpoints));
#if MCUKEEPER_WITH_HTTP
        if (http_ != nullptr) {
            http_->SetAllowList(next.http_allow.empty() ? next.server.access.connect
                                                        : next.http_allow);
        }
#endif
        log_.Printf("mcukeeper: reloaded: at most %zu registrations", next.max_endpoints);
    }

    static std::string Joined(const std::vector<std::string>& names) {
        std::string text;
        for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
        return text;
    }

    const std::vector<std::string> args_;
    const mcukeeper::KeeperOptions running_;
    mcukeeper::PassedSockets passed_;
    const std::size_t others_;
    mcukeeper::Server& server_;
    mcukeeper::Backend& backend_;
    mcukeeper::LogSink& log_;
#if MCUKEEPER_WITH_HTTP
    mcukeeper::HttpSide* http_ = nullptr;
#endif
};

}  // namespace

int main(int argc, char** argv) {
    mcukeeper::KeeperOptions options;
    mcukeeper::OptionsSeen given;
    if (const int status = ParseArguments(argc, argv, options, given); status >= 0) return status;
    mcukeeper::KeeperModules modules;
    if (std::string problem; !mcukeeper::LoadKeeperModules(options, modules, problem)) {
        std::fprintf(stderr, "mcukeeper: %s\n", problem.c_str());
        return 1;
    }

    // A peer that resets while a reply is in flight must not kill the
    // keeper, nor must a file size limit; the signals that stop it or have
    // it reload are read by its lifecycle, from here on.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    static mcukeeper::LogSink log(STDERR_FILENO);
    mcukeeper::Lifecycle lifecycle(log);
    std::string error;
    if (!lifecycle.Open(error)) return Fail(log, error);
    mcukeeper::PassedSockets passed;
    if (const int status = TakeServiceSockets(options, given, passed, log); status >= 0) {
        log.Drain(kFinalLogWaitMs);
        return status;
    }

    // For tests only: the summary line's interval, shortened.
    if (const char* ms = std::getenv("MCUKEEPER_SUMMARY_INTERVAL_MS")) {
        unsigned long long number = 0;
        if (mcukeeper::ParseNumber(ms, 1, 3600000, number))
            options.server.summary_interval_ms = number;
    }

    const std::size_t http_places = modules.http != nullptr ? modules.http->places : 0;
    FitDescriptorLimit(options.server, http_places, log);

    // The port first: a keeper that cannot listen leaves no store behind.
    mcukeeper::Server server(options.server, log, lifecycle);
    server.set_passed_listener(passed.protocol);
    if (!server.Listen(error)) return Fail(log, error);
    std::unique_ptr<mcukeeper::SqliteStore> store;
    std::unique_ptr<mcukeeper::Backend> backend;
    std::size_t registrations = 0;
    std::string where = options.memory ? "memory" : options.db;
    if (options.postgres.empty()) {
        store = mcukeeper::SqliteStore::Open(options.memory ? std::string() : options.db,
                                             options.max_endpoints, error);
        if (!store) return Fail(log, error);
        if (lifecycle.StopRequested()) return StoppedWhileStarting(log);
        registrations = store->size();
        backend = std::make_unique<mcukeeper::StoreBackend>(*store, &log);
    } else {
        mcukeeper::PgOpened pg = modules.postgres->open(
            options.postgres, options.max_endpoints, log, error,
            [&lifecycle] { return lifecycle.StopRequested(); }, lifecycle.signal_fd());
        if (lifecycle.StopRequested()) return StoppedWhileStarting(log);
        if (!pg.backend) return Fail(log, error);
        registrations = pg.registrations;
        where = pg.where;
        backend = std::move(pg.backend);
    }
    server.metrics().stats.registrations.Set(static_cast<std::int64_t>(registrations));
    server.metrics().stats.max_endpoints.Set(static_cast<std::int64_t>(options.max_endpoints));
    server.metrics().version = QUORVANE_VERSION_TEXT;
    if (store && !options.memory) {
        server.metrics().store_log_bytes = [&store] { return store->LogBytes(); };
    }
#if MCUKEEPER_WITH_HTTP
    std::unique_ptr<mcukeeper::HttpSide> http;
    if (modules.http != nullptr) {
        http = modules.http->make(server.metrics(), log, *backend);
        http->SetAllowList(options.http_allow.empty() ? options.server.access.connect
                                                      : options.http_allow);
        http->SetCopies(store && !options.memory ? store.get() : nullptr,
                        options.memory ? "no copies of a memory store (--memory)\n"
                                       : "no copies here: the registry is in PostgreSQL, copy it "
                                         "with pg_dump (docs/keeper.md, Backup and restore)\n");
        if (!http->Start(options.http_address, options.http_port, error, passed.http) ||
            !server.SetGuest(*http, error)) {
            return Fail(log, error);
        }
    }
#endif
    if (!options.port_file.empty() && !WritePortFile(options.port_file, server.port(), error)) {
        return Fail(log, "cannot write the port file " + error);
    }
    // A stop signal that came while starting ends the start here, before
    // anything is served; from here on it is the loop's to take.
    if (lifecycle.StopRequested()) return StoppedWhileStarting(log);
    lifecycle.Serving();
    std::printf("mcukeeper listening on %s:%u\n", options.server.address.c_str(), server.port());
    std::fflush(stdout);
    log.Printf("mcukeeper: %zu registrations in %s, deadline %d ms, %zu connections", registrations,
               where.c_str(), options.server.deadline_ms, options.server.max_connections);
#if MCUKEEPER_WITH_HTTP
    if (http) {
        log.Printf("mcukeeper: HTTP on %s:%u (/metrics /healthz /readyz /registrations /backup)",
                   options.http_address.c_str(), http->port());
    }
#endif

    SettingsReload reload({argv + 1, argv + argc}, options, http_places, server, *backend, log);
#if MCUKEEPER_WITH_HTTP
    reload.set_http(http.get());
#endif
    reload.set_passed(passed);
    if (!options.config.empty()) server.SetReloadHandler([&reload] { reload(); });

    const bool ok = server.Run(*backend, error);
    if (!ok) log.Printf("mcukeeper: %s", error.c_str());
    lifecycle.Stopped();
    log.Printf("mcukeeper: stopped");
    log.Drain(kFinalLogWaitMs);
    return ok ? 0 : 1;
}
