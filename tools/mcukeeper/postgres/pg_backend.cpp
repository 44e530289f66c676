#include "postgres/pg_backend.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstring>

#include "base/clock.h"
#include "postgres/pg_message.h"
#include "postgres/pg_schema.h"

namespace mcukeeper {

namespace {

// A batch unanswered this long is given up (its clients' deadlines are
// shorter), and the connection with it: the network may be cut.
constexpr std::int64_t kBatchTimeoutMs = 10000;
// How often the registry's total is read: other keepers change it too.
constexpr std::int64_t kTotalReadIntervalMs = 1000;

}  // namespace

PgBackend::PgBackend(const std::string& conninfo, std::size_t capacity, LogSink& log)
    : log_(log), connection_(conninfo, log), pipeline_(capacity) {
    connection_.set_notice_listener(&pipeline_);
}

std::unique_ptr<PgBackend> PgBackend::Open(const std::string& conninfo, std::size_t capacity,
                                           LogSink& log, std::string& error,
                                           std::function<bool()> stop, int stop_fd) {
    std::unique_ptr<PgBackend> backend(new PgBackend(conninfo, capacity, log));
    long long count = 0;
    if (!backend->connection_.Open({stop_fd, std::move(stop)}, error) ||
        !pg::EnsureSchema(backend->connection_.conn(), count, error) ||
        !backend->connection_.StartPipeline(error)) {
        return nullptr;
    }
    backend->initial_count_ = static_cast<std::size_t>(count);
    backend->registry_total_ = count;
    backend->total_due_at_ = NowMs() + kTotalReadIntervalMs;
    return backend;
}

bool PgBackend::Gather(Item* items, std::size_t count, pg::PgBatch& batch) {
    // A look-up starts from the answer of the one before it: with a look-up
    // in flight, another waits (the requests before it may go). A look-up
    // never shares a transaction with writes either: a write that fails
    // (a full disk, a refused statement) would abort the look-up with it,
    // although the registry can still be read. It goes as the next batch,
    // sent right behind, and sees the writes if they commit.
    const bool look_up_in_flight = pipeline_.LookUpInFlight();
    batch.requests.clear();
    batch.look_up = false;
    bool writes = false;
    for (std::size_t i = 0; i < count; ++i) {
        pg::PgRequest r{};
        const bool asks = AdmitRequest(*items[i].reader, *items[i].reply, r.pending);
        const Operation operation = r.pending.request.operation;
        if (asks) {
            if (operation == Operation::kLookUp && (look_up_in_flight || writes)) break;
            const std::string_view text = r.pending.request.text;
            std::memcpy(r.id, text.data(), text.size());
            r.id[text.size()] = '\0';
            if (operation == Operation::kLookUp) PrefixUpperBound(text, r.upper);
            writes = writes || operation != Operation::kLookUp;
        }
        batch.requests.push_back(r);
        if (asks && operation == Operation::kLookUp) {
            batch.look_up = true;
            break;  // the next look-up needs this one's answer
        }
    }
    return writes;
}

Backend::Started PgBackend::Start(Item* items, std::size_t count) {
    const Started started = StartBatch(items, count);
    UpdateWatch();
    return started;
}

Backend::Started PgBackend::StartBatch(Item* items, std::size_t count) {
    if (pipeline_.full()) return {};
    pg::PgBatch& batch = pipeline_.Next();
    batch.probe = false;
    batch.read = pg::PgBatch::Read::kNone;
    const bool writes = Gather(items, count, batch);
    if (batch.requests.empty()) return {};  // a look-up first, waiting
    // Settled at once (no connection, or nothing for the database): not in
    // flight, the replies are final.
    const bool in_flight = Send(batch, writes);
    return {batch.requests.size(), in_flight};
}

bool PgBackend::StartProbe() {
    const bool started = SendProbe();
    UpdateWatch();
    return started;
}

bool PgBackend::SendProbe() {
    if (connection_.link() != pg::PgConnection::Link::kUp || pipeline_.in_flight() > 0) {
        return false;
    }
    pg::PgBatch& batch = pipeline_.Next();
    batch.requests.clear();
    batch.look_up = false;
    batch.probe = true;
    batch.read = pg::PgBatch::Read::kNone;
    Send(batch, true);
    return true;
}

Backend::ProbeOutcome PgBackend::TakeProbeOutcome() {
    const ProbeOutcome outcome = probe_;
    probe_ = ProbeOutcome::kNone;
    return outcome;
}

bool PgBackend::Send(pg::PgBatch& batch, bool writes) {
    if (connection_.link() != pg::PgConnection::Link::kUp) {
        pipeline_.Finish(batch, false, *this);
        return false;
    }
    if (connection_.serial() != pipeline_serial_) {
        pipeline_.Reset();  // a new connection: nothing prepared on it yet
        pipeline_serial_ = connection_.serial();
    }
    const std::int64_t now = NowMs();
    if (!pipeline_.Send(connection_.conn(), batch, writes, cursor_.position(),
                        now + kBatchTimeoutMs)) {
        const std::string why = pg::OneLine(PQerrorMessage(connection_.conn()));
        batch.failure = why;
        pipeline_.Finish(batch, false, *this);
        Disconnect(why.c_str(), now);
        return false;
    }
    if (batch.expected.empty()) {  // nothing for the database
        pipeline_.Finish(batch, true, *this);
        return false;
    }
    connection_.WantWrite();
    // A failed flush abandons the batch with the connection: settled, and
    // counted among the answered ones.
    if (!connection_.Flush()) Disconnect(PQerrorMessage(connection_.conn()), now);
    return true;
}

void PgBackend::Settle(pg::PgBatch& batch, bool committed) {
    if (batch.probe) {
        SettleProbe(batch, committed);
        return;
    }
    if (batch.read != pg::PgBatch::Read::kNone) {
        SettleRead(batch, committed);
        return;
    }
    if (batch.only_local) {
        log_.Printf("mcukeeper: batch of %zu requests refused with code 5: %s",
                    batch.requests.size(), batch.failure.c_str());
    } else if (!committed && batch.fate_unknown) {
        log_.Printf(
            "mcukeeper: batch of %zu requests refused with code 5, its commit unconfirmed (it "
            "may have been committed): %s",
            batch.requests.size(), batch.failure.c_str());
    } else if (!committed && !batch.failure.empty()) {
        log_.Printf("mcukeeper: batch of %zu requests not committed: %s", batch.requests.size(),
                    batch.failure.c_str());
    }
    for (pg::PgRequest& r : batch.requests) {
        const PendingRequest& p = r.pending;
        if (p.answered_without_store) continue;
        SettleRequest(p, committed);
        if (committed && p.request.operation == Operation::kLookUp &&
            p.result == StoreResult::kOk) {
            cursor_.HandOut(p.found);
        }
        // Batches settle in the order sent, reads among them: a change
        // settled after the last read of the total is not in it.
        if (committed && p.result == StoreResult::kOk) {
            if (p.request.operation == Operation::kRegister) ++registry_total_;
            if (p.request.operation == Operation::kUnregister) --registry_total_;
        }
    }
    if (committed) {
        cursor_.Commit();
    } else {
        cursor_.Rollback();
    }
}

void PgBackend::SettleProbe(const pg::PgBatch& batch, bool committed) {
    probe_ = committed ? ProbeOutcome::kCommitted : ProbeOutcome::kFailed;
    if (committed) {
        probe_failure_.clear();
    } else if (batch.failure != probe_failure_) {
        // Once a reason, not at every probe while the database stays as it is.
        log_.Printf("mcukeeper: probe write not committed: %s",
                    batch.failure.empty() ? "connection lost" : batch.failure.c_str());
        probe_failure_ = batch.failure;
    }
}

void PgBackend::SettleRead(pg::PgBatch& batch, bool committed) {
    const bool ok = committed && !batch.failed;
    if (batch.read == pg::PgBatch::Read::kTotal) {
        if (ok && batch.total >= 0) registry_total_ = batch.total;
        return;
    }
    const auto it = lists_.find(list_in_flight_);
    list_in_flight_ = 0;
    if (it == lists_.end()) return;  // dropped meanwhile
    it->second.state = ok ? ListAsk::State::kListed : ListAsk::State::kFailed;
    it->second.rows.swap(batch.rows);
}

std::uint64_t PgBackend::AskList(std::string_view after, std::size_t limit) {
    if (connection_.link() != pg::PgConnection::Link::kUp) return 0;
    const std::uint64_t ticket = next_ticket_++;
    ListAsk& ask = lists_[ticket];
    ask.after.assign(after.data(), after.size());
    ask.limit = limit;
    return ticket;
}

bool PgBackend::ListAnswered(std::uint64_t ticket) const {
    const auto it = lists_.find(ticket);
    return it == lists_.end() || it->second.state == ListAsk::State::kListed ||
           it->second.state == ListAsk::State::kFailed;
}

bool PgBackend::TakeList(std::uint64_t ticket, std::vector<Registration>& out) {
    out.clear();
    const auto it = lists_.find(ticket);
    if (it == lists_.end()) return false;
    const bool listed = it->second.state == ListAsk::State::kListed;
    if (listed) out.swap(it->second.rows);
    lists_.erase(it);
    return listed;
}

void PgBackend::DropList(std::uint64_t ticket) {
    if (ticket == list_in_flight_) list_in_flight_ = 0;  // its answer goes nowhere
    lists_.erase(ticket);
}

std::int64_t PgBackend::ReadDueAt() const {
    if (connection_.link() != pg::PgConnection::Link::kUp || pipeline_.read_in_flight()) return -1;
    for (const auto& [ticket, ask] : lists_) {
        if (ask.state == ListAsk::State::kQueued) return 0;
    }
    return total_due_at_;
}

void PgBackend::SendRead(std::int64_t now) {
    const std::int64_t due = ReadDueAt();
    if (due < 0 || now < due) return;
    if (connection_.serial() != pipeline_serial_) {
        pipeline_.Reset();  // a new connection: nothing prepared on it yet
        pipeline_serial_ = connection_.serial();
    }
    pg::PgBatch& batch = pipeline_.Next();
    std::uint64_t ticket = 0;
    for (auto& [t, ask] : lists_) {
        if (ask.state != ListAsk::State::kQueued) continue;
        ticket = t;
        batch.read = pg::PgBatch::Read::kList;
        batch.list_after = ask.after;
        batch.list_limit = ask.limit;
        ask.state = ListAsk::State::kSent;
        break;
    }
    if (ticket == 0) {
        batch.read = pg::PgBatch::Read::kTotal;
        total_due_at_ = now + kTotalReadIntervalMs;
    }
    list_in_flight_ = ticket;
    if (!pipeline_.SendRead(connection_.conn(), batch, now + kBatchTimeoutMs)) {
        const std::string why = pg::OneLine(PQerrorMessage(connection_.conn()));
        batch.failure = why;
        pipeline_.Finish(batch, false, *this);
        Disconnect(why.c_str(), now);
        return;
    }
    connection_.WantWrite();
    if (!connection_.Flush()) Disconnect(PQerrorMessage(connection_.conn()), now);
}

std::size_t PgBackend::Poll(std::int64_t now, bool ready) {
    Progress(now, ready);
    UpdateWatch();
    return pipeline_.TakeAnswered();
}

void PgBackend::Progress(std::int64_t now, bool ready) {
    if (connection_.link() != pg::PgConnection::Link::kUp) {
        connection_.Advance(now);
        return;
    }
    const std::int64_t oldest_deadline = pipeline_.OldestDeadline();
    if (oldest_deadline >= 0 && now >= oldest_deadline) {
        Disconnect("no answer to a batch within 10 s", now);
        return;
    }
    SendRead(now);
    if (connection_.link() != pg::PgConnection::Link::kUp || !ready) return;
    pg_conn* conn = connection_.conn();
    if (!connection_.Flush()) {
        Disconnect(PQerrorMessage(conn), now);
        return;
    }
    if (PQconsumeInput(conn) != 1 || PQstatus(conn) == CONNECTION_BAD) {
        Disconnect(PQerrorMessage(conn), now);
        return;
    }
    if (pipeline_.in_flight() > 0 && !pipeline_.Read(conn, *this)) {
        Disconnect(PQerrorMessage(conn), now);
    }
}

void PgBackend::Disconnect(const char* why, std::int64_t now) {
    std::string reason = pg::OneLine(why);
    if (reason.empty()) reason = "connection lost";
    // What libpq has read already may settle batches (a COMMIT answered
    // just before the connection broke): taken before the rest is given up.
    if (pipeline_.in_flight() > 0 && connection_.conn() != nullptr &&
        connection_.link() == pg::PgConnection::Link::kUp) {
        pipeline_.Read(connection_.conn(), *this);
    }
    pipeline_.AbandonAll(reason, *this);
    connection_.Drop(reason, now);
    // Pages asked for and not sent fail with the connection too, not at
    // the next one: their clients get an answer now.
    for (auto& [ticket, ask] : lists_) {
        if (ask.state == ListAsk::State::kQueued || ask.state == ListAsk::State::kSent) {
            ask.state = ListAsk::State::kFailed;
        }
    }
    list_in_flight_ = 0;
}

int PgBackend::Descriptor(std::uint32_t& events, std::uint64_t& serial) const {
    serial = connection_.serial();
    return connection_.Descriptor(events);
}

void PgBackend::SetDescriptorWatch(DescriptorWatch& watch) {
    watch_ = &watch;
    watched_fd_ = -1;
    UpdateWatch();
}

void PgBackend::UpdateWatch() {
    if (watch_ == nullptr) return;
    std::uint32_t events = 0;
    std::uint64_t serial = 0;
    const int fd = Descriptor(events, serial);
    const bool new_socket = fd != watched_fd_ || serial != watched_serial_;
    if (!new_socket && events == watched_events_) return;
    // A new connection step may have replaced the socket, perhaps under the
    // same number: the old one is let go before the new one is watched.
    if (new_socket && watched_fd_ >= 0) watch_->Unwatch(watched_fd_);
    if (fd >= 0) watch_->Watch(fd, events);
    watched_fd_ = fd;
    watched_serial_ = serial;
    watched_events_ = events;
}

std::int64_t PgBackend::WakeAt() const {
    if (pipeline_.answered()) return 0;  // answered already (a lost connection): at once
    if (connection_.link() != pg::PgConnection::Link::kUp) return connection_.WakeAt();
    const std::int64_t deadline = pipeline_.OldestDeadline();
    const std::int64_t read = ReadDueAt();
    if (deadline < 0) return read;
    return read < 0 ? deadline : std::min(deadline, read);
}

bool PgBackend::GathersRequests() const {
    return connection_.link() == pg::PgConnection::Link::kUp;
}

}  // namespace mcukeeper
