// A PostgreSQL server of the tests' own: a fresh cluster in a temporary
// directory, reachable on a Unix socket there (and on a loopback TCP port
// when given one), stopped and removed at the end. A second one can be made
// a streaming standby of the first, and promoted. The server refuses to run
// as root, so as root it runs as the `postgres` user.
#ifndef TESTS_TOOLS_PG_SERVER_H
#define TESTS_TOOLS_PG_SERVER_H

#include <cstdint>
#include <string>

namespace testutil {

class PgServer {
  public:
    PgServer() = default;
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // Why no server can be run here, or "" when one can.
    static std::string Unavailable();
    // The full path of a PostgreSQL program (psql, pgbench, ...).
    static std::string Program(const std::string& name);

    // Before the first Start: listen on 127.0.0.1:port too (the Unix
    // socket then carries that port number as well).
    void set_tcp_port(std::uint16_t port) {
        port_ = port;
        tcp_ = true;
    }
    // Before Start: server settings for this run ("-c name=value ...").
    void set_options(std::string options) { options_ = std::move(options); }

    // Creates the cluster on first use, then starts the server; false with
    // the reason in `error`.
    bool Start(std::string& error);
    // Instead of a fresh cluster: a copy of the running `primary` that
    // follows it as a streaming standby (pg_basebackup -R). Start it next.
    bool CloneAsStandby(const PgServer& primary, std::string& error);
    // Makes a standby a primary, waiting until it takes writes.
    bool Promote();
    // On a primary: waits up to 10 s until a standby replicates from it
    // synchronously.
    bool WaitForSynchronousStandby() const;
    // Stops the server: "fast" (clients disconnected, clean shutdown) or
    // "immediate" (like a crash: the next start recovers from its log).
    bool Stop(const char* mode = "fast");

    // Runs SQL through psql; false when psql fails. `output` holds its
    // unaligned, tuples-only output.
    bool Sql(const std::string& database, const std::string& sql, std::string& output) const;
    bool CreateDatabase(const std::string& name) const;

    // A libpq connection string for a database of this server.
    std::string Conninfo(const std::string& database) const;
    const std::string& socket_dir() const { return dir_; }
    std::uint16_t port() const { return port_; }
    // The server's log so far.
    std::string Log() const;

  private:
    bool MakeDir(std::string& error);

    std::string dir_;  // holds the cluster, the socket and the server log
    std::uint16_t port_ = 5432;
    bool tcp_ = false;
    std::string options_;
    bool initialized_ = false;
    bool running_ = false;
};

}  // namespace testutil

#endif  // TESTS_TOOLS_PG_SERVER_H
