// The SQL the PostgreSQL backend sends: statement names and texts, prepared
// once per connection, and the plan setting of its session.
#ifndef MCUKEEPER_POSTGRES_PG_STATEMENTS_H
#define MCUKEEPER_POSTGRES_PG_STATEMENTS_H

namespace mcukeeper::pg {

// Statement names and texts, prepared once per connection. A batch that
// writes keeps the running count of registrations in a transaction-local
// setting (mcukeeper.count), read from the registry row when it locks it and
// written back once before its commit: updating that one row per request
// would leave a chain of row versions to walk for every later request.
//
// Requests go to the database in runs: consecutive registrations (or
// unregistrations) with distinct ids, as one statement over an array of ids.
// The server's work per statement (bind, snapshot, executor start and end, a
// result to send) is paid once per run instead of once per request. The
// existence check is a LATERAL probe per id: written as EXISTS,
// the planner may hash the whole table instead, and a plan made while the
// table was small goes on doing so once it is large. A run ends where the
// operation changes or an id repeats, so its answers are those of the same
// requests made one after another. Each statement answers with one letter per
// id, in order: o (done), e (already registered), f (registry full), m (not
// registered).
//
// Registration: the ids not registered before the run (all of its
// statement sees one snapshot, taken before its insert) are numbered in
// order, and the first of them take the room left below the capacity; later
// fresh ids get "full", ids already there "already registered". ON CONFLICT
// keeps a row inserted by someone who does not take the registry lock from
// failing the batch; its id is answered "already registered".
inline constexpr const char* kRegisterName = "mcukeeper_register_run";
inline constexpr const char* kRegisterSql =
    "WITH room AS MATERIALIZED ("
    " SELECT current_setting('mcukeeper.count')::bigint AS before,"
    " $2::bigint - current_setting('mcukeeper.count')::bigint AS room),"
    " asked AS MATERIALIZED ("
    " SELECT r.id, r.ord, p.id IS NOT NULL AS present"
    " FROM unnest($1::text[]) WITH ORDINALITY AS r(id, ord)"
    " LEFT JOIN LATERAL (SELECT e.id FROM mcukeeper_endpoints e WHERE e.id = r.id LIMIT 1)"
    " AS p ON true),"
    " ranked AS MATERIALIZED ("
    " SELECT id, ord, present,"
    " count(*) FILTER (WHERE NOT present) OVER (ORDER BY ord) AS fresh FROM asked),"
    " added AS ("
    " INSERT INTO mcukeeper_endpoints (id)"
    " SELECT id FROM ranked WHERE NOT present AND fresh <= (SELECT room FROM room)"
    " ORDER BY ord ON CONFLICT (id) DO NOTHING RETURNING id)"
    " SELECT (SELECT string_agg(CASE WHEN present THEN 'e' WHEN fresh > room THEN 'f'"
    " WHEN id IN (SELECT id FROM added) THEN 'o' ELSE 'e' END, '' ORDER BY ord)"
    " FROM ranked, room),"
    " set_config('mcukeeper.count',"
    " ((SELECT before FROM room) + (SELECT count(*) FROM added))::text, true)";
inline constexpr const char* kUnregisterName = "mcukeeper_unregister_run";
inline constexpr const char* kUnregisterSql =
    "WITH removed AS ("
    " DELETE FROM mcukeeper_endpoints WHERE id = ANY ($1::text[]) RETURNING id)"
    " SELECT (SELECT string_agg(CASE WHEN r.id IN (SELECT id FROM removed) THEN 'o' ELSE 'm'"
    " END, '' ORDER BY r.ord) FROM unnest($1::text[]) WITH ORDINALITY AS r(id, ord)),"
    " set_config('mcukeeper.count', (current_setting('mcukeeper.count')::bigint"
    " - (SELECT count(*) FROM removed))::text, true)";
// A run of one id (the common case with few clients) goes as a statement
// of its own, which is cheaper for the server to execute than the array
// form.
inline constexpr const char* kRegisterOneName = "mcukeeper_register_one";
inline constexpr const char* kRegisterOneSql =
    "WITH added AS ("
    " INSERT INTO mcukeeper_endpoints (id) SELECT $1::text"
    " WHERE current_setting('mcukeeper.count')::bigint < $2::bigint"
    " ON CONFLICT (id) DO NOTHING RETURNING 1)"
    " SELECT CASE WHEN EXISTS (SELECT 1 FROM added) THEN 'o'"
    " WHEN EXISTS (SELECT 1 FROM mcukeeper_endpoints WHERE id = $1::text) THEN 'e' ELSE 'f' END,"
    " set_config('mcukeeper.count', (current_setting('mcukeeper.count')::bigint"
    " + (SELECT count(*) FROM added))::text, true)";
inline constexpr const char* kUnregisterOneName = "mcukeeper_unregister_one";
inline constexpr const char* kUnregisterOneSql =
    "WITH removed AS (DELETE FROM mcukeeper_endpoints WHERE id = $1::text RETURNING 1)"
    " SELECT CASE WHEN EXISTS (SELECT 1 FROM removed) THEN 'o' ELSE 'm' END,"
    " set_config('mcukeeper.count', (current_setting('mcukeeper.count')::bigint"
    " - (SELECT count(*) FROM removed))::text, true)";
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
inline constexpr const char* kLockSql =
    "SELECT set_config('mcukeeper.count', registrations::text, true)"
    " FROM mcukeeper_meta FOR UPDATE";
inline constexpr const char* kStoreCountName = "mcukeeper_store_count";
inline constexpr const char* kStoreCountSql =
    "UPDATE mcukeeper_meta SET registrations = current_setting('mcukeeper.count')::bigint";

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
    {kLookUpName, kLookUpSql},           {kLockName, kLockSql},
    {kStoreCountName, kStoreCountSql}};

}  // namespace mcukeeper::pg

#endif  // MCUKEEPER_POSTGRES_PG_STATEMENTS_H
