// What a TCP peer has taken of what was sent to it.
#ifndef MCUKEEPER_SERVER_TCP_PROGRESS_H
#define MCUKEEPER_SERVER_TCP_PROGRESS_H

#include <cstdint>

namespace mcukeeper {

// Bytes the peer of `fd` has acknowledged so far: what its side took into
// its receive buffer, which fills only as fast as the client reads. -1 when
// the kernel does not say.
std::int64_t BytesTaken(int fd);

}  // namespace mcukeeper

#endif  // MCUKEEPER_SERVER_TCP_PROGRESS_H
