// The keeper's one clock for deadlines, waits and timings.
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

// Microseconds on the same clock, for timing short things (a commit).
inline std::int64_t NowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace mcukeeper

#endif  // MCUKEEPER_BASE_CLOCK_H
