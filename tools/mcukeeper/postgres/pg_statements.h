// The SQL the PostgreSQL backend sends: statement names and texts, prepared
// once per connection, and the plan setting of its session.
#ifndef MCUKEEPER_POSTGRES_PG_STATEMENTS_H
#define MCUKEEPER_POSTGRES_PG_STATEMENTS_H

namespace mcukeeper::pg {

// Statement names and texts, prepared once per connection.
//
// Requests go to the database in runs: consecutive registrations (or
// unregistrations) with distinct ids, as one statement over an array of ids.
// The server's work per statement (bind, snapshot, executor start and end, a
// result to send) is paid once per run instead of once per request. A run
// ends where the operation changes or an id repeats, so its answers are
// those of the same requests made one after another.
//
// Each statement answers with a row (id, letter) for the ids whose answer is
// not the usual one: o (done) and f (registry full) for a registration, o
// for an unregistration; every id it does not name is "already registered"
// (e) or "not registered" (m). Inserted ids come straight from the insert's
// RETURNING, so the server builds no answer of its own.
//
// The count of registrations (mcukeeper_meta.registrations) is read by the
// statement itself, under the registry lock the batch took first, and
// written back in the same statement, only when it changed something: no
// setting carried through the transaction, no statement of its own.
//
// Registration: when the whole run fits in the room left below the capacity
// (the usual case), its ids go straight into the insert, the way a plain
// INSERT ... ON CONFLICT DO NOTHING goes. Only when it may not fit are the
// ids not registered before the run (all of its statement sees one
// snapshot, taken after the lock) numbered in order, the first of them
// taking the room left and later fresh ids getting "full"; that part is
// behind a condition on parameters alone, so the server skips it entirely
// otherwise. The existence check there is a LATERAL probe per id: written
// as EXISTS, the planner may hash the whole table instead, and a plan made
// while the table was small goes on doing so once it is large. ON CONFLICT
// keeps a row inserted by someone who does not take the registry lock (the
// readiness probe) from failing the batch; its id is answered "already
// registered".
inline constexpr const char* kRegisterName = "mcukeeper_register_run";
inline constexpr const char* kRegisterSql =
    "WITH room AS (SELECT $2::bigint - registrations AS room FROM mcukeeper_meta),"
    " ranked AS MATERIALIZED ("
    " SELECT r.id, count(*) OVER (ORDER BY r.ord) AS fresh"
    " FROM unnest($1::text[]) WITH ORDINALITY AS r(id, ord)"
    " LEFT JOIN LATERAL (SELECT e.id FROM mcukeeper_endpoints e WHERE e.id = r.id LIMIT 1)"
    " AS p ON true"
    " WHERE p.id IS NULL AND cardinality($1::text[]) > (SELECT room FROM room)),"
    " added AS ("
    " INSERT INTO mcukeeper_endpoints (id)"
    " SELECT unnest($1::text[]) WHERE cardinality($1::text[]) <= (SELECT room FROM room)"
    " UNION ALL SELECT id FROM ranked WHERE fresh <= (SELECT room FROM room)"
    " ON CONFLICT (id) DO NOTHING RETURNING id),"
    " counted AS ("
    " UPDATE mcukeeper_meta SET registrations = registrations + (SELECT count(*) FROM added)"
    " WHERE EXISTS (SELECT 1 FROM added))"
    " SELECT id, 'o' FROM added"
    " UNION ALL SELECT id, 'f' FROM ranked WHERE fresh > (SELECT room FROM room)";
inline constexpr const char* kUnregisterName = "mcukeeper_unregister_run";
inline constexpr const char* kUnregisterSql =
    "WITH removed AS ("
    " DELETE FROM mcukeeper_endpoints WHERE id = ANY ($1::text[]) RETURNING id),"
    " counted AS ("
    " UPDATE mcukeeper_meta SET registrations = registrations - (SELECT count(*) FROM removed)"
    " WHERE EXISTS (SELECT 1 FROM removed))"
    " SELECT id, 'o' FROM removed";
// A run of one id (the common case with few clients) goes as a statement
// of its own, which is cheaper for the server to execute than the array
// form.
inline constexpr const char* kRegisterOneName = "mcukeeper_register_one";
inline constexpr const char* kRegisterOneSql =
    "WITH room AS (SELECT registrations < $2::bigint AS room FROM mcukeeper_meta),"
    " added AS ("
    " INSERT INTO mcukeeper_endpoints (id) SELECT $1::text WHERE (SELECT room FROM room)"
    " ON CONFLICT (id) DO NOTHING RETURNING id),"
    " counted AS ("
    " UPDATE mcukeeper_meta SET registrations = registrations + 1"
    " WHERE EXISTS (SELECT 1 FROM added))"
    " SELECT id, 'o' FROM added"
    " UNION ALL SELECT $1::text, 'f' WHERE NOT (SELECT room FROM room)"
    " AND NOT EXISTS (SELECT 1 FROM mcukeeper_endpoints WHERE id = $1::text)";
inline constexpr const char* kUnregisterOneName = "mcukeeper_unregister_one";
inline constexpr const char* kUnregisterOneSql =
    "WITH removed AS (DELETE FROM mcukeeper_endpoints WHERE id = $1::text RETURNING id),"
    " counted AS ("
    " UPDATE mcukeeper_meta SET registrations = registrations - 1"
    " WHERE EXISTS (SELECT 1 FROM removed))"
    " SELECT id, 'o' FROM removed";
// The next id with the prefix after the cursor, else the first one: two
// index scans of at most one row each.
inline constexpr const char* kLookUpName = "mcukeeper_look_up";
inline constexpr const char* kLookUpSql =
    "SELECT id FROM ("
    " (SELECT id, 0 AS pass FROM mcukeeper_endpoints"
    "  WHERE id >= $1::text AND id < $2::text AND id > $3::text ORDER BY id LIMIT 1)"
    " UNION ALL"
    " (SELECT id, 1 FROM mcukeeper_endpoints"
    "  WHERE id >= $1::text AND id < $2::text ORDER BY id LIMIT 1)) AS candidates"
    " ORDER BY pass LIMIT 1";
// Taken first by every batch that writes: it serializes the writers of all
// keepers and makes the count and capacity check exact.
inline constexpr const char* kLockName = "mcukeeper_lock";
inline constexpr const char* kLockSql = "SELECT 1 FROM mcukeeper_meta FOR UPDATE";

// The readiness probe's entry: inserted and deleted in one transaction, so
// never seen by anyone else; no client can send its id (ids hold no
// spaces). The insert meets whatever a registration's insert meets.
inline constexpr const char* kProbeInsertSql =
    "INSERT INTO mcukeeper_endpoints (id) VALUES ('mcukeeper readiness probe')";
inline constexpr const char* kProbeDeleteSql =
    "DELETE FROM mcukeeper_endpoints WHERE id = 'mcukeeper readiness probe'";

inline constexpr const char* kGenericPlansSql = "SET plan_cache_mode = force_generic_plan";

// Every prepared statement, in the order they are prepared.
struct PreparedStatement {
    const char* name;
    const char* sql;
};
inline constexpr PreparedStatement kPreparedStatements[] = {
    {kRegisterName, kRegisterSql},       {kUnregisterName, kUnregisterSql},
    {kRegisterOneName, kRegisterOneSql}, {kUnregisterOneName, kUnregisterOneSql},
    {kLookUpName, kLookUpSql},           {kLockName, kLockSql}};

}  // namespace mcukeeper::pg

#endif  // MCUKEEPER_POSTGRES_PG_STATEMENTS_H
