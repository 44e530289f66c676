#include "pg_store.h"

#include <libpq-fe.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace mcukeeper {

namespace {

constexpr int kSchemaVersion = 1;
constexpr std::int64_t kConnectTimeoutMs = 5000;
// A batch unanswered this long is given up (its clients' deadlines are
// shorter), and the connection with it: the network may be cut.
constexpr std::int64_t kBatchTimeoutMs = 10000;
constexpr std::int64_t kFirstRetryMs = 100;
constexpr std::int64_t kGatherMs = 1;
constexpr std::int64_t kLongestRetryMs = 5000;

// Statement names and texts, prepared once per connection. A batch that
// writes keeps the running count of registrations in a transaction-local
// setting (mcukeeper.count), read from the registry row when it locks it and
// written back once before its commit: updating that one row per request
// would leave a chain of row versions to walk for every later request.
//
// Requests go to the database in runs: consecutive registrations (or
// unregistrations) with distinct ids, as one statement over an array of ids.
// The server's work per statement (bind, snapshot, executor start and end, a
// result to send) is paid once per run instead of once per request: 32
// registrations take about 0.25 ms of server time as one statement, 0.55 ms
// as 32. The existence check is a LATERAL probe per id: written as EXISTS,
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
constexpr const char* kRegisterName = "mcukeeper_register_run";
constexpr const char* kRegisterSql =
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
constexpr const char* kUnregisterName = "mcukeeper_unregister_run";
constexpr const char* kUnregisterSql =
    "WITH removed AS ("
    " DELETE FROM mcukeeper_endpoints WHERE id = ANY ($1::text[]) RETURNING id)"
    " SELECT (SELECT string_agg(CASE WHEN r.id IN (SELECT id FROM removed) THEN 'o' ELSE 'm'"
    " END, '' ORDER BY r.ord) FROM unnest($1::text[]) WITH ORDINALITY AS r(id, ord)),"
    " set_config('mcukeeper.count', (current_setting('mcukeeper.count')::bigint"
    " - (SELECT count(*) FROM removed))::text, true)";
// A run of one id (the common case with few clients) goes as a statement
// of its own: executing it costs the server about half as much.
constexpr const char* kRegisterOneName = "mcukeeper_register_one";
constexpr const char* kRegisterOneSql =
    "WITH added AS ("
    " INSERT INTO mcukeeper_endpoints (id) SELECT $1::text"
    " WHERE current_setting('mcukeeper.count')::bigint < $2::bigint"
    " ON CONFLICT (id) DO NOTHING RETURNING 1)"
    " SELECT CASE WHEN EXISTS (SELECT 1 FROM added) THEN 'o'"
    " WHEN EXISTS (SELECT 1 FROM mcukeeper_endpoints WHERE id = $1::text) THEN 'e' ELSE 'f' END,"
    " set_config('mcukeeper.count', (current_setting('mcukeeper.count')::bigint"
    " + (SELECT count(*) FROM added))::text, true)";
constexpr const char* kUnregisterOneName = "mcukeeper_unregister_one";
constexpr const char* kUnregisterOneSql =
    "WITH removed AS (DELETE FROM mcukeeper_endpoints WHERE id = $1::text RETURNING 1)"
    " SELECT CASE WHEN EXISTS (SELECT 1 FROM removed) THEN 'o' ELSE 'm' END,"
    " set_config('mcukeeper.count', (current_setting('mcukeeper.count')::bigint"
    " - (SELECT count(*) FROM removed))::text, true)";
// The next id with the prefix after the cursor, else the first one: two
// index scans of at most one row each.
constexpr const char* kLookUpName = "mcukeeper_look_up";
constexpr const char* kLookUpSql =
    "SELECT id FROM ("
    " (SELECT id, 0 AS pass FROM mcukeeper_endpoints"
    "  WHERE id >= $1::text AND id < $2::text AND id > $3::text ORDER BY id LIMIT 1)"
    " UNION ALL"
    " (SELECT id, 1 FROM mcukeeper_endpoints"
    "  WHERE id >= $1::text AND id < $2::text ORDER BY id LIMIT 1)) AS candidates"
    " ORDER BY pass LIMIT 1";
// Taken first by every batch that writes: it serializes the writers of all
// keepers and makes the count and capacity check exact.
constexpr const char* kLockName = "mcukeeper_lock";
constexpr const char* kLockSql =
    "SELECT set_config('mcukeeper.count', registrations::text, true)"
    " FROM mcukeeper_meta FOR UPDATE";
constexpr const char* kStoreCountName = "mcukeeper_store_count";
constexpr const char* kStoreCountSql =
    "UPDATE mcukeeper_meta SET registrations = current_setting('mcukeeper.count')::bigint";

constexpr const char* kGenericPlansSql = "SET plan_cache_mode = force_generic_plan";

// Result slots that answer no request.
constexpr int kControlResult = -1;
constexpr int kPrepareResult = -2;
constexpr int kSettingResult = -3;

// A libpq message without the line ends it comes with, for one log line.
std::string WithoutLineEnds(const char* message) {
    std::string text = message ? message : "";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Runs one statement synchronously; returns the result, or null with
// `error` set when it failed.
PGresult* RunSql(PGconn* conn, const char* sql, std::string& error) {
    PGresult* result = PQexec(conn, sql);
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    error = std::string(sql).substr(0, 60) + ": " + WithoutLineEnds(PQerrorMessage(conn));
    PQclear(result);
    return nullptr;
}

bool RunCommand(PGconn* conn, const char* sql, std::string& error) {
    PGresult* result = RunSql(conn, sql, error);
    PQclear(result);
    return result != nullptr;
}

bool QueryNumber(PGconn* conn, const char* sql, long long& value, std::string& error) {
    PGresult* result = RunSql(conn, sql, error);
    if (result == nullptr) return false;
    const bool ok = PQntuples(result) == 1 && !PQgetisnull(result, 0, 0);
    if (ok) value = std::atoll(PQgetvalue(result, 0, 0));
    if (!ok) error = std::string(sql).substr(0, 60) + ": expected one value";
    PQclear(result);
    return ok;
}

// Creates the registry in a database that holds nothing, or checks the one
// there. Never changes a database that holds anything else. Two keepers
// starting at once take turns on an advisory lock.
bool EnsureSchema(PGconn* conn, long long& count, std::string& error) {
    if (!RunCommand(conn, "BEGIN", error)) return false;
    auto fail = [&](std::string message) {
        error = std::move(message);
        std::string ignored;
        RunCommand(conn, "ROLLBACK", ignored);
        return false;
    };
    long long present = 0;
    long long others = 0;
    if (!RunCommand(conn, "SELECT pg_advisory_xact_lock(7340)", error) ||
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
    if (present == 0 && others > 0) {
        return fail("database " + database + " holds " + std::to_string(others) +
                    " other tables and no keeper registry; refusing to use it (left unchanged)");
    }
    if (present == 1) {
        return fail("database " + database +
                    " holds only part of a keeper registry; refusing to use it (left unchanged)");
    }
    if (present == 0) {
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
    return RunCommand(conn, "COMMIT", error);
}

// The exclusive upper bound of the ids that start with `prefix`: the prefix
// with its last character raised by one. Ids are printable ASCII, so DEL
// bounds the empty prefix.
void UpperBound(const char* prefix, char (&upper)[kIdSize + 1]) {
    const std::size_t n = std::strlen(prefix);
    if (n == 0) {
        std::strcpy(upper, "\x7F");
        return;
    }
    std::memcpy(upper, prefix, n + 1);
    upper[n - 1] = static_cast<char>(upper[n - 1] + 1);
}

// Appends an id to a text-format array literal: every element in double
// quotes, with `"` and `\` escaped, so that ids holding braces, commas or
// quotes stay one element each.
void AppendArrayElement(std::string& array, const char* id) {
    array += array.size() > 1 ? ",\"" : "\"";
    for (const char* c = id; *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\') array += '\\';
        array += *c;
    }
    array += '"';
}

// The answer to one id of a run, from its letter.
StoreResult RunAnswer(char letter, Operation operation) {
    switch (letter) {
        case 'o':
            return StoreResult::kOk;
        case 'e':
            return operation == Operation::kRegister ? StoreResult::kExists : StoreResult::kError;
        case 'f':
            return operation == Operation::kRegister ? StoreResult::kFull : StoreResult::kError;
        case 'm':
            return operation == Operation::kUnregister ? StoreResult::kMissing
                                                       : StoreResult::kError;
        default:
            return StoreResult::kError;
    }
}

}  // namespace

PgBackend::PgBackend(std::string conninfo, std::size_t capacity, LogSink& log)
    : log_(log), conninfo_(std::move(conninfo)), capacity_(capacity) {
    std::snprintf(capacity_text_, sizeof capacity_text_, "%zu", capacity_);
}

PgBackend::~PgBackend() {
    if (conn_ != nullptr) PQfinish(conn_);
}

std::unique_ptr<PgBackend> PgBackend::Open(const std::string& conninfo, std::size_t capacity,
                                           LogSink& log, std::string& error) {
    std::unique_ptr<PgBackend> backend(new PgBackend(conninfo, capacity, log));
    PGconn* conn = PQconnectdb(conninfo.c_str());
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
        error = "cannot connect to PostgreSQL: " +
                (conn ? WithoutLineEnds(PQerrorMessage(conn)) : std::string("out of memory"));
        PQfinish(conn);
        return nullptr;
    }
    long long count = 0;
    if (!EnsureSchema(conn, count, error)) {
        PQfinish(conn);
        return nullptr;
    }
    backend->initial_count_ = static_cast<std::size_t>(count);
    const char* host = PQhost(conn);
    backend->where_ = std::string("PostgreSQL database ") + PQdb(conn) + " on " +
                      (host && *host ? host : "localhost") + ":" + PQport(conn);
    backend->conn_ = conn;
    if (!backend->Configure()) {
        error = std::string("PostgreSQL pipeline mode: ") + PQerrorMessage(conn);
        return nullptr;
    }
    return backend;
}

bool PgBackend::Configure() {
    if (PQsetnonblocking(conn_, 1) != 0 || PQenterPipelineMode(conn_) != 1) return false;
    link_ = Link::kUp;
    ++serial_;
    want_write_ = false;
    prepared_ = false;
    generic_plans_ = false;
    retry_pause_ms_ = 0;
    return true;
}

bool PgBackend::LookUpInFlight() const {
    for (std::size_t k = 0; k < in_flight_; ++k) {
        if (batches_[(first_ + k) % kMaxBatchesInFlight].look_up) return true;
    }
    return false;
}

std::size_t PgBackend::Start(Item* items, std::size_t count, bool& answered) {
    answered = false;
    if (in_flight_ == kMaxBatchesInFlight) return 0;
    // Clients come back with their next request a little after their reply
    // went out: waiting a moment for as many requests as the last batch had
    // makes one commit serve them all, instead of a small batch now and the
    // rest a whole commit later.
    const std::int64_t now = NowMs();
    if (link_ == Link::kUp && count < last_batch_size_ && !gathered_) {
        if (gather_until_ < 0) gather_until_ = now + kGatherMs;
        if (now < gather_until_) return 0;
    }
    // A look-up starts from the answer of the one before it: with a look-up
    // in flight, another waits (the requests before it may go).
    const bool look_up_in_flight = LookUpInFlight();
    Batch& batch = batches_[(first_ + in_flight_) % kMaxBatchesInFlight];
    batch.pending.clear();
    batch.look_up = false;
    bool writes = false;
    for (std::size_t i = 0; i < count; ++i) {
        Pending p{};
        p.reply = items[i].reply;
        p.local = !DecodeRequest(*items[i].reader, p.request, *p.reply);
        const bool look_up = p.request.operation == Operation::kLookUp;
        if (!p.local) {
            if (p.request.text.size() > kMaxIdLength) {
                // A filter longer than any id matches none.
                FinishReply(p.request, StoreResult::kNotFound, nullptr, *p.reply);
                p.local = true;
            } else {
                if (look_up && look_up_in_flight) break;  // waits, see above
                std::memcpy(p.id, p.request.text.data(), p.request.text.size());
                p.id[p.request.text.size()] = '\0';
                if (look_up) UpperBound(p.id, p.upper);
                writes = writes || !look_up;
            }
        }
        batch.pending.push_back(p);
        if (look_up && !p.local) {
            batch.look_up = true;
            break;  // the next look-up needs this one's answer
        }
    }
    if (batch.pending.empty()) return 0;  // a look-up first, waiting
    gather_until_ = -1;
    gathered_ = false;
    last_batch_size_ = batch.pending.size();
    answered = true;
    if (link_ != Link::kUp) {
        FinishBatch(batch, false);
        return batch.pending.size();
    }
    if (!SendBatch(batch, writes)) {
        const std::string why = PQerrorMessage(conn_);
        batch.failure = why;
        FinishBatch(batch, false);
        Disconnect(why.c_str(), NowMs());
        return batch.pending.size();
    }
    if (batch.expected.empty()) {  // nothing for the database
        FinishBatch(batch, true);
        return batch.pending.size();
    }
    ++in_flight_;
    batch.deadline = NowMs() + kBatchTimeoutMs;
    answered = false;
    return batch.pending.size();
}

bool PgBackend::SendBatch(Batch& batch, bool writes) {
    batch.expected.clear();
    batch.next_result = 0;
    batch.failed = false;
    batch.failure.clear();
    batch.setting_sent = false;
    bool any = false;
    for (const Pending& p : batch.pending) any = any || !p.local;
    if (!any) return true;
    // A statement without parameters, as text or prepared, and the result
    // slot it fills.
    auto plain = [&](const char* sql, int slot) {
        batch.expected.push_back(slot);
        return PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    };
    auto prepared = [&](const char* name) {
        batch.expected.push_back(kControlResult);
        return PQsendQueryPrepared(conn_, name, 0, nullptr, nullptr, nullptr, 0) == 1;
    };
    if (!prepared_) {
        // Prepared again after a failure on this connection, some may exist
        // already (a failed prepare aborts those after it in the pipeline,
        // not those before), and preparing them again would fail at every
        // batch until the connection is replaced: start from none.
        if (!plain("DEALLOCATE ALL", kControlResult)) return false;
        const struct {
            const char* name;
            const char* sql;
        } statements[] = {
            {kRegisterName, kRegisterSql},       {kUnregisterName, kUnregisterSql},
            {kRegisterOneName, kRegisterOneSql}, {kUnregisterOneName, kUnregisterOneSql},
            {kLookUpName, kLookUpSql},           {kLockName, kLockSql},
            {kStoreCountName, kStoreCountSql}};
        for (const auto& st : statements) {
            if (!PQsendPrepare(conn_, st.name, st.sql, 0, nullptr)) return false;
            batch.expected.push_back(kPrepareResult);
        }
        prepared_ = true;
    }
    // Plans made once per connection, not at every execution: otherwise the
    // server plans a short run afresh each time (its estimate for an array
    // of unknown length makes the reusable plan look dearer), and planning
    // costs more than executing. The setting goes in the batch's
    // transaction, so it is sent again if that does not commit.
    batch.setting_sent = !generic_plans_;
    if (batch.setting_sent) {
        if (!plain(kGenericPlansSql, kSettingResult)) return false;
        generic_plans_ = true;
    }
    if (!plain("BEGIN", kControlResult)) return false;
    if (writes && !prepared(kLockName)) return false;
    SplitIntoRuns(batch);
    for (std::size_t r = 0; r < batch.runs.size(); ++r) {
        if (!SendRun(batch, batch.runs[r])) return false;
        batch.expected.push_back(static_cast<int>(r));
    }
    if (writes && !prepared(kStoreCountName)) return false;
    if (!plain("COMMIT", kControlResult)) return false;
    if (PQpipelineSync(conn_) != 1) return false;
    const int flushed = PQflush(conn_);
    want_write_ = flushed == 1;
    return flushed >= 0;
}

void PgBackend::SplitIntoRuns(Batch& batch) {
    batch.runs.clear();
    batch.members.clear();
    run_ids_.clear();
    for (std::size_t i = 0; i < batch.pending.size(); ++i) {
        const Pending& p = batch.pending[i];
        if (p.local) continue;  // answered already, in its place
        const Operation operation = p.request.operation;
        const bool joins = !batch.runs.empty() && batch.runs.back().operation == operation &&
                           operation != Operation::kLookUp && run_ids_.count(p.id) == 0;
        if (!joins) {
            batch.runs.push_back(Run{operation, batch.members.size(), 0});
            run_ids_.clear();
        }
        run_ids_.insert(std::string_view(p.id));
        batch.members.push_back(i);
        ++batch.runs.back().count;
    }
}

bool PgBackend::SendRun(const Batch& batch, const Run& run) {
    auto member = [&](std::size_t k) -> const Pending& {
        return batch.pending[batch.members[run.first + k]];
    };
    if (run.operation == Operation::kLookUp) {
        const Pending& p = member(0);
        const char* values[3] = {p.id, p.upper, cursor_};
        return PQsendQueryPrepared(conn_, kLookUpName, 3, values, nullptr, nullptr, 0) == 1;
    }
    const bool registers = run.operation == Operation::kRegister;
    const char* values[2] = {member(0).id, capacity_text_};
    const char* name = registers ? kRegisterOneName : kUnregisterOneName;
    if (run.count > 1) {
        array_.assign("{");
        for (std::size_t k = 0; k < run.count; ++k) AppendArrayElement(array_, member(k).id);
        array_ += '}';
        values[0] = array_.c_str();  // libpq copies it into its output buffer at once
        name = registers ? kRegisterName : kUnregisterName;
    }
    return PQsendQueryPrepared(conn_, name, registers ? 2 : 1, values, nullptr, nullptr, 0) == 1;
}

std::size_t PgBackend::TakeAnswered() {
    const std::size_t answered = answered_;
    answered_ = 0;
    return answered;
}

std::size_t PgBackend::Poll(std::int64_t now, bool ready) {
    switch (link_) {
        case Link::kDown:
            if (now >= retry_at_) BeginConnect(now);
            return TakeAnswered();
        case Link::kConnecting:
            ContinueConnect(now);
            return TakeAnswered();
        case Link::kUp:
            break;
    }
    if (gather_until_ >= 0 && now >= gather_until_) {
        // The wait is over: the next Start goes with what there is (and if
        // the waiting requests have gone meanwhile, nothing is due).
        gather_until_ = -1;
        gathered_ = true;
    }
    if (in_flight_ > 0 && now >= batches_[first_].deadline) {
        Disconnect("no answer to a batch within 10 s", now);
        return TakeAnswered();
    }
    if (!ready) return TakeAnswered();
    if (want_write_) {
        const int flushed = PQflush(conn_);
        if (flushed < 0) {
            Disconnect(PQerrorMessage(conn_), now);
            return TakeAnswered();
        }
        want_write_ = flushed == 1;
    }
    if (PQconsumeInput(conn_) != 1 || PQstatus(conn_) == CONNECTION_BAD) {
        Disconnect(PQerrorMessage(conn_), now);
        return TakeAnswered();
    }
    if (in_flight_ > 0 && !ReadResults()) Disconnect(PQerrorMessage(conn_), now);
    return TakeAnswered();
}

bool PgBackend::ReadResults() {
    int nulls = 0;
    while (in_flight_ > 0 && !PQisBusy(conn_)) {
        PGresult* result = PQgetResult(conn_);
        if (result == nullptr) {
            if (++nulls > 1) break;  // nothing more for now
            continue;
        }
        nulls = 0;
        const bool ok = TakeResult(result);
        PQclear(result);
        if (!ok) return false;
    }
    return PQstatus(conn_) != CONNECTION_BAD;
}

bool PgBackend::TakeResult(PGresult* result) {
    Batch& batch = batches_[first_];
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_PIPELINE_SYNC) {
        FinishOldest(!batch.failed && batch.next_result == batch.expected.size());
        return true;
    }
    if (batch.next_result >= batch.expected.size()) return false;  // out of step: start over
    const int slot = batch.expected[batch.next_result++];
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        if (slot == kPrepareResult) prepared_ = false;
        // A server that refuses the setting is not asked again on this
        // connection: the statements work without it, only slower.
        if (slot == kSettingResult && status != PGRES_PIPELINE_ABORTED) {
            batch.setting_sent = false;
        }
        if (!batch.failed && status != PGRES_PIPELINE_ABORTED) {
            batch.failure = WithoutLineEnds(PQresultErrorMessage(result));
        }
        batch.failed = true;
        return true;
    }
    if (slot < 0) return true;
    const Run& run = batch.runs[static_cast<std::size_t>(slot)];
    if (run.operation == Operation::kLookUp) {
        Pending& p = batch.pending[batch.members[run.first]];
        const bool one_row = PQntuples(result) == 1;
        p.result = one_row ? StoreResult::kOk : StoreResult::kNotFound;
        if (one_row) CopyId(PQgetvalue(result, 0, 0), p.found);
        return true;
    }
    const char* answers =
        PQntuples(result) == 1 && !PQgetisnull(result, 0, 0) ? PQgetvalue(result, 0, 0) : "";
    if (std::strlen(answers) != run.count) {
        if (!batch.failed) batch.failure = "unexpected answer from the database";
        batch.failed = true;
        return true;
    }
    for (std::size_t k = 0; k < run.count; ++k) {
        Pending& p = batch.pending[batch.members[run.first + k]];
        p.result = RunAnswer(answers[k], run.operation);
        if (p.result == StoreResult::kError) {
            if (!batch.failed) batch.failure = "unexpected answer from the database";
            batch.failed = true;
        }
    }
    return true;
}

