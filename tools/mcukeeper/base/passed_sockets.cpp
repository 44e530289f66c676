/*
 * Takes the listening sockets a service manager passed at start. TakePassedSockets reads
 * LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES and removes them from the environment. It then checks
 * each descriptor from 3 on with NotAListener and files it in the protocol or http slot of
 * PassedSockets, stopping with a message at the first one it cannot take. ListeningAddress reads
 * back the IPv4 address and port a descriptor is bound to.
 */
#include "base/passed_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace mcukeeper {

namespace {

constexpr int kFirstPassedFd = 3;  // after standard input, output and error
// Caps the count accepted and the size of the names vector; LISTEN_FDS above 16 fails the whole
// take.
constexpr long kMostPassed = 16;

// The names of LISTEN_FDNAMES, one per socket ("" where none is given).
std::vector<std::string> PassedNames(long count) {
    std::vector<std::string> names(static_cast<std::size_t>(count));
    const char* text = std::getenv("LISTEN_FDNAMES");
    if (text == nullptr) return names;
    std::size_t i = 0;
    // Splits on ':'. With "protocol:http" and a count of 3, the names are "protocol", "http" and
    // ""; names beyond the count are ignored.
    for (const char* at = text; i < names.size(); ++i) {
        const char* colon = std::strchr(at, ':');
        names[i] = colon != nullptr ? std::string(at, colon) : std::string(at);
        if (colon == nullptr) break;
        at = colon + 1;
    }
    return names;
}

// Why `fd` cannot serve as a listener, or "" when it can.
std::string NotAListener(int fd) {
    // Checks in order: is it a socket, its bound family, its type, then whether listen() was
    // called on it.
    int type = 0, listening = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
        return std::string("not a socket (") + std::strerror(errno) + ")";
    }
    sockaddr_storage address{};
    length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::string("getsockname: ") + std::strerror(errno);
    }
    if (address.ss_family == AF_INET6) {
        return "an IPv6 socket: the keeper listens on IPv4 only (ListenStream=ADDR:PORT with an "
               "IPv4 address)";
    }
    if (address.ss_family != AF_INET || type != SOCK_STREAM) return "not an IPv4 TCP socket";
    length = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0) {
        return "not listening";
    }
    return "";
}

// Unsets all three variables, so a child started later sees no sockets meant for it.
void ForgetPassedSockets() {
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
}

}  // namespace

bool TakePassedSockets(PassedSockets& sockets, std::string& error) {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr) return true;
    // No end check: a non-numeric value gives 0, which counts as nothing passed.
    const long count = std::strtol(fds, nullptr, 10);
    const bool ours = std::strtol(pid, nullptr, 10) == static_cast<long>(getpid());
    // Read before the variables are removed, and clamped to 0..16 so a negative or huge count
    // still gives a valid vector size.
    const std::vector<std::string> names = PassedNames(std::max(0L, std::min(count, kMostPassed)));
    // Removed on every path past this point, even when the sockets belong to another process or
    // the take fails.
    ForgetPassedSockets();
    if (!ours || count <= 0) return true;
    if (count > kMostPassed) {
        error = "LISTEN_FDS=" + std::string(fds) + ": more sockets than the keeper takes";
        return false;
    }
    for (long i = 0; i < count; ++i) {
        const int fd = kFirstPassedFd + static_cast<int>(i);
        const std::string& name = names[static_cast<std::size_t>(i)];
        const std::string shown = "passed socket " + std::to_string(fd) + " (" +
                                  (name.empty() ? std::string("unnamed") : name) + ")";
        int* slot = nullptr;
        // An unnamed socket is the protocol's only when it is the sole one; two unnamed sockets
        // fail on the first.
        if (name == "protocol" || (name.empty() && count == 1)) slot = &sockets.protocol;
        if (name == "http") slot = &sockets.http;
        if (slot == nullptr) {
            error = shown + ": not a name the keeper takes (protocol, http)";
            return false;
        }
        // Relies on both slots starting at -1; "protocol:protocol" fails on fd 4.
        if (*slot >= 0) {
            error = shown + ": a second socket of that name";
            return false;
        }
        if (const std::string why = NotAListener(fd); !why.empty()) {
            error = shown + ": " + why;
            return false;
        }
        // Kept from any program the keeper might start; non-blocking as
        // the loop's own sockets are.
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        // Adds O_NONBLOCK to the flags already set rather than replacing them.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        *slot = fd;
    }
    return true;
}

// False for anything but an IPv4 address; the port is converted from network byte order.
bool ListeningAddress(int fd, std::string& address, std::uint16_t& port) {
    sockaddr_in where{};
    socklen_t length = sizeof where;
    char text[INET_ADDRSTRLEN] = {};
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0 ||
        where.sin_family != AF_INET ||
        inet_ntop(AF_INET, &where.sin_addr, text, sizeof text) == nullptr) {
        return false;
    }
    address = text;
    port = ntohs(where.sin_port);
    return true;
}

}  // namespace mcukeeper
