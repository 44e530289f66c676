// The process-wide keeper settings.
#ifndef QUORVANE_SHELL_SETTINGS_H
#define QUORVANE_SHELL_SETTINGS_H

#include <atomic>
#include <cstdint>

#include "quorvane.h"

namespace quorvane {

// Where the keeper is. One static instance, all zero at load; written only by
// SetMCUKeeper, apart from the time limit, which a time-out in any exchange
// sets to -1 while other threads may be reading it.
struct KeeperSettings {
    char host[QUORVANE_MAX_HOST_LENGTH + 1];  // zero-terminated
    std::uint16_t port;                       // host byte order
    std::atomic<std::int32_t> timeLimit;      // seconds; 0 or less: no limit
};

static_assert(std::atomic<std::int32_t>::is_always_lock_free,
              "the time limit must be a lock-free 32-bit atomic");

extern KeeperSettings g_keeperSettings;

}  // namespace quorvane

#endif
