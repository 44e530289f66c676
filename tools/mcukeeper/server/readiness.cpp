#include "server/readiness.h"

#include <algorithm>

#include "base/clock.h"
#include "core/request.h"
#include "core/wire.h"

namespace mcukeeper {

namespace {

// How often the store is probed while the keeper is not ready, and how soon
// again when the backend could not start a probe (batches in flight).
constexpr std::int64_t kProbeIntervalMs = 1000;
constexpr std::int64_t kProbeRetryMs = 100;

}  // namespace

BatchVerdict JudgeBatch(const Backend::Item* items, std::size_t count) {
    bool wrote = false;
    for (std::size_t i = 0; i < count; ++i) {
        const Reply& reply = *items[i].reply;
        if (!reply.send) continue;  // a frame cut short: closed without a reply
        // A batch commits whole or not at all: one storage failure means
        // that every request of it that needed the store got one.
        if (!reply.accepted && reply.code == kStorageFailure) return BatchVerdict::kFailed;
        wrote = wrote || (reply.accepted && (reply.operation == Operation::kRegister ||
                                             reply.operation == Operation::kUnregister));
    }
    return wrote ? BatchVerdict::kWrote : BatchVerdict::kWroteNothing;
}

void Readiness::Observe(BatchVerdict verdict) {
    if (verdict == BatchVerdict::kWrote) {
        writes_commit_ = true;
    } else if (verdict == BatchVerdict::kFailed) {
        writes_commit_ = false;
        lost_ = true;
        // The clients' writes probe the store as well as the probe would.
        next_probe_at_ = NowMs() + kProbeIntervalMs;
    }
}

void Readiness::TakeProbeOutcome(Backend& backend) {
    if (!probing_) return;
    const Backend::ProbeOutcome outcome = backend.TakeProbeOutcome();
    if (outcome == Backend::ProbeOutcome::kNone) return;
    probing_ = false;
    writes_commit_ = outcome == Backend::ProbeOutcome::kCommitted;
    lost_ = lost_ || !writes_commit_;
}

Readiness::Change Readiness::Decide(Backend& backend, std::int64_t in_flight_since,
                                    std::int64_t now) {
    TakeProbeOutcome(backend);
    const bool reachable = backend.Reachable();
    // Reached again, the store has to show that it commits.
    if (!reachable) writes_commit_ = false;
    if (reachable && !writes_commit_ && !probing_ && now >= next_probe_at_) {
        if (backend.StartProbe()) {
            probing_ = true;
            probe_started_at_ = now;
            next_probe_at_ = now + kProbeIntervalMs;
            TakeProbeOutcome(backend);  // a store in process has answered already
        } else {
            next_probe_at_ = now + kProbeRetryMs;
        }
    }
    // The probe waits for the store as a batch does.
    std::int64_t since = in_flight_since;
    if (probing_ && (since < 0 || probe_started_at_ < since)) since = probe_started_at_;
    waiting_too_long_ = since >= 0 && now - since >= commit_wait_ms_;

    wake_at_ = since >= 0 && !waiting_too_long_ ? since + commit_wait_ms_ : -1;
    if (reachable && !writes_commit_ && !probing_) {
        wake_at_ = wake_at_ < 0 ? next_probe_at_ : std::min(wake_at_, next_probe_at_);
    }

    const bool was_ready = ready_;
    ready_ = reachable && writes_commit_ && !waiting_too_long_;
    if (ready_) {
        const bool back = lost_;
        lost_ = false;
        return back ? Change::kBack : Change::kNone;
    }
    if (!was_ready) return Change::kNone;
    lost_ = true;
    if (!reachable) return Change::kUnreachable;
    return waiting_too_long_ ? Change::kCommitWaiting : Change::kWriteFailed;
}

}  // namespace mcukeeper
