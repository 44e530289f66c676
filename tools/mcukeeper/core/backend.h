// The interface between the event loop and whatever answers its requests:
// the loop hands over batches of finished frames and sends their replies
// once the backend has answered them. A backend may answer at once (a store
// in process) or later, from its own descriptor in the loop's epoll set (a
// database server).
#ifndef MCUKEEPER_CORE_BACKEND_H
#define MCUKEEPER_CORE_BACKEND_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/request.h"
#include "core/store.h"
#include "core/wire.h"

namespace mcukeeper {

// Batches a backend may hold in flight at once: one with the database and
// the next one sent behind it.
constexpr std::size_t kMaxBatchesInFlight = 2;

// Where a backend's descriptor is watched: the loop's epoll set. The
// backend tells it when it has a descriptor to watch or wants other events
// on it, and before it lets one go; the loop never asks.
class DescriptorWatch {
  public:
    virtual ~DescriptorWatch() = default;
    // Watches `fd` for `events` (EPOLLIN, EPOLLOUT), in place of what was
    // watched for it before.
    virtual void Watch(int fd, std::uint32_t events) = 0;
    // Stops watching `fd`. Called for a socket that is being or has been
    // replaced, before its successor is watched, even when the successor
    // has the same number.
    virtual void Unwatch(int fd) = 0;
};

class Backend {
  public:
    struct Item {
        const FrameReader* reader;  // a finished frame
        Reply* reply;               // to fill in
    };

    virtual ~Backend() = default;

    // Takes the first requests of `items` as one batch. `taken` says how
    // many; none (0) means "not yet": the backend waits for more requests to
    // join the batch, or for a batch in flight to end, and is offered them
    // again at the latest at WakeAt or after Poll. Without `in_flight` the
    // replies are final at once; otherwise the batch is in flight, its items
    // stay as they are, and its replies are final once Poll counts it
    // answered. Called again while batches are in flight (at most
    // kMaxBatchesInFlight). The caller keeps the batches in flight, in the
    // order started; the backend keeps only what it sent.
    struct Started {
        std::size_t taken = 0;
        bool in_flight = false;
    };
    virtual Started Start(Item* items, std::size_t count) = 0;

    // Makes progress on the batches in flight or on the backend's own
    // affairs (a reconnection); `ready` tells whether its descriptor woke the
    // loop. Returns how many of the oldest batches in flight have been
    // answered since the last call: a backend answers its batches in the
    // order they were started, each once, and their replies go out in that
    // order.
    virtual std::size_t Poll(std::int64_t /*now*/, bool /*ready*/) { return 0; }

    // Where the backend's descriptor is to be watched, if it has one: it
    // tells `watch` at once, and again whenever that changes.
    virtual void SetDescriptorWatch(DescriptorWatch& /*watch*/) {}
    // When Poll wants to be called without an event (-1: never), on the
    // monotonic clock in ms.
    virtual std::int64_t WakeAt() const { return -1; }
    // Registrations kept at most, from the next batch on (a reload).
    virtual void SetCapacity(std::size_t capacity) = 0;

    // Whether a batch smaller than the last one should wait a moment for
    // more requests: worth it when every batch costs a round trip to a
    // database, and the database is there to take it.
    virtual bool GathersRequests() const { return false; }

    // What readiness is decided from. Readiness (ready: a registration can
    // be committed now) is decided once, by the loop, for every backend alike
    // (server/readiness.h), from the fate of the batches it hands over and
    // from these facts; no backend decides it on its own.
    //
    // Whether the store can be reached at all: false while a database
    // connection is down. How long batches have been in flight is the
    // batcher's to say (server/batcher.h), the probe's the readiness's own.
    virtual bool Reachable() const { return true; }

    // The probe: a small write of the backend's own that goes the way a
    // registration goes (the same table, a commit, made as durable as a
    // registration is) and leaves the registry as it was. StartProbe is
    // false when none can start now (the store unreachable, batches or a
    // probe in flight). The outcome comes from TakeProbeOutcome, once: at
    // once for a store in process, after a later Poll for a database.
    enum class ProbeOutcome { kNone, kCommitted, kFailed };
    virtual bool StartProbe() { return false; }
    virtual ProbeOutcome TakeProbeOutcome() { return ProbeOutcome::kNone; }

    // The registry's total as the backend knows it: -1 when the batches
    // the loop sees tell it (the backend is its store's only writer), else
    // the total last read from the store plus the backend's own changes
    // since.
    virtual std::int64_t RegistryTotal() const { return -1; }

    // Lists registrations as Store::List does, on the loop's thread between
    // its passes; false when the backend cannot list them or the storage
    // failed.
    virtual bool List(std::string_view /*after*/, std::size_t /*limit*/,
                      std::vector<Registration>& /*out*/) {
        return false;
    }

    // Listing for a backend whose store answers later (a database server):
    // List is not used. AskList asks for what List would give and returns a
    // ticket (0: the store cannot be asked now); once ListAnswered says so,
    // TakeList gives the answer (false: the store failed) and forgets the
    // ticket. DropList forgets a ticket whose answer is no longer wanted.
    // Answers come in through Poll.
    virtual bool ListsLater() const { return false; }
    virtual std::uint64_t AskList(std::string_view /*after*/, std::size_t /*limit*/) { return 0; }
    virtual bool ListAnswered(std::uint64_t /*ticket*/) const { return true; }
    virtual bool TakeList(std::uint64_t /*ticket*/, std::vector<Registration>& /*out*/) {
        return false;
    }
    virtual void DropList(std::uint64_t /*ticket*/) {}
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_CORE_BACKEND_H
