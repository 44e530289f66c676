// Registrations kept in a PostgreSQL table, so that several keepers (on
// several machines) serve one registry.
//
// The event loop never waits on the database: the connection is libpq's,
// non-blocking and in pipeline mode, its socket in the keeper's epoll set.
// Each batch of requests is sent as one pipeline, one transaction:
//   BEGIN; [lock the registry row]; one statement per run; COMMIT; sync
// and answered when the sync comes back. A run is a stretch of consecutive
// registrations (or unregistrations) with distinct ids, sent as one
// statement over an array of ids, or one look-up. Batches that change
// registrations first lock the one row of mcukeeper_meta, which also holds
// the count of registrations: the transactions of all keepers that write are
// serialized on it, so the capacity limit holds for the whole registry and
// two keepers registering the same id at once see each other's commit (one
// ACK, one "already registered"). The count is carried through the batch in
// a transaction-local setting and written back once. A failed or lost
// transaction refuses its whole batch with code 5.
//
// A second batch may go out while the first is in flight: the server runs it
// right after the first one's commit, on the same connection, while the
// keeper answers the first and gathers the next. Each batch is its own
// transaction and pipeline sync, so a first batch that fails leaves the
// second to stand or fall on its own (it ran against what was committed).
//
// Look-ups go round-robin per keeper: each keeper remembers the id it handed
// out last and asks for the next one with the prefix (an index scan),
// wrapping around. The position depends on the answer to the previous
// look-up, so a batch ends with its first look-up, and a look-up is sent
// only when no other is in flight.
//
// While the database is unreachable every request gets code 5, and the
// keeper reconnects with a growing pause (up to a few seconds).
#ifndef MCUKEEPER_PG_STORE_H
#define MCUKEEPER_PG_STORE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "log_sink.h"
#include "protocol.h"
#include "server.h"

struct pg_conn;
struct pg_result;

namespace mcukeeper {

class PgBackend : public Backend {
  public:
    // Connects (blocking: the keeper is not serving yet), creates the schema
    // in an empty database or checks its version, and reads the count of
    // registrations. Returns null and sets `error` when the database cannot
    // be reached or holds something else.
    static std::unique_ptr<PgBackend> Open(const std::string& conninfo, std::size_t capacity,
                                           LogSink& log, std::string& error);
    ~PgBackend() override;

    PgBackend(const PgBackend&) = delete;
    PgBackend& operator=(const PgBackend&) = delete;

    std::size_t Start(Item* items, std::size_t count, bool& answered) override;
    std::size_t Poll(std::int64_t now, bool ready) override;
    int Descriptor(std::uint32_t& events, std::uint64_t& serial) const override;
    std::int64_t WakeAt() const override;

    // Registrations in the registry when it was opened, and where it is
    // ("database NAME on HOST"), for the start-up log line.
    std::size_t size() const { return initial_count_; }
    const std::string& where() const { return where_; }

  private:
    enum class Link { kDown, kConnecting, kUp };
    struct Pending {
        Request request;
        Reply* reply;
        char id[kIdSize + 1];  // the id or filter (cut), zero-terminated
        char upper[kIdSize + 1];
        StoreResult result;
        char found[kIdSize];
        bool local;  // answered without the database
    };

    // Requests sent as one statement: consecutive registrations (or
    // unregistrations) with distinct ids, or one look-up. Its members are
    // members[first .. first + count) of its batch, indices into pending.
    struct Run {
        Operation operation;
        std::size_t first;
        std::size_t count;
    };

    struct Batch;

    PgBackend(std::string conninfo, std::size_t capacity, LogSink& log);
    bool LookUpInFlight() const;
    bool SendBatch(Batch& batch, bool writes);
    void SplitIntoRuns(Batch& batch);
    bool SendRun(const Batch& batch, const Run& run);
    bool ReadResults();
    bool TakeResult(pg_result* result);
    void FinishBatch(Batch& batch, bool committed);
    void FinishOldest(bool committed);
    std::size_t TakeAnswered();
    void Disconnect(const char* why, std::int64_t now);
    void BeginConnect(std::int64_t now);
    void ContinueConnect(std::int64_t now);
    bool Configure();

    LogSink& log_;
    std::string conninfo_;
    std::size_t capacity_;
    char capacity_text_[24] = {};
    std::string where_;
    std::size_t initial_count_ = 0;

    pg_conn* conn_ = nullptr;
    Link link_ = Link::kDown;
    std::uint64_t serial_ = 0;
    bool want_write_ = false;     // output left to flush, or connecting wants it
    bool prepared_ = false;       // the statements exist on this connection
    bool generic_plans_ = false;  // the session plans them once (committed or in flight)
    std::int64_t retry_at_ = -1;
    std::int64_t retry_pause_ms_ = 0;
    std::int64_t connect_deadline_ = -1;

    // One batch: its requests, the statements they went out as, and what
    // came back so far. Results arrive in the order the batches were sent.
    struct Batch {
        std::vector<Pending> pending;
        std::vector<Run> runs;
        std::vector<std::size_t> members;
        // For each result of the pipeline: the index of the run it answers,
        // or a negative tag for the others.
        std::vector<int> expected;
        std::size_t next_result = 0;
        bool failed = false;
        std::string failure;  // first error of the batch, for the log
        std::int64_t deadline = -1;
        bool setting_sent = false;  // carries the plan setting
        bool look_up = false;       // holds a look-up
    };

    std::size_t last_batch_size_ = 0;
    std::int64_t gather_until_ = -1;  // waiting for more requests until then
    bool gathered_ = false;           // waited already: go at the next Start
    // Batches sent and not yet answered (a ring, oldest at first_), and how
    // many have been answered since the server last asked.
    Batch batches_[kMaxBatchesInFlight];
    std::size_t first_ = 0;
    std::size_t in_flight_ = 0;
    std::size_t answered_ = 0;
    std::unordered_set<std::string_view> run_ids_;  // ids of the run being built
    std::string array_;                             // the array parameter being sent
    char cursor_[kIdSize] = {};                     // id handed out last by this keeper
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_PG_STORE_H
