// Test hooks of the POSIX socket-layer stand-in. Not part of the library's
// exported interface: only code linked statically against the library's
// objects (the tests) can reach them.
#ifndef QUORVANE_PLATFORM_POSIX_SOCKET_LAYER_HOOKS_H
#define QUORVANE_PLATFORM_POSIX_SOCKET_LAYER_HOOKS_H

namespace platform {
namespace posix {

// Starts made and not yet released.
int SocketLayerStarts();

// While set, every StartSocketLayer fails.
void FailSocketLayerStarts(bool fail);

}  // namespace posix
}  // namespace platform

#endif
