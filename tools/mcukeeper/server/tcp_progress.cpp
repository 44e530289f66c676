// Kept apart from the rest of the HTTP side: the kernel's own tcp_info
// (with the bytes acknowledged) cannot be included beside <netinet/tcp.h>.
#include "server/tcp_progress.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace mcukeeper {

std::int64_t BytesTaken(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
    // An older kernel fills less of the structure than we know of.
    if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return -1;
    return static_cast<std::int64_t>(info.tcpi_bytes_acked);
}

}  // namespace mcukeeper
