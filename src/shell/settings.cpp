#include "shell/settings.h"

#include <cstring>

namespace quorvane {
KeeperSettings g_keeperSettings{};
}  // namespace quorvane

using quorvane::g_keeperSettings;

// A null host, or one too long for the field, is refused whole: cutting it
// would silently aim the library at a different host.
extern "C" QUORVANE_API int QUORVANE_CALL SetMCUKeeper(const char* host, unsigned short port,
                                                       int timeLimit) {
    if (host == nullptr) return -1;
    // Look no further than the field's size, never past the caller's text.
    std::size_t length = 0;
    while (length < sizeof g_keeperSettings.host && host[length] != '\0') ++length;
    if (length == sizeof g_keeperSettings.host) return -1;
    std::memcpy(g_keeperSettings.host, host, length + 1);
    g_keeperSettings.port = port;
    g_keeperSettings.timeLimit.store(timeLimit, std::memory_order_relaxed);
    return 0;
}
