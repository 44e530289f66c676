// Where the keeper keeps its registrations, when it keeps them in process:
// the synchronous-store backend talks to this interface only; the keeper
// uses the SQLite store, tests and fuzzers the in-memory one or a fake.
#ifndef MCUKEEPER_CORE_STORE_H
#define MCUKEEPER_CORE_STORE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.h"

namespace mcukeeper {

enum class StoreResult {
    kOk,
    kExists,    // Add: id already registered
    kMissing,   // Remove: id not registered
    kNotFound,  // FindNext: no matching id
    kFull,      // Add: the store holds as many ids as it may
    kError,     // the storage failed
};

// One registered id and when it was registered (Unix time, seconds).
struct Registration {
    std::string id;
    std::int64_t registered_at = 0;
};

class Store {
  public:
    virtual ~Store() = default;

    // Adds an id (1..kMaxIdLength characters). kOk only once the id is
    // kept as durably as the store can keep it.
    virtual StoreResult Add(std::string_view id) = 0;

    virtual StoreResult Remove(std::string_view id) = 0;

    // Finds the smallest id, in byte order, that starts with `prefix` and is
    // greater than `after` ("" = no lower limit). On kOk, `out` holds it,
    // zero-terminated and zero-padded to kIdSize bytes.
    virtual StoreResult FindNext(std::string_view prefix, std::string_view after,
                                 char (&out)[kIdSize]) = 0;

    // Group commit: the changes made between Begin and Commit are kept
    // together or not at all. Commit returns true once they are as durable
    // as the store can make them; on false, and after Rollback, the store
    // is as it was at Begin. A store without transactions keeps every
    // change at once and never fails a commit.
    virtual bool Begin() { return true; }
    virtual bool Commit() { return true; }
    virtual void Rollback() {}

    // The probe of readiness: a write that goes the way an Add goes and
    // leaves the store as it was (an entry added and removed again in one
    // transaction, committed). True when it committed. Called between
    // batches, never inside one.
    virtual bool Probe() { return Begin() && Commit(); }

    // Why the last call that failed did, in the store's own words, for the
    // log ("" when the store gives no reason).
    virtual std::string LastFailure() const { return ""; }
    // Registrations kept at most, from now on (a reload); those kept
    // already beyond it stay.
    virtual void SetCapacity(std::size_t capacity) = 0;

    // Lists up to `limit` registrations whose ids sort after `after` ("" =
    // from the first), in byte order, into `out` (replaced). Called between
    // batches, never inside one. False when the storage failed, or cannot
    // list at all.
    virtual bool List(std::string_view /*after*/, std::size_t /*limit*/,
                      std::vector<Registration>& /*out*/) {
        return false;
    }
};

// A store in process memory, for tests and fuzzing.
class MemoryStore : public Store {
  public:
    explicit MemoryStore(std::size_t capacity = static_cast<std::size_t>(-1))
        : capacity_(capacity) {}

    StoreResult Add(std::string_view id) override;
    StoreResult Remove(std::string_view id) override;
    StoreResult FindNext(std::string_view prefix, std::string_view after,
                         char (&out)[kIdSize]) override;
    bool List(std::string_view after, std::size_t limit, std::vector<Registration>& out) override;

    std::size_t size() const { return ids_.size(); }

    void SetCapacity(std::size_t capacity) override { capacity_ = capacity; }

  private:
    std::map<std::string, std::int64_t, std::less<>> ids_;  // id -> registered at
    std::size_t capacity_;
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_CORE_STORE_H
