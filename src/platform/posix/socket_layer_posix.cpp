// The socket layer's start and release on POSIX, where there is nothing to
// start: BSD sockets are ready in every process.
//
// Built a second time with QUORVANE_TESTING for the test build only: it then
// counts starts and can be told to fail them, so that the module entry
// callback can be checked against the count the Windows socket layer keeps.
// The shipped library never carries the counter or the switch.
#include "platform/platform.h"

#ifdef QUORVANE_TESTING
#include <atomic>
#include <cerrno>

#include "platform/posix/socket_layer_testing.h"
#endif

namespace quorvane {
namespace platform {

#ifndef QUORVANE_TESTING

int StartSocketLayer() { return 0; }

void StopSocketLayer() {}

#else

namespace {
std::atomic<int> g_starts{0};
std::atomic<bool> g_failStarts{false};
}  // namespace

int StartSocketLayer() {
    if (g_failStarts.load()) return ENETDOWN;
    g_starts.fetch_add(1);
    return 0;
}

void StopSocketLayer() { g_starts.fetch_sub(1); }

namespace testing {

int SocketLayerStarts() { return g_starts.load(); }

void FailSocketLayerStarts(bool fail) { g_failStarts.store(fail); }

}  // namespace testing

#endif

}  // namespace platform
}  // namespace quorvane
