// Online copies of a store, made by the keeper itself on its loop's thread a
// few pages at a time (the SQLite file store makes them; the HTTP side's
// /backup serves them). Between two steps the store is the loop's as usual:
// batches commit, look-ups are answered, and a change made meanwhile goes
// into the copy too, so a finished copy holds the store as it was when its
// last step ran.
#ifndef MCUKEEPER_CORE_STORE_COPY_H
#define MCUKEEPER_CORE_STORE_COPY_H

#include <cstdint>
#include <memory>
#include <string>

namespace mcukeeper {

// One copy in the making.
class StoreCopy {
  public:
    enum class Progress {
        kCopying,  // call Step again on a later pass
        kDone,     // TakeFile gives the copy
        kNoRoom,   // the disk has no room for it (failure() says more)
        kFailed,   // failure() says why
    };
    virtual ~StoreCopy() = default;
    // Copies for about `budget_ns` at most (one step of a few pages; the
    // step's size follows the time the previous ones took).
    virtual Progress Step(std::int64_t budget_ns) = 0;
    // Once Step said kDone: the copy, an unlinked file read from its start,
    // and its size in bytes. The caller owns the descriptor from then on.
    virtual int TakeFile(std::uint64_t& size) = 0;
    virtual std::string failure() const = 0;
};

// What can make copies of its store.
class StoreCopier {
  public:
    virtual ~StoreCopier() = default;
    // Starts a copy, or returns null with `why` (and `no_room` when the disk
    // has no room for it).
    virtual std::unique_ptr<StoreCopy> StartCopy(bool& no_room, std::string& why) = 0;
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_CORE_STORE_COPY_H
