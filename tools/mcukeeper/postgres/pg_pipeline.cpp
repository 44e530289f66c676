#include "postgres/pg_pipeline.h"

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "postgres/pg_message.h"
#include "postgres/pg_statements.h"

namespace mcukeeper::pg {

namespace {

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

// The reads' statements, sent unprepared: one every second or so, too few
// to be worth a statement on every connection. The total is the one the
// keepers keep exact under the registry lock (mcukeeper_meta), a single row
// where count(*) would scan the whole table.
constexpr const char* kTotalSql = "SELECT registrations FROM mcukeeper_meta";
constexpr const char* kListSql =
    "SELECT id, extract(epoch FROM registered_at)::bigint FROM mcukeeper_endpoints"
    " WHERE id > $1::text ORDER BY id LIMIT $2::bigint";

void MarkFailed(PgBatch& batch, std::string why) {
    if (!batch.failed) batch.failure = std::move(why);
    batch.failed = true;
}

}  // namespace

void PgPipeline::SetCapacity(std::size_t capacity) {
    std::snprintf(capacity_text_, sizeof capacity_text_, "%zu", capacity);
}

PgPipeline::PgPipeline(std::size_t capacity) { SetCapacity(capacity); }

void PgPipeline::Reset() {
    prepared_ = false;
    generic_plans_ = false;
    aborted_block_ = false;
}

bool PgPipeline::LookUpInFlight() const {
    for (std::size_t k = 0; k < in_flight_; ++k) {
        if (batches_[(first_ + k) % kPlaces].look_up) return true;
    }
    return false;
}

std::int64_t PgPipeline::OldestDeadline() const {
    return in_flight_ > 0 ? batches_[first_].deadline : -1;
}

bool PgPipeline::Send(pg_conn* conn, PgBatch& batch, bool writes, const char* cursor,
                      std::int64_t deadline) {
    batch.ClearOutcome();
    bool any = batch.probe;
    for (const PgRequest& r : batch.requests) any = any || !r.pending.answered_without_store;
    if (!any) return true;
    // A statement without parameters, as text or prepared, and what its
    // result answers.
    auto plain = [&](const char* sql, ExpectedResult::Kind kind) {
        batch.expected.push_back({kind});
        return PQsendQueryParams(conn, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    };
    auto prepared = [&](const char* name) {
        batch.expected.push_back({ExpectedResult::Kind::kControl});
        return PQsendQueryPrepared(conn, name, 0, nullptr, nullptr, nullptr, 0) == 1;
    };
    // A batch that fails inside its transaction leaves the session's block
    // open and aborted. Ended first: batches already in flight behind the
    // failed one fail with it, this one and those after it must not. A
    // read-only batch behind batches in flight ends whatever they may leave,
    // so that failing writes never take look-ups with them; where nothing
    // was left, the server's warning says so and is not logged.
    if (aborted_block_ || (!writes && in_flight_ > 0)) {
        if (!plain("ROLLBACK", ExpectedResult::Kind::kControl)) return false;
        aborted_block_ = false;
    }
    if (!prepared_) {
        // Prepared again after a failure on this connection, some may exist
        // already (a failed prepare aborts those after it in the pipeline,
        // not those before), and preparing them again would fail at every
        // batch until the connection is replaced: start from none.
        if (!plain("DEALLOCATE ALL", ExpectedResult::Kind::kControl)) return false;
        for (const auto& statement : kPreparedStatements) {
            if (!PQsendPrepare(conn, statement.name, statement.sql, 0, nullptr)) return false;
            batch.expected.push_back({ExpectedResult::Kind::kPrepare});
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
        if (!plain(kGenericPlansSql, ExpectedResult::Kind::kPlanSetting)) return false;
        generic_plans_ = true;
    }
    if (!plain("BEGIN", ExpectedResult::Kind::kBegin)) return false;
    if (writes && !prepared(kLockName)) return false;
    if (batch.probe) {
        if (!plain(kProbeInsertSql, ExpectedResult::Kind::kControl) ||
            !plain(kProbeDeleteSql, ExpectedResult::Kind::kControl)) {
            return false;
        }
    }
    SplitIntoRuns(batch);
    for (std::size_t r = 0; r < batch.runs.size(); ++r) {
        if (!SendRun(conn, batch, batch.runs[r], cursor)) return false;
        batch.expected.push_back({ExpectedResult::Kind::kRun, r});
    }
    if (!plain("COMMIT", ExpectedResult::Kind::kCommit)) return false;
    if (PQpipelineSync(conn) != 1) return false;
    batch.deadline = deadline;
    ++in_flight_;
    return true;
}

bool PgPipeline::SendRead(pg_conn* conn, PgBatch& batch, std::int64_t deadline) {
    batch.requests.clear();
    batch.runs.clear();
    batch.members.clear();
    batch.ClearOutcome();
    batch.look_up = false;
    batch.probe = false;
    batch.rows.clear();
    batch.total = -1;
    // A batch that failed inside its transaction leaves an aborted block,
    // in which the read would fail too: ended first, as a read-only batch
    // does (PgPipeline::Send).
    if (aborted_block_ || in_flight_ > 0) {
        batch.expected.push_back({ExpectedResult::Kind::kControl});
        if (PQsendQueryParams(conn, "ROLLBACK", 0, nullptr, nullptr, nullptr, nullptr, 0) != 1) {
            return false;
        }
        aborted_block_ = false;
    }
    batch.expected.push_back({ExpectedResult::Kind::kRead});
    if (batch.read == PgBatch::Read::kTotal) {
        if (PQsendQueryParams(conn, kTotalSql, 0, nullptr, nullptr, nullptr, nullptr, 0) != 1) {
            return false;
        }
    } else {
        const std::string limit = std::to_string(batch.list_limit);
        const char* values[2] = {batch.list_after.c_str(), limit.c_str()};
        if (PQsendQueryParams(conn, kListSql, 2, nullptr, values, nullptr, nullptr, 0) != 1) {
            return false;
        }
    }
    if (PQpipelineSync(conn) != 1) return false;
    batch.deadline = deadline;
    ++in_flight_;
    read_in_flight_ = true;
    return true;
}

void PgPipeline::SplitIntoRuns(PgBatch& batch) {
    batch.runs.clear();
    batch.members.clear();
    run_ids_.clear();
    for (std::size_t i = 0; i < batch.requests.size(); ++i) {
        const PgRequest& r = batch.requests[i];
        if (r.pending.answered_without_store) continue;  // its reply is in place already
        const Operation operation = r.pending.request.operation;
        const bool joins = !batch.runs.empty() && batch.runs.back().operation == operation &&
                           operation != Operation::kLookUp && run_ids_.count(r.id) == 0;
        if (!joins) {
            batch.runs.push_back(Run{operation, batch.members.size(), 0});
            run_ids_.clear();
        }
        run_ids_.insert(std::string_view(r.id));
        batch.members.push_back(i);
        ++batch.runs.back().count;
    }
}

bool PgPipeline::SendRun(pg_conn* conn, const PgBatch& batch, const Run& run, const char* cursor) {
    auto member = [&](std::size_t k) -> const PgRequest& {
        return batch.requests[batch.members[run.first + k]];
    };
    if (run.operation == Operation::kLookUp) {
        const PgRequest& r = member(0);
        const char* values[3] = {r.id, r.upper, cursor};
        return PQsendQueryPrepared(conn, kLookUpName, 3, values, nullptr, nullptr, 0) == 1;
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
    return PQsendQueryPrepared(conn, name, registers ? 2 : 1, values, nullptr, nullptr, 0) == 1;
}

bool PgPipeline::Read(pg_conn* conn, BatchSettler& settler) {
    // In pipeline mode libpq ends each statement's results with a null; a
    // second null in a row means that no further result has arrived yet.
    bool after_statement_end = false;
    while (in_flight_ > 0 && !PQisBusy(conn)) {
        PGresult* result = PQgetResult(conn);
        if (result == nullptr) {
            if (after_statement_end) break;
            after_statement_end = true;
            continue;
        }
        after_statement_end = false;
        const bool ok = TakeResult(result, settler);
        PQclear(result);
        if (!ok) return false;
    }
    return PQstatus(conn) != CONNECTION_BAD;
}

void PgPipeline::OnNotice(const PGresult* notice) {
    if (in_flight_ > 0 && SaysCommitOnlyLocal(notice)) commit_only_local_ = true;
}

bool PgPipeline::TakeResult(PGresult* result, BatchSettler& settler) {
    PgBatch& batch = batches_[first_];
    const bool only_local = commit_only_local_;
    commit_only_local_ = false;
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_PIPELINE_SYNC) {
        FinishOldest(!batch.failed && batch.next_result == batch.expected.size(), settler);
        return true;
    }
    if (batch.next_result >= batch.expected.size()) return false;  // out of step: start over
    const ExpectedResult expected = batch.expected[batch.next_result++];
    if (expected.kind == ExpectedResult::Kind::kCommit && only_local) {
        batch.only_local = true;
        MarkFailed(batch,
                   "commit made only locally: its wait for the synchronous standby was "
                   "cancelled");
        return true;
    }
    // An error of libpq's own (no SQLSTATE: the server said nothing) is the
    // connection lost, not the server refusing the batch: the batch's fate
    // is then unknown, settled as the connection is given up.
    if (status == PGRES_FATAL_ERROR && PQresultErrorField(result, PG_DIAG_SQLSTATE) == nullptr) {
        return false;
    }
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        if (expected.kind == ExpectedResult::Kind::kPrepare) prepared_ = false;
        // A failed COMMIT ends its transaction; any other failure after
        // this batch's BEGIN leaves the block open and aborted.
        if (batch.began && expected.kind != ExpectedResult::Kind::kCommit &&
            status != PGRES_PIPELINE_ABORTED) {
            aborted_block_ = true;
        }
        // A server that refuses the setting is not asked again on this
        // connection: the statements work without it, only slower.
        if (expected.kind == ExpectedResult::Kind::kPlanSetting &&
            status != PGRES_PIPELINE_ABORTED) {
            batch.setting_sent = false;
        }
        // A statement skipped because an earlier one failed says nothing
        // new: the first error is the one to log.
        MarkFailed(batch, status == PGRES_PIPELINE_ABORTED ? std::string()
                                                           : OneLine(PQresultErrorMessage(result)));
        return true;
    }
    if (expected.kind == ExpectedResult::Kind::kBegin) batch.began = true;
    if (expected.kind == ExpectedResult::Kind::kCommit) batch.commit_confirmed = true;
    if (expected.kind == ExpectedResult::Kind::kRead) {
        TakeReadRows(result, batch);
        return true;
    }
    if (expected.kind != ExpectedResult::Kind::kRun) return true;
    const Run& run = batch.runs[expected.run];
    if (run.operation == Operation::kLookUp) {
        PendingRequest& p = batch.requests[batch.members[run.first]].pending;
        const bool one_row = PQntuples(result) == 1;
        p.result = one_row ? StoreResult::kOk : StoreResult::kNotFound;
        if (one_row) CopyId(PQgetvalue(result, 0, 0), p.found);
        return true;
    }
    AnswerRun(result, batch, run);
    return true;
}

void PgPipeline::AnswerRun(const pg_result* result, PgBatch& batch, const Run& run) {
    auto member = [&](std::size_t k) -> PendingRequest& {
        return batch.requests[batch.members[run.first + k]].pending;
    };
    // Every id the statement does not name has the usual answer.
    const char usual = run.operation == Operation::kRegister ? 'e' : 'm';
    for (std::size_t k = 0; k < run.count; ++k) member(k).result = RunAnswer(usual, run.operation);
    const int rows = PQntuples(result);
    if (rows == 0) return;
    run_index_.clear();
    for (std::size_t k = 0; k < run.count && run.count > 1; ++k) {
        run_index_.emplace(std::string_view(batch.requests[batch.members[run.first + k]].id), k);
    }
    for (int row = 0; row < rows; ++row) {
        const std::string_view id(PQgetvalue(result, row, 0),
                                  static_cast<std::size_t>(PQgetlength(result, row, 0)));
        std::size_t k = 0;
        if (run.count > 1) {
            const auto it = run_index_.find(id);
            k = it == run_index_.end() ? run.count : it->second;
        } else if (id != batch.requests[batch.members[run.first]].id) {
            k = run.count;
        }
        const StoreResult answer = k < run.count
                                       ? RunAnswer(*PQgetvalue(result, row, 1), run.operation)
                                       : StoreResult::kError;
        if (answer == StoreResult::kError) {
            MarkFailed(batch, "unexpected answer from the database");
            return;
        }
        member(k).result = answer;
    }
}

void PgPipeline::TakeReadRows(const pg_result* result, PgBatch& batch) {
    const int rows = PQntuples(result);
    if (batch.read == PgBatch::Read::kTotal) {
        if (rows == 1 && !PQgetisnull(result, 0, 0)) {
            batch.total = std::atoll(PQgetvalue(result, 0, 0));
        } else {
            MarkFailed(batch, "unexpected answer from the database");
        }
        return;
    }
    batch.rows.reserve(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) {
        batch.rows.push_back({std::string(PQgetvalue(result, i, 0),
                                          static_cast<std::size_t>(PQgetlength(result, i, 0))),
                              std::atoll(PQgetvalue(result, i, 1))});
    }
}

void PgPipeline::FinishOldest(bool committed, BatchSettler& settler) {
    PgBatch& batch = batches_[first_];
    first_ = (first_ + 1) % kPlaces;
    --in_flight_;
    if (batch.read != PgBatch::Read::kNone) {
        read_in_flight_ = false;
    } else if (!batch.probe) {
        ++answered_;
    }
    Finish(batch, committed, settler);
}

std::size_t PgPipeline::TakeAnswered() {
    const std::size_t answered = answered_;
    answered_ = 0;
    return answered;
}

void PgPipeline::Finish(PgBatch& batch, bool committed, BatchSettler& settler) {
    if (!committed && batch.setting_sent) generic_plans_ = false;
    batch.setting_sent = false;
    settler.Settle(batch, committed);
    batch.failure.clear();
    batch.only_local = false;
}

void PgPipeline::AbandonAll(const std::string& why, BatchSettler& settler) {
    commit_only_local_ = false;
    while (in_flight_ > 0) {
        PgBatch& oldest = batches_[first_];
        const bool committed = oldest.commit_confirmed && !oldest.failed;
        oldest.fate_unknown = !committed && !oldest.failed;
        if (!committed && oldest.failure.empty()) oldest.failure = why;
        FinishOldest(committed, settler);
    }
}

}  // namespace mcukeeper::pg