void PgBackend::FinishOldest(bool committed) {
    FinishBatch(batches_[first_], committed);
    first_ = (first_ + 1) % kMaxBatchesInFlight;
    --in_flight_;
    ++answered_;
}

void PgBackend::FinishBatch(Batch& batch, bool committed) {
    if (!committed && batch.setting_sent) generic_plans_ = false;
    batch.setting_sent = false;
    if (!committed && !batch.failure.empty()) {
        log_.Printf("mcukeeper: batch of %zu requests not committed: %s", batch.pending.size(),
                    batch.failure.c_str());
    }
    for (Pending& p : batch.pending) {
        if (p.local) continue;
        FinishReply(p.request, committed ? p.result : StoreResult::kError, p.found, *p.reply);
        if (committed && p.request.operation == Operation::kLookUp &&
            p.result == StoreResult::kOk) {
            std::memcpy(cursor_, p.found, kIdSize);
            cursor_[kIdSize - 1] = '\0';
        }
    }
    batch.failure.clear();
}

void PgBackend::Disconnect(const char* why, std::int64_t now) {
    std::string reason = WithoutLineEnds(why);
    if (reason.empty()) reason = "connection lost";
    while (in_flight_ > 0) {
        Batch& oldest = batches_[first_];
        if (oldest.failure.empty()) oldest.failure = reason;
        FinishOldest(false);
    }
    if (conn_ != nullptr) PQfinish(conn_);  // closing drops it from the epoll set
    conn_ = nullptr;
    want_write_ = false;
    retry_pause_ms_ =
        retry_pause_ms_ == 0 ? kFirstRetryMs : std::min(retry_pause_ms_ * 2, kLongestRetryMs);
    retry_at_ = now + retry_pause_ms_;
    if (link_ == Link::kUp) {
        log_.Printf("mcukeeper: database unreachable (%s); requests get code 5, reconnecting",
                    reason.c_str());
    }
    link_ = Link::kDown;
}

