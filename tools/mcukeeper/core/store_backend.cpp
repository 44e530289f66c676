#include "core/store_backend.h"

namespace mcukeeper {

Backend::Started StoreBackend::Start(Item* items, std::size_t count) {
    pending_.resize(count);
    bool failed = !store_.Begin();
    bool writes = false;
    for (std::size_t i = 0; i < count; ++i) {
        PendingRequest& p = pending_[i];
        if (!AdmitRequest(*items[i].reader, *items[i].reply, p)) continue;
        writes = writes || p.request.operation != Operation::kLookUp;
        // A failed store call loses the whole batch (the store may have
        // dropped the transaction with it): the rest is not asked.
        p.result = failed ? StoreResult::kError : Ask(p);
        failed = failed || p.result == StoreResult::kError;
    }
    const bool committed = !failed && store_.Commit();
    if (!committed && log_ != nullptr) {
        log_->Printf("mcukeeper: batch of %zu requests not committed: %s", count,
                     store_.LastFailure().c_str());
    }
    if (committed) {
        cursor_.Commit();
    } else {
        if (failed) store_.Rollback();
        cursor_.Rollback();
    }
    // A batch lost to a failed write takes its look-ups down with it; they
    // are asked again on their own, against the store as it was before the
    // batch, so that a store that cannot write still answers whoever only
    // reads.
    const bool look_ups_committed = committed || (writes && AskLookUpsAgain());
    for (std::size_t i = 0; i < count; ++i) {
        const PendingRequest& p = pending_[i];
        if (p.answered_without_store) continue;
        const bool look_up = p.request.operation == Operation::kLookUp;
        SettleRequest(p, look_up ? look_ups_committed : committed);
    }
    return {count, false};
}

bool StoreBackend::AskLookUpsAgain() {
    bool failed = !store_.Begin();
    for (PendingRequest& p : pending_) {
        if (p.answered_without_store || p.request.operation != Operation::kLookUp) continue;
        p.result = failed ? StoreResult::kError : Ask(p);
        failed = failed || p.result == StoreResult::kError;
    }
    // Reads alone write nothing, so this commit does not need the disk.
    const bool committed = !failed && store_.Commit();
    if (committed) {
        cursor_.Commit();
    } else {
        if (failed) store_.Rollback();
        cursor_.Rollback();
    }
    return committed;
}

bool StoreBackend::StartProbe() {
    const bool committed = store_.Probe();
    probe_ = committed ? ProbeOutcome::kCommitted : ProbeOutcome::kFailed;
    if (committed) {
        probe_failure_.clear();
    } else if (const std::string why = store_.LastFailure(); why != probe_failure_) {
        // Once a reason, not at every probe while the store stays as it is.
        if (log_ != nullptr) log_->Printf("mcukeeper: probe write not committed: %s", why.c_str());
        probe_failure_ = why;
    }
    return true;
}

Backend::ProbeOutcome StoreBackend::TakeProbeOutcome() {
    const ProbeOutcome outcome = probe_;
    probe_ = ProbeOutcome::kNone;
    return outcome;
}

StoreResult StoreBackend::Ask(PendingRequest& p) {
    const std::string_view text = p.request.text;
    switch (p.request.operation) {
        case Operation::kRegister:
            return store_.Add(text);
        case Operation::kUnregister:
            return store_.Remove(text);
        case Operation::kLookUp:
            break;
        case Operation::kNone:
            return StoreResult::kError;
    }
    StoreResult result = store_.FindNext(text, cursor_.position(), p.found);
    if (result == StoreResult::kNotFound && cursor_.position()[0] != '\0') {
        result = store_.FindNext(text, "", p.found);  // wrap around
    }
    if (result == StoreResult::kOk) cursor_.HandOut(p.found);
    return result;
}

void StoreBackend::Answer(const FrameReader& reader, Reply& reply) {
    Item item{&reader, &reply};
    Start(&item, 1);
}

void StoreBackend::AnswerFrame(const std::uint8_t* data, std::size_t size, Reply& reply) {
    FrameReader reader;
    reader.Feed(data, size);
    Answer(reader, reply);
}

}  // namespace mcukeeper
