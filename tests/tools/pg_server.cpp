/*
 * Runs a throwaway PostgreSQL cluster through the server's own command-line programs, all working
 * on one temporary directory that MakeDir creates once. Start runs initdb only while initialized_
 * is false, so it is skipped after CloneAsStandby, and then runs pg_ctl start. Stop, Promote and
 * the destructor drive pg_ctl on that same data directory, and running_ makes repeated Start and
 * Stop calls do nothing. SQL goes through psql over the Unix socket in the directory. As root,
 * initdb, pg_ctl and pg_basebackup are wrapped in runuser so they run as the postgres user, which
 * is also why the directory is handed to that user.
 */
#include "pg_server.h"

#include <glob.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "process_util.h"

namespace testutil {

namespace {

// The directory of initdb, pg_ctl and psql: PG_BINDIR, else the newest
// Debian installation.
std::string BinDir() {
    // An empty PG_BINDIR counts as unset and falls through to the search.
    if (const char* dir = std::getenv("PG_BINDIR"); dir != nullptr && *dir != '\0') return dir;
    glob_t found{};
    std::string dir;
    // glob returns its matches sorted by name, and the last one is taken. When nothing matches,
    // dir stays empty, and Program then yields paths such as "/psql".
    if (glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
        dir = std::filesystem::path(found.gl_pathv[found.gl_pathc - 1]).parent_path();
    }
    // Runs whether or not glob matched, releasing whatever glob allocated in found.
    globfree(&found);
    return dir;
}

// Server programs run as `postgres` when the tests run as root.
std::vector<std::string> AsServerUser(const std::string& program) {
    if (geteuid() == 0) {
        return {"/usr/sbin/runuser", "-u", "postgres", "--", BinDir() + "/" + program};
    }
    return {BinDir() + "/" + program};
}

}  // namespace

std::string PgServer::Program(const std::string& name) { return BinDir() + "/" + name; }

std::string PgServer::Unavailable() {
    const std::string dir = BinDir();
    // initdb marks a server installation. A host with psql but no initdb is reported as
    // unavailable.
    if (dir.empty() || access((dir + "/initdb").c_str(), X_OK) != 0) {
        return "PostgreSQL server programs not found (Debian package postgresql, or set "
               "PG_BINDIR)";
    }
    if (geteuid() == 0 &&
        (getpwnam("postgres") == nullptr || access("/usr/sbin/runuser", X_OK) != 0)) {
        return "running as root without a postgres user and runuser to run the server as";
    }
    // The empty string is the only answer that means a server can be run.
    return "";
}

PgServer::~PgServer() {
    // An immediate stop is enough because the whole directory is removed next. Removal errors are
    // swallowed, so the destructor never throws.
    Stop("immediate");
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

bool PgServer::MakeDir(std::string& error) {
    // Returns at once after the first success, so a standby clone followed by Start reuses one
    // directory.
    if (!dir_.empty()) return true;
    // Short, under /tmp: a Unix socket path has room for ~100 bytes.
    char pattern[] = "/tmp/keeper-pg-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        error = "mkdtemp failed";
        return false;
    }
    dir_ = pattern;
    if (geteuid() == 0) {
        const passwd* user = getpwnam("postgres");
        // The server runs as postgres, so it must own the directory to write its data, socket and
        // log there.
        if (user == nullptr || chown(dir_.c_str(), user->pw_uid, user->pw_gid) != 0) {
            error = "cannot hand " + dir_ + " to the postgres user";
            return false;
        }
    }
    return true;
}

bool PgServer::Start(std::string& error) {
    if (running_) return true;
    if (!MakeDir(error)) return false;
    if (!initialized_) {
        auto argv = AsServerUser("initdb");
        // trust authentication lets every local connection in without a password, which Sql and
        // Conninfo rely on because they pass none.
        argv.insert(argv.end(), {"-D", dir_ + "/data", "-U", "postgres", "-A", "trust", "-E",
                                 "UTF8", "--locale=C", "--no-sync"});
        const ProcessResult r = RunProcess(argv, {}, 120000);
        if (r.exit_status != 0) {
            error = "initdb failed: " + r.output;
            return false;
        }
        initialized_ = true;
    }
    auto argv = AsServerUser("pg_ctl");
    // An empty listen_addresses turns TCP off, leaving only the Unix socket in dir_. The same
    // port_ number names that socket either way.
    const std::string listen = tcp_ ? "127.0.0.1" : "";
    argv.insert(argv.end(),
                {"-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "60", "-o",
                 "-c listen_addresses=" + listen + " -k " + dir_ + " -p " + std::to_string(port_) +
                     " " + options_,
                 "start"});
    const ProcessResult r = RunProcess(argv, {}, 90000);
    if (r.exit_status != 0) {
        error = "pg_ctl start failed: " + r.output + ReadFile(dir_ + "/server.log");
        return false;
    }
    running_ = true;
    return true;
}

bool PgServer::CloneAsStandby(const PgServer& primary, std::string& error) {
    if (!MakeDir(error)) return false;
    auto argv = AsServerUser("pg_basebackup");
    argv.insert(argv.end(),
                {"-D", dir_ + "/data", "-h", primary.dir_, "-p", std::to_string(primary.port_),
                 "-U", "postgres", "-R", "-X", "stream", "-c", "fast", "--no-sync"});
    const ProcessResult r = RunProcess(argv, {}, 120000);
    if (r.exit_status != 0) {
        error = "pg_basebackup failed: " + r.output;
        return false;
    }
    // Lets the following Start skip initdb and start the copied data as it is.
    initialized_ = true;
    return true;
}

bool PgServer::Promote() {
    auto argv = AsServerUser("pg_ctl");
    argv.insert(argv.end(), {"-D", dir_ + "/data", "-w", "-t", "60", "promote"});
    return RunProcess(argv, {}, 90000).exit_status == 0;
}

std::string PgServer::Log() const { return ReadFile(dir_ + "/server.log"); }

bool PgServer::Stop(const char* mode) {
    if (!running_) return true;
    auto argv = AsServerUser("pg_ctl");
    argv.insert(argv.end(), {"-D", dir_ + "/data", "-w", "-t", "60", "-m", mode, "stop"});
    const ProcessResult r = RunProcess(argv, {}, 90000);
    // A failed stop leaves running_ true, so the destructor tries again with "immediate".
    running_ = r.exit_status != 0;
    return !running_;
}

bool PgServer::Sql(const std::string& database, const std::string& sql, std::string& output) const {
    // -X ignores any psqlrc, and ON_ERROR_STOP makes a failing statement a nonzero exit.
    // RunProcess merges standard error into output, so error text lands there too.
    const ProcessResult r = RunProcess({BinDir() + "/psql", "-X", "-A", "-t", "-q", "-v",
                                        "ON_ERROR_STOP=1", "-d", Conninfo(database), "-c", sql},
                                       {}, 60000);
    output = r.output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return r.exit_status == 0;
}

bool PgServer::CreateDatabase(const std::string& name) const {
    std::string ignored;
    // The name goes into the statement unquoted, so it must be a plain identifier, and PostgreSQL
    // folds it to lower case.
    return Sql("postgres", "CREATE DATABASE " + name, ignored);
}

bool PgServer::WaitForSynchronousStandby() const {
    std::string state;
    // 100 tries with a 100 ms pause give the 10 s limit. A failed query or more than one standby
    // (several output lines) never equals "sync", so the loop keeps going.
    for (int i = 0; i < 100; ++i) {
        Sql("postgres", "SELECT sync_state FROM pg_stat_replication", state);
        if (state == "sync") return true;
        usleep(100 * 1000);
    }
    return false;
}

std::string PgServer::Conninfo(const std::string& database) const {
    // A host that is a directory makes libpq connect through the Unix socket in it.
    return "host=" + dir_ + " port=" + std::to_string(port_) + " user=postgres dbname=" + database;
}

}  // namespace testutil
