// Whether the keeper is ready: whether a registration can be committed now.
// Decided here, once, for every backend alike, from what the loop sees of
// the store (core/backend.h). Not ready
//  - while the store cannot be reached (a database connection down);
//  - after a batch that asked the store for a change failed (its requests
//    refused with code 5), or the probe failed;
//  - while a batch has been with the store longer than the commit-wait
//    bound, below the clients' deadline (a commit waiting for a missing
//    synchronous standby, say): its clients are about to be closed
//    unanswered. A batch of requests is timed from when the batcher handed
//    it over (the batcher keeps it), the probe from when it was started
//    here; the backend's own reads do not count;
//  - at start, until the first write commits.
// Ready again once a write commits: a batch with an acknowledged
// registration or unregistration, or the probe, the backend's own small
// write that leaves the registry as it was, made about once a second while
// not ready, so that readiness comes back without client traffic. A batch
// that changed nothing (look-ups, registrations of ids already there,
// unregistrations of absent ids) commits without writing, so it shows
// nothing either way and decides nothing.
#ifndef MCUKEEPER_SERVER_READINESS_H
#define MCUKEEPER_SERVER_READINESS_H

#include <cstddef>
#include <cstdint>

#include "core/backend.h"

namespace mcukeeper {

// What an answered batch showed of the store.
enum class BatchVerdict {
    kFailed,        // a request that needed the store got code 5
    kWrote,         // committed, with a change acknowledged
    kWroteNothing,  // committed without changing anything
};
BatchVerdict JudgeBatch(const Backend::Item* items, std::size_t count);

class Readiness {
  public:
    // What Decide changed, for the log: ready again, or no longer ready and
    // why (becoming ready at start says nothing).
    enum class Change { kNone, kBack, kUnreachable, kWriteFailed, kCommitWaiting };

    // `commit_wait_ms`: how long a batch may be with the store before the
    // keeper counts as not ready.
    explicit Readiness(std::int64_t commit_wait_ms) : commit_wait_ms_(commit_wait_ms) {}

    // A batch the backend has answered.
    void Observe(BatchVerdict verdict);
    // Takes the outcome of a probe the backend has answered, if any. Called
    // before the batches answered with it are observed: a probe is sent
    // only while no batch is in flight, so they went after it.
    void TakeProbeOutcome(Backend& backend);
    // Decides for `now`, once the pass's answered batches are observed;
    // starts a probe when one is due. `in_flight_since`: when the oldest
    // batch now in flight was handed over (-1: none), as the batcher says.
    Change Decide(Backend& backend, std::int64_t in_flight_since, std::int64_t now);

    bool ready() const { return ready_; }
    std::int64_t commit_wait_ms() const { return commit_wait_ms_; }
    void set_commit_wait_ms(std::int64_t ms) { commit_wait_ms_ = ms; }
    // When Decide wants to run again without an event (-1: not before
    // one): the next probe, or the moment a batch in flight counts as
    // waiting too long.
    std::int64_t WakeAt() const { return wake_at_; }

  private:
    std::int64_t commit_wait_ms_;
    // A write committed since the last failure (false at start: not known).
    bool writes_commit_ = false;
    // Something made it not ready since it was last ready: saying that it
    // is ready again is news (becoming ready at start is not).
    bool lost_ = false;
    bool probing_ = false;
    std::int64_t probe_started_at_ = -1;  // while probing
    bool waiting_too_long_ = false;
    bool ready_ = false;
    std::int64_t next_probe_at_ = 0;
    std::int64_t wake_at_ = 0;
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_SERVER_READINESS_H
