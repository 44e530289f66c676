// The backend over a store in process (SQLite, memory): each batch is one
// store transaction, applied in the order its requests arrived and committed
// before Start returns, so its replies are final at once. When a batch
// fails, its changes are refused, and its look-ups are answered from the
// store as it was before the batch whenever the store can still be read.
// A batch that fails is logged with the store's reason, when a log is given.
#ifndef MCUKEEPER_CORE_STORE_BACKEND_H
#define MCUKEEPER_CORE_STORE_BACKEND_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/log_sink.h"
#include "core/backend.h"
#include "core/cursor.h"
#include "core/request.h"
#include "core/store.h"

namespace mcukeeper {

class StoreBackend : public Backend {
  public:
    explicit StoreBackend(Store& store, LogSink* log = nullptr) : store_(store), log_(log) {}

    Started Start(Item* items, std::size_t count) override;
    void SetCapacity(std::size_t capacity) override { store_.SetCapacity(capacity); }
    // The store's probe, made at once.
    bool StartProbe() override;
    ProbeOutcome TakeProbeOutcome() override;
    // Every batch is committed before Start returns, so the store is never
    // inside one here.
    bool List(std::string_view after, std::size_t limit, std::vector<Registration>& out) override {
        return store_.List(after, limit, out);
    }

    // Answers the frame a reader has judged (or a frame cut short: no
    // reply) as a batch of its own.
    void Answer(const FrameReader& reader, Reply& reply);
    // Answers one complete request frame given as bytes, as a batch of its
    // own; bytes past the frame are ignored. A frame cut short gets no reply
    // (reply.send == false).
    void AnswerFrame(const std::uint8_t* data, std::size_t size, Reply& reply);

  private:
    // The store's answer to one request; look-ups move the cursor.
    StoreResult Ask(PendingRequest& pending);
    // Asks the look-ups of a failed batch again, in a transaction of their
    // own; true when that read committed.
    bool AskLookUpsAgain();

    Store& store_;
    LogSink* log_;
    RoundRobinCursor cursor_;
    std::vector<PendingRequest> pending_;  // the batch being answered
    ProbeOutcome probe_ = ProbeOutcome::kNone;
    std::string probe_failure_;  // logged already, until a probe commits
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_CORE_STORE_BACKEND_H
