// Registrations kept in a PostgreSQL table, so that several keepers (on
// several machines) serve one registry.
//
// The event loop never waits on the database: the connection
// (pg_connection.h) is non-blocking and in pipeline mode, its socket in the
// keeper's epoll set, and each batch of requests goes out as one pipeline,
// one transaction (pg_pipeline.h). Batches that change registrations first
// lock the one row of mcukeeper_meta, which also holds the count of
// registrations: the transactions of all keepers that write are serialized
// on it, so the capacity limit holds for the whole registry and two keepers
// registering the same id at once see each other's commit (one ACK, one
// "already registered"). The count is carried through the batch in a
// transaction-local setting and written back once. A failed or lost
// transaction refuses its whole batch with code 5.
//
// Look-ups go round-robin per keeper: each keeper remembers the id it handed
// out last and asks for the next one with the prefix (an index scan),
// wrapping around. The position depends on the answer to the previous
// look-up, so a batch ends with its first look-up, and a look-up is sent
// only when no other is in flight.
//
// While the database is unreachable every request gets code 5, and the
// keeper reconnects with a growing pause (up to a few seconds).
//
// The keeper's own reads go on the same connection, one at a time, in a
// place of their own in the pipeline (pg_pipeline.h): the registry's total
// about once a second (other keepers change it too), and the pages the HTTP
// side asks for, in the order asked.
#ifndef MCUKEEPER_POSTGRES_PG_BACKEND_H
#define MCUKEEPER_POSTGRES_PG_BACKEND_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/log_sink.h"
#include "core/backend.h"
#include "core/cursor.h"
#include "postgres/pg_connection.h"
#include "postgres/pg_pipeline.h"

namespace mcukeeper {

class PgBackend : public Backend, private pg::BatchSettler {
  public:
    // Connects (the keeper is not serving yet; `stop` is asked whenever
    // `stop_fd` becomes readable, and ends the connect when true), creates
    // the schema in an empty database or checks its version, and reads the
    // count of registrations. Returns null and sets `error` when the
    // database cannot be reached or holds something else.
    static std::unique_ptr<PgBackend> Open(const std::string& conninfo, std::size_t capacity,
                                           LogSink& log, std::string& error,
                                           std::function<bool()> stop = {}, int stop_fd = -1);

    Started Start(Item* items, std::size_t count) override;
    void SetCapacity(std::size_t capacity) override { pipeline_.SetCapacity(capacity); }
    std::size_t Poll(std::int64_t now, bool ready) override;
    void SetDescriptorWatch(DescriptorWatch& watch) override;
    // The connection's descriptor (-1: none), what it waits for, and a
    // serial that changes with every new socket (for tests that drive the
    // backend without a loop).
    int Descriptor(std::uint32_t& events, std::uint64_t& serial) const;
    std::int64_t WakeAt() const override;
    bool GathersRequests() const override;
    bool Reachable() const override { return connection_.link() == pg::PgConnection::Link::kUp; }
    // The probe goes as a batch of its own, only while none is in flight.
    bool StartProbe() override;
    ProbeOutcome TakeProbeOutcome() override;

    std::int64_t RegistryTotal() const override { return registry_total_; }
    bool ListsLater() const override { return true; }
    std::uint64_t AskList(std::string_view after, std::size_t limit) override;
    bool ListAnswered(std::uint64_t ticket) const override;
    bool TakeList(std::uint64_t ticket, std::vector<Registration>& out) override;
    void DropList(std::uint64_t ticket) override;

    // Registrations in the registry when it was opened, and where it is
    // ("PostgreSQL database NAME on HOST:PORT"), for the start-up log line.
    std::size_t size() const { return initial_count_; }
    const std::string& where() const { return connection_.where(); }

  private:
    PgBackend(const std::string& conninfo, std::size_t capacity, LogSink& log);
    // Decodes the offered requests into the next batch, up to the first
    // look-up (or before it, while another is in flight). Returns whether
    // any of them changes the registry.
    bool Gather(Item* items, std::size_t count, pg::PgBatch& batch);
    // Sends a batch (from the pipeline's Next) as one transaction; false
    // when it was settled at once instead (no connection, or nothing for
    // the database).
    bool Send(pg::PgBatch& batch, bool writes);
    void Settle(pg::PgBatch& batch, bool committed) override;
    void SettleProbe(const pg::PgBatch& batch, bool committed);
    void SettleRead(pg::PgBatch& batch, bool committed);
    // Sends the next read when none is in flight: a page asked for, else
    // the total when it is due.
    void SendRead(std::int64_t now);
    // When the next read is due (-1: none, or one in flight).
    std::int64_t ReadDueAt() const;
    void Disconnect(const char* why, std::int64_t now);
    // Tells the watch what changed about the descriptor since it was last
    // told: a new socket (the old one let go first), other events.
    void UpdateWatch();
    // Start, StartProbe and Poll, before the watch is told what changed.
    Started StartBatch(Item* items, std::size_t count);
    bool SendProbe();
    void Progress(std::int64_t now, bool ready);

    LogSink& log_;
    pg::PgConnection connection_;
    pg::PgPipeline pipeline_;
    std::uint64_t pipeline_serial_ = 0;  // the connection the pipeline's state is for
    DescriptorWatch* watch_ = nullptr;
    int watched_fd_ = -1;  // as the watch was last told
    std::uint64_t watched_serial_ = 0;
    std::uint32_t watched_events_ = 0;
    std::size_t initial_count_ = 0;
    RoundRobinCursor cursor_;
    ProbeOutcome probe_ = ProbeOutcome::kNone;

    // The registry's total as last read, plus this keeper's changes since.
    std::int64_t registry_total_ = 0;
    std::int64_t total_due_at_ = 0;  // the next read of the total
    // Pages asked for by ticket, in the order asked: sent one at a time.
    struct ListAsk {
        enum class State { kQueued, kSent, kListed, kFailed };
        State state = State::kQueued;
        std::string after;
        std::size_t limit = 0;
        std::vector<Registration> rows;
    };
    std::map<std::uint64_t, ListAsk> lists_;
    std::uint64_t next_ticket_ = 1;
    std::uint64_t list_in_flight_ = 0;  // its ticket (0: none, or dropped)
    std::string probe_failure_;         // logged already, until a probe commits
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_POSTGRES_PG_BACKEND_H
