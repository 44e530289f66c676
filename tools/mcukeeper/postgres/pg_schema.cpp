/*
 * Makes sure the connected database holds a keeper registry of schema 1, creating the two tables
 * when it holds no other tables, views or foreign tables, and returns the stored registration
 * count. RunSql runs one statement with PQexec and turns any failure into an error text;
 * RunCommand and QueryNumber build on it. EnsureSchema calls them in a fixed order inside one
 * transaction: BEGIN, advisory lock, count the registry tables and the other relations, create if
 * empty, read the version, read the count, COMMIT. Any failure after BEGIN goes through the fail
 * lambda, which rolls back, so nothing created is kept.
 */
#include "postgres/pg_schema.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <string>

#include "postgres/pg_message.h"

namespace mcukeeper::pg {

namespace {

// Must match the schema_version value that the CREATE step inserts (1), or a registry created here
// would fail its own version check.
constexpr int kSchemaVersion = 1;

// The key of the transaction-level advisory lock that keepers starting at
// once on one database take while they look for the schema and make it, so
// that only one of them creates it. Keepers of every version must take the
// same key, so it never changes; that it equals the default port number is
// a coincidence of history, not a link.
constexpr long long kSchemaLockKey = 7340;

// Runs one statement synchronously; returns the result, or null with
// `error` set when it failed.
PGresult* RunSql(PGconn* conn, const char* sql, std::string& error) {
    // A null result from PQexec reports a fatal status, so it takes the error path, and PQclear on
    // null does nothing.
    PGresult* result = PQexec(conn, sql);
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    // Only the first 60 characters of the statement are kept to name it in the error.
    error = std::string(sql).substr(0, 60) + ": " + OneLine(PQerrorMessage(conn));
    PQclear(result);
    return nullptr;
}

bool RunCommand(PGconn* conn, const char* sql, std::string& error) {
    PGresult* result = RunSql(conn, sql, error);
    // The pointer is only compared after PQclear, never read, so success is reported without
    // keeping the result.
    PQclear(result);
    return result != nullptr;
}

bool QueryNumber(PGconn* conn, const char* sql, long long& value, std::string& error) {
    PGresult* result = RunSql(conn, sql, error);
    if (result == nullptr) return false;
    // Requires exactly one row with a non-null first column; the count(*) queries always give one
    // row, while the meta reads fail here if the table has no row.
    const bool ok = PQntuples(result) == 1 && !PQgetisnull(result, 0, 0);
    if (ok) value = std::atoll(PQgetvalue(result, 0, 0));
    if (!ok) error = std::string(sql).substr(0, 60) + ": expected one value";
    PQclear(result);
    return ok;
}

}  // namespace

bool EnsureSchema(PGconn* conn, long long& count, std::string& error) {
    if (!RunCommand(conn, "BEGIN", error)) return false;
    // Rolls back with its error ignored, so the error the caller sees is the first failure, not
    // the rollback's.
    auto fail = [&](std::string message) {
        error = std::move(message);
        std::string ignored;
        RunCommand(conn, "ROLLBACK", ignored);
        return false;
    };
    long long present = 0;
    long long others = 0;
    // The transaction-level lock is held until COMMIT or ROLLBACK, so a second keeper blocks here
    // until the first has created and committed the tables, and then finds both present.
    const std::string lock = "SELECT pg_advisory_xact_lock(" + std::to_string(kSchemaLockKey) + ")";
    if (!RunCommand(conn, lock.c_str(), error) ||
        !QueryNumber(conn,
                     "SELECT count(*) FROM pg_class c JOIN pg_namespace n"
                     " ON n.oid = c.relnamespace WHERE n.nspname = current_schema()"
                     " AND c.relname IN ('mcukeeper_meta', 'mcukeeper_endpoints')"
                     " AND c.relkind = 'r'",
                     present, error) ||
        !QueryNumber(conn,
                     "SELECT count(*) FROM pg_class c JOIN pg_namespace n"
                     " ON n.oid = c.relnamespace WHERE n.nspname = current_schema()"
                     " AND c.relkind IN ('r', 'p', 'v', 'm', 'f')"
                     " AND c.relname NOT IN ('mcukeeper_meta', 'mcukeeper_endpoints')",
                     others, error)) {
        return fail(error);
    }
    const std::string database = PQdb(conn);
    // The four cases: present 0 with others 0 creates; present 0 with others, say 3, refuses;
    // present 1 refuses; present 2 goes on to the version check.
    if (present == 0 && others > 0) {
        return fail("database " + database + " holds " + std::to_string(others) +
                    " other tables and no keeper registry; refusing to use it (left unchanged)");
    }
    if (present == 1) {
        return fail("database " + database +
                    " holds only part of a keeper registry; refusing to use it (left unchanged)");
    }
    if (present == 0) {
        // The meta table's boolean key with CHECK (only_row) allows a single row, which starts at
        // count 0.
        if (!RunCommand(conn,
                        "CREATE TABLE mcukeeper_meta ("
                        " only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row),"
                        " schema_version integer NOT NULL,"
                        " registrations bigint NOT NULL CHECK (registrations >= 0));"
                        "CREATE TABLE mcukeeper_endpoints ("
                        " id text COLLATE \"C\" PRIMARY KEY,"
                        " registered_at timestamptz NOT NULL DEFAULT now());"
                        "INSERT INTO mcukeeper_meta (schema_version, registrations) VALUES (1, 0)",
                        error)) {
            return fail(error);
        }
    }
    long long version = 0;
    if (!QueryNumber(conn, "SELECT schema_version FROM mcukeeper_meta", version, error)) {
        return fail("database " + database + ": unreadable keeper registry: " + error);
    }
    if (version != kSchemaVersion) {
        return fail("database " + database + " holds a keeper registry of schema " +
                    std::to_string(version) + "; this keeper knows schema " +
                    std::to_string(kSchemaVersion) + " only (left unchanged)");
    }
    if (!QueryNumber(conn, "SELECT registrations FROM mcukeeper_meta", count, error)) {
        return fail(error);
    }
    // Committing also releases the advisory lock for the next keeper.
    return RunCommand(conn, "COMMIT", error);
}

}  // namespace mcukeeper::pg
