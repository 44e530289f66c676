/*
 * Moves ids between the current position and the last committed one: Commit saves it, Rollback
 * restores it.
 */
#include "core/cursor.h"

#include <cstring>

namespace mcukeeper {

void RoundRobinCursor::HandOut(const char (&id)[kIdSize]) {
    std::memcpy(current_, id, kIdSize);
    current_[kIdSize - 1] = '\0';
}

void RoundRobinCursor::Commit() { std::memcpy(committed_, current_, kIdSize); }

void RoundRobinCursor::Rollback() { std::memcpy(current_, committed_, kIdSize); }

}  // namespace mcukeeper
