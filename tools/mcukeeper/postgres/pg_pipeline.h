// Batches sent to PostgreSQL in pipeline mode, and their results matched
// back to them. Each batch is one transaction and one pipeline sync:
//   [prepare]; [plan setting]; BEGIN; [lock the registry row];
//   one statement per run (each writing the count back if it changed it);
//   COMMIT; sync
// A run is a stretch of consecutive registrations (or unregistrations) with
// distinct ids, sent as one statement over an array of ids, or one look-up.
// Results come back in the order they were sent, so each batch records what
// every one of its results answers; its sync ends it.
//
// A second batch may go out while the first is in flight: the server runs it
// right after the first one's commit. Each batch stands or falls on its own.
//
// Besides the batches of requests, one read of the keeper's own may be in
// flight in a place of its own (the registry's total, or a page of the
// listing): a single statement and a sync, outside any transaction, answered
// in its turn like any batch. Being in the same pipeline, it sees every
// batch sent before it committed or not, and none sent after it.
//
// A batch's fate is its COMMIT's result: once the server has answered the
// COMMIT, the batch is committed, whatever happens to the connection before
// its sync comes back. Only a batch whose COMMIT got no answer is of
// unknown fate when its connection is lost: it may have been committed, and
// its requests get code 5.
//
// A commit that the server made only locally, its wait for the synchronous
// standby cancelled, is not known to survive the loss of the primary: its
// batch is settled as not known to be done (code 5), like one whose
// connection broke during the commit, so that an ACK always means the
// change is where the server's setup promises it.
#ifndef MCUKEEPER_POSTGRES_PG_PIPELINE_H
#define MCUKEEPER_POSTGRES_PG_PIPELINE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/backend.h"
#include "core/ids.h"
#include "core/request.h"
#include "postgres/pg_message.h"

struct pg_conn;
struct pg_result;

namespace mcukeeper::pg {

// A request of a batch, with its text as the parameters it goes out as.
struct PgRequest {
    PendingRequest pending;
    char id[kIdSize + 1];     // the id or filter, zero-terminated
    char upper[kIdSize + 1];  // a look-up's prefix upper bound
};

// Requests sent as one statement. Its members are members[first .. first +
// count) of its batch, indices into requests.
struct Run {
    Operation operation;
    std::size_t first;
    std::size_t count;
};

// What one result of a batch's pipeline answers.
struct ExpectedResult {
    enum class Kind {
        kControl,      // the lock, DEALLOCATE, ROLLBACK: no answer
        kBegin,        // the batch's BEGIN: once it succeeds, a failure leaves a block to end
        kCommit,       // the batch's COMMIT
        kPrepare,      // a statement prepared: a failure means prepare again
        kPlanSetting,  // the session's plan setting
        kRun,          // the answers to the requests of runs[run]
        kRead,         // the rows a read asked for
    };
    Kind kind;
    std::size_t run = 0;
};

struct PgBatch {
    std::vector<PgRequest> requests;
    std::vector<Run> runs;
    std::vector<std::size_t> members;
    std::vector<ExpectedResult> expected;
    std::size_t next_result = 0;
    bool failed = false;
    bool only_local = false;        // committed without the synchronous standby's confirmation
    std::string failure;            // first error of the batch, for the log
    std::int64_t deadline = -1;     // while in flight: the connection is given up then
    bool setting_sent = false;      // carries the plan setting
    bool look_up = false;           // holds a look-up
    bool began = false;             // its BEGIN succeeded: the session is in its transaction
    bool commit_confirmed = false;  // the server answered its COMMIT: it is committed
    // Lost with its connection before its COMMIT was answered and without
    // an error from the server: it may have been committed.
    bool fate_unknown = false;
    // Forgets the outcome of the batch's last sending, before it is sent.
    void ClearOutcome() {
        expected.clear();
        next_result = 0;
        failed = false;
        only_local = false;
        failure.clear();
        setting_sent = false;
        began = false;
        commit_confirmed = false;
        fate_unknown = false;
    }
    // The readiness probe, no requests: a registration's way without its
    // effect (the registry row locked, an entry inserted and deleted, the
    // commit). Not counted among the answered batches.
    bool probe = false;

    // A read of the keeper's own, no requests (see SendRead); not counted
    // among the answered batches either.
    enum class Read { kNone, kTotal, kList };
    Read read = Read::kNone;
    std::string list_after;          // kList: the registrations after this id,
    std::size_t list_limit = 0;      // at most this many
    std::vector<Registration> rows;  // kList's answer
    long long total = -1;            // kTotal's answer
};

// Told of every batch whose fate is known, oldest first.
class BatchSettler {
  public:
    virtual void Settle(PgBatch& batch, bool committed) = 0;

