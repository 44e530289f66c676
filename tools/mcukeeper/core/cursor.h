// The round-robin position of look-ups: the id handed out last. A look-up
// hands out the smallest matching id after it, wrapping around to the first
// match. Inside a batch the position moves as look-ups are answered (a later
// look-up of the same batch starts from there); the batch's commit keeps the
// move, a failed batch takes it back, so the position is always one that
// committed answers left.
#ifndef MCUKEEPER_CORE_CURSOR_H
#define MCUKEEPER_CORE_CURSOR_H

#include "core/ids.h"

namespace mcukeeper {

class RoundRobinCursor {
  public:
    // The id handed out last, zero-terminated ("" before the first).
    const char* position() const { return current_; }

    // A look-up handed out `id` (kIdSize bytes, zero-padded).
    void HandOut(const char (&id)[kIdSize]);

    // The batch whose look-ups moved the position committed, or failed.
    void Commit();
    void Rollback();

  private:
    char current_[kIdSize] = {};
    char committed_[kIdSize] = {};
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_CORE_CURSOR_H
