#include "server/batcher.h"

#include <algorithm>

#include "base/clock.h"

namespace mcukeeper {

namespace {

// How long a batch smaller than the last one waits for more requests.
constexpr std::int64_t kGatherMs = 1;

}  // namespace

Batcher::Batcher(std::size_t capacity, ConnectionSlots& slots, KeeperMetrics& metrics)
    : slots_(slots), metrics_(metrics) {
    waiting_.reserve(capacity);
    for (Batch& b : batches_) {
        b.items.reserve(capacity);
        b.members.reserve(capacity);
    }
}

bool Batcher::WaitForMore(const Backend& backend, std::size_t offered, std::int64_t now) {
    if (gather_until_ >= 0 && now >= gather_until_) {
        // The wait is over: go with what there is.
        gather_until_ = -1;
        gathered_ = true;
    }
    if (!backend.GathersRequests() || offered >= last_batch_size_ || gathered_) return false;
    if (gather_until_ < 0) gather_until_ = now + kGatherMs;
    return now < gather_until_;
}

bool Batcher::Collect(Batch& batch) {
    batch.items.clear();
    batch.members.clear();
    for (const Member& member : waiting_) {
        Connection* c = member.first;
        // Closed at its deadline (and perhaps reused) while it waited.
        if (!ConnectionSlots::Waiting(*c, member.second)) continue;
        batch.items.push_back({&c->reader, &c->reply});
        batch.members.push_back(member);
    }
    if (batch.members.empty()) waiting_.clear();
    return !batch.members.empty();
}

void Batcher::RemoveTaken(std::size_t taken) {
    // The batch is the first live waiting requests; the others stay
    // waiting, in their order.
    std::size_t live = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
        const auto& [c, generation] = waiting_[i];
        if (!ConnectionSlots::Waiting(*c, generation)) continue;
        if (live++ >= taken) waiting_[kept++] = waiting_[i];
    }
    waiting_.resize(kept);
}

void Batcher::StartBatches(Backend& backend, std::int64_t now) {
    while (in_flight_ < kMaxBatchesInFlight && !waiting_.empty()) {
        Batch& batch = NextPlace();
        if (!Collect(batch)) break;
        if (WaitForMore(backend, batch.items.size(), now)) break;
        batch.started_us = NowUs();
        const Backend::Started started = backend.Start(batch.items.data(), batch.items.size());
        if (started.taken == 0) break;  // the backend is busy, or waits for a look-up
        gather_until_ = -1;
        gathered_ = false;
        last_batch_size_ = started.taken;
        batch.members.resize(std::min(started.taken, batch.members.size()));
        batch.items.resize(batch.members.size());
        RemoveTaken(batch.members.size());
        if (!started.in_flight) {
            // Answered without the store's work in flight: its replies do
            // not wait for older batches.
            Finish(batch);
        } else {
            for (const Member& member : batch.members) slots_.Lend(*member.first);
            ++in_flight_;
        }
    }
}

void Batcher::FinishAnswered(std::size_t answered) {
    for (; answered > 0 && in_flight_ > 0; --answered) {
        Finish(batches_[first_]);
        first_ = (first_ + 1) % kMaxBatchesInFlight;
        --in_flight_;
    }
}

void Batcher::Finish(Batch& batch) {
    metrics_.RecordBatch(batch.items.data(), batch.items.size(),
                         static_cast<double>(NowUs() - batch.started_us) / 1e6);
    for (const auto& [c, generation] : batch.members) slots_.Return(*c, generation);
    batch.members.clear();
    batch.items.clear();
}

}  // namespace mcukeeper
