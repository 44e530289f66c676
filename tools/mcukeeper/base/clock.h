// The keeper's one clock for deadlines and waits.
#ifndef MCUKEEPER_BASE_CLOCK_H
#define MCUKEEPER_BASE_CLOCK_H

#include <time.h>

#include <cstdint>

namespace mcukeeper {

// Milliseconds on the monotonic clock.
inline std::int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace mcukeeper

#endif  // MCUKEEPER_BASE_CLOCK_H