  protected:
    ~BatchSettler() = default;
};

class PgPipeline : public NoticeListener {
  public:
    explicit PgPipeline(std::size_t capacity);
    // The capacity sent with the batches from now on.
    void SetCapacity(std::size_t capacity);

    // A new connection: nothing is prepared on it, no setting made.
    void Reset();

    // Whether another batch of requests (or the probe) must wait: the read's
    // place is not theirs.
    bool full() const { return in_flight_ - (read_in_flight_ ? 1 : 0) >= kMaxBatchesInFlight; }
    std::size_t in_flight() const { return in_flight_; }
    bool read_in_flight() const { return read_in_flight_; }
    bool LookUpInFlight() const;
    // When the oldest batch in flight is given up (-1: none in flight).
    std::int64_t OldestDeadline() const;

    // The batch to fill next.
    PgBatch& Next() { return batches_[(first_ + in_flight_) % kPlaces]; }
    // Queues the requests of `batch` (from Next) that need the database, as
    // one transaction and sync; `writes` says whether any changes the
    // registry, `cursor` is the look-up position. False when libpq refused
    // (the connection failed). When the batch needs nothing of the database
    // (`expected` stays empty) nothing is queued; otherwise it is in flight
    // until `deadline`.
    bool Send(pg_conn* conn, PgBatch& batch, bool writes, const char* cursor,
              std::int64_t deadline);
    // Queues the read `batch` (from Next, with `read` and its parameters
    // set; only while read_in_flight() is false) as one statement and a
    // sync; in flight until `deadline`. False when libpq refused.
    bool SendRead(pg_conn* conn, PgBatch& batch, std::int64_t deadline);

    // Reads the results that have come in and settles every batch whose sync
    // came back. False when the connection broke or fell out of step.
    bool Read(pg_conn* conn, BatchSettler& settler);
    // Settles a batch: not committed also undoes the plan setting it carried.
    void Finish(PgBatch& batch, bool committed, BatchSettler& settler);
    // The connection is lost with every batch in flight: each is settled,
    // oldest first, as committed when the server had answered its COMMIT,
    // otherwise as not committed (of unknown fate) with `why` as its
    // failure.
    void AbandonAll(const std::string& why, BatchSettler& settler);
    // How many batches of requests that were in flight have been settled
    // since the last call (they settle in the order sent); probes and reads
    // are not counted.
    std::size_t TakeAnswered();
    bool answered() const { return answered_ > 0; }

    // Notices come in while libpq reads the results, before the result of
    // the statement they belong to: one saying that a commit was made only
    // locally marks the batch whose COMMIT comes next.
    void OnNotice(const pg_result* notice) override;

  private:
    void SplitIntoRuns(PgBatch& batch);
    bool SendRun(pg_conn* conn, const PgBatch& batch, const Run& run, const char* cursor);
    bool TakeResult(pg_result* result, BatchSettler& settler);
    // Gives the members of `run` their answers from the rows of its
    // statement's result.
    void AnswerRun(const pg_result* result, PgBatch& batch, const Run& run);
    static void TakeReadRows(const pg_result* result, PgBatch& batch);
    void FinishOldest(bool committed, BatchSettler& settler);

    char capacity_text_[24] = {};
    bool prepared_ = false;       // the statements exist on this connection
    bool generic_plans_ = false;  // the session plans them once (committed or in flight)
    // A batch failed inside its transaction: the session stays in an aborted
    // transaction block (the pipeline skipped its COMMIT), and every later
    // statement on it would fail until that block is ended.
    bool aborted_block_ = false;
    // What was sent and is not yet answered, in the order sent: a ring,
    // oldest at first_, with a place for the read besides those of the
    // batches of requests. Only what reading the answers needs; the
    // batches' members and start times are the batcher's.
    static constexpr std::size_t kPlaces = kMaxBatchesInFlight + 1;
    PgBatch batches_[kPlaces];
    std::size_t first_ = 0;
    std::size_t in_flight_ = 0;
    bool read_in_flight_ = false;
    std::size_t answered_ = 0;
    bool commit_only_local_ = false;                // a notice said so since the last result
    std::unordered_set<std::string_view> run_ids_;  // ids of the run being built
    std::unordered_map<std::string_view, std::size_t> run_index_;  // a run's ids: its members
    std::string array_;                                            // the array parameter being sent
};

}  // namespace mcukeeper::pg

#endif  // MCUKEEPER_POSTGRES_PG_PIPELINE_H
