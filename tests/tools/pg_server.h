// A PostgreSQL server of the tests' own: a fresh cluster in a temporary
// directory, reachable on a Unix socket there only, stopped and removed at
// the end. The server refuses to run as root, so as root it runs as the
// `postgres` user.
#ifndef TESTS_TOOLS_PG_SERVER_H
#define TESTS_TOOLS_PG_SERVER_H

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

    // Creates the cluster on first use, then starts the server; false with
    // the reason in `error`.
    bool Start(std::string& error);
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

  private:
    std::string dir_;  // holds the cluster, the socket and the server log
    bool initialized_ = false;
    bool running_ = false;
};

}  // namespace testutil

#endif  // TESTS_TOOLS_PG_SERVER_H