void PgBackend::BeginConnect(std::int64_t now) {
    conn_ = PQconnectStart(conninfo_.c_str());
    if (conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD) {
        Disconnect(conn_ ? PQerrorMessage(conn_) : "out of memory", now);
        return;
    }
    link_ = Link::kConnecting;
    ++serial_;
    want_write_ = true;  // a new connection first waits to be writable
    connect_deadline_ = now + kConnectTimeoutMs;
}

void PgBackend::ContinueConnect(std::int64_t now) {
    if (now >= connect_deadline_) {
        Disconnect("connection attempt timed out", now);
        return;
    }
    const int previous_socket = PQsocket(conn_);
    switch (PQconnectPoll(conn_)) {
        case PGRES_POLLING_READING:
            want_write_ = false;
            break;
        case PGRES_POLLING_WRITING:
            want_write_ = true;
            break;
        case PGRES_POLLING_OK:
            if (!Configure()) {
                Disconnect(PQerrorMessage(conn_), now);
                return;
            }
            log_.Printf("mcukeeper: database reachable again");
            return;
        default:
            Disconnect(PQerrorMessage(conn_), now);
            return;
    }
    // libpq may have moved on to another address with a new socket.
    if (PQsocket(conn_) != previous_socket) ++serial_;
}

int PgBackend::Descriptor(std::uint32_t& events, std::uint64_t& serial) const {
    serial = serial_;
    events = 0;
    if (conn_ == nullptr || link_ == Link::kDown) return -1;
    if (link_ == Link::kConnecting) {
        events = want_write_ ? std::uint32_t{EPOLLOUT} : std::uint32_t{EPOLLIN};
    } else {
        events = EPOLLIN | (want_write_ ? std::uint32_t{EPOLLOUT} : 0u);
    }
    return PQsocket(conn_);
}

std::int64_t PgBackend::WakeAt() const {
    if (answered_ > 0) return 0;  // answered already (a lost connection): at once
    switch (link_) {
        case Link::kDown:
            return retry_at_;
        case Link::kConnecting:
            return connect_deadline_;
        case Link::kUp:
            if (in_flight_ > 0 && gather_until_ >= 0) {
                return std::min(batches_[first_].deadline, gather_until_);
            }
            return in_flight_ > 0 ? batches_[first_].deadline : gather_until_;
    }
    return -1;
}

}  // namespace mcukeeper
