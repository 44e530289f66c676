// Group commit: requests whose frames are complete wait here, and go to the
// backend together, as one batch; their replies go out only once the
// backend has answered the whole batch (after its commit). Up to
// kMaxBatchesInFlight batches may be with a backend that answers later, each
// in a place of its own, oldest first: the batcher is their only keeper (the
// members, when each was handed over), the backend keeps only what it sent.
// The backend answers them in the order they were handed over, and their
// replies go out in that order.
//
// Both ways of letting more requests share one commit live here:
//  - after a pass of the loop, one more look without waiting for requests
//    that came in meanwhile (WantsAnotherLook), for every backend;
//  - for a backend whose batches cost a round trip (GathersRequests), a
//    batch smaller than the last one waits a moment for more: clients come
//    back with their next request shortly after their reply went out.
#ifndef MCUKEEPER_SERVER_BATCHER_H
#define MCUKEEPER_SERVER_BATCHER_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/backend.h"
#include "server/metrics.h"
#include "server/slots.h"

namespace mcukeeper {

class Batcher {
  public:
    using Connection = ConnectionSlots::Connection;

    // Counts every answered batch in `metrics`.
    Batcher(std::size_t capacity, ConnectionSlots& slots, KeeperMetrics& metrics);

    // A connection's request is complete and waits for a batch.
    void Enqueue(Connection& c) { waiting_.emplace_back(&c, c.generation); }

    // Whether to look once more for requests, without waiting, before the
    // waiting ones form a batch.
    bool WantsAnotherLook() const {
        return in_flight_ < kMaxBatchesInFlight && waiting_.size() > 1;
    }
    // Hands the waiting requests to the backend as batches, while it takes
    // them and a place for a batch in flight remains.
    void StartBatches(Backend& backend, std::int64_t now);
    // The `answered` oldest batches in flight have been answered.
    void FinishAnswered(std::size_t answered);
    // When a wait for more requests ends (-1: none).
    std::int64_t WakeAt() const { return gather_until_; }
    // Whether batches are with the backend, waiting for its answer.
    bool InFlight() const { return in_flight_ > 0; }
    // When the oldest batch in flight was handed over, on the monotonic
    // clock in ms (-1: none in flight): what readiness judges a store that
    // takes too long by.
    std::int64_t InFlightSince() const {
        return in_flight_ > 0 ? batches_[first_].started_us / 1000 : -1;
    }

  private:
    // A member of a batch: its connection, as it was when it joined (a
    // connection closed meanwhile gets no reply).
    using Member = std::pair<Connection*, std::uint32_t>;
    struct Batch {
        std::vector<Backend::Item> items;
        std::vector<Member> members;
        std::int64_t started_us = 0;  // handed to the backend then
    };

    bool WaitForMore(const Backend& backend, std::size_t offered, std::int64_t now);
    // Collects the live waiting requests into `batch`; false when none.
    bool Collect(Batch& batch);
    // Takes the first `taken` live requests off the waiting list.
    void RemoveTaken(std::size_t taken);
    // The place the next batch is gathered in.
    Batch& NextPlace() { return batches_[(first_ + in_flight_) % kMaxBatchesInFlight]; }
    void Finish(Batch& batch);

    ConnectionSlots& slots_;
    KeeperMetrics& metrics_;
    std::vector<Member> waiting_;
    // Batches in flight, oldest at first_, in the order handed over; the
    // place after them is where the next one is gathered.
    Batch batches_[kMaxBatchesInFlight];
    std::size_t first_ = 0;
    std::size_t in_flight_ = 0;
    std::size_t last_batch_size_ = 0;
    std::int64_t gather_until_ = -1;  // waiting for more requests until then
    bool gathered_ = false;           // waited already: go at the next offer
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_SERVER_BATCHER_H
