// The test seam of the POSIX socket-layer stand-in, present only in the test
// build of the library's objects (QUORVANE_TESTING); the shipped library has
// neither the count nor the switch.
#ifndef QUORVANE_PLATFORM_POSIX_SOCKET_LAYER_TESTING_H
#define QUORVANE_PLATFORM_POSIX_SOCKET_LAYER_TESTING_H

namespace quorvane {
namespace platform {
namespace testing {

// Starts made and not yet released.
int SocketLayerStarts();

// While set, every StartSocketLayer fails.
void FailSocketLayerStarts(bool fail);

}  // namespace testing
}  // namespace platform
}  // namespace quorvane

#endif
