#include "postgres/pg_backend.h"

#include <libpq-fe.h>

#include <cstring>

#include "base/clock.h"
#include "postgres/pg_message.h"
#include "postgres/pg_schema.h"

namespace mcukeeper {

namespace {

// A batch unanswered this long is given up (its clients' deadlines are
// shorter), and the connection with it: the network may be cut.
constexpr std::int64_t kBatchTimeoutMs = 10000;

}  // namespace

PgBackend::PgBackend(const std::string& conninfo, std::size_t capacity, LogSink& log)
    : log_(log), connection_(conninfo, log), pipeline_(capacity) {
    connection_.set_notice_listener(&pipeline_);
}

std::unique_ptr<PgBackend> PgBackend::Open(const std::string& conninfo, std::size_t capacity,
                                           LogSink& log, std::string& error) {
    std::unique_ptr<PgBackend> backend(new PgBackend(conninfo, capacity, log));
    long long count = 0;
    if (!backend->connection_.Open(error) ||
        !pg::EnsureSchema(backend->connection_.conn(), count, error) ||
        !backend->connection_.StartPipeline(error)) {
        return nullptr;
    }
    backend->initial_count_ = static_cast<std::size_t>(count);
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

std::size_t PgBackend::Start(Item* items, std::size_t count, bool& answered) {
    const std::size_t taken = StartBatch(items, count, answered);
    UpdateWatch();
    return taken;
}

std::size_t PgBackend::StartBatch(Item* items, std::size_t count, bool& answered) {
    answered = false;
    if (pipeline_.full()) return 0;
    pg::PgBatch& batch = pipeline_.Next();
    batch.probe = false;
    const bool writes = Gather(items, count, batch);
    if (batch.requests.empty()) return 0;  // a look-up first, waiting
    answered = !Send(batch, writes);
    return batch.requests.size();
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
    if (batch.only_local) {
        log_.Printf("mcukeeper: batch of %zu requests refused with code 5: %s",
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

std::int64_t PgBackend::InFlightSince() const {
    const std::int64_t deadline = pipeline_.OldestDeadline();
    return deadline < 0 ? -1 : deadline - kBatchTimeoutMs;
}

std::size_t PgBackend::Poll(std::int64_t now, bool ready) {
    const std::size_t answered = Progress(now, ready);
    UpdateWatch();
    return answered;
}

std::size_t PgBackend::Progress(std::int64_t now, bool ready) {
    if (connection_.link() != pg::PgConnection::Link::kUp) {
        connection_.Advance(now);
        return pipeline_.TakeAnswered();
    }
    const std::int64_t oldest_deadline = pipeline_.OldestDeadline();
    if (oldest_deadline >= 0 && now >= oldest_deadline) {
        Disconnect("no answer to a batch within 10 s", now);
        return pipeline_.TakeAnswered();
    }
    if (!ready) return pipeline_.TakeAnswered();
    pg_conn* conn = connection_.conn();
    if (!connection_.Flush()) {
        Disconnect(PQerrorMessage(conn), now);
        return pipeline_.TakeAnswered();
    }
    if (PQconsumeInput(conn) != 1 || PQstatus(conn) == CONNECTION_BAD) {
        Disconnect(PQerrorMessage(conn), now);
        return pipeline_.TakeAnswered();
    }
    if (pipeline_.in_flight() > 0 && !pipeline_.Read(conn, *this)) {
        Disconnect(PQerrorMessage(conn), now);
    }
    return pipeline_.TakeAnswered();
}

void PgBackend::Disconnect(const char* why, std::int64_t now) {
    std::string reason = pg::OneLine(why);
    if (reason.empty()) reason = "connection lost";
    pipeline_.AbandonAll(reason, *this);
    connection_.Drop(reason, now);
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
    return pipeline_.OldestDeadline();
}

bool PgBackend::GathersRequests() const {
    return connection_.link() == pg::PgConnection::Link::kUp;
}

}  // namespace mcukeeper
