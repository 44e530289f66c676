// Listening sockets a service manager passed at start (socket activation):
// LISTEN_FDS descriptors from 3 on, meant for this process (LISTEN_PID),
// named in LISTEN_FDNAMES ("protocol:http"). Read directly: the variables
// are a stable interface, and reading them costs nothing at start.
//
// A socket held by the service manager outlives the keeper: connects that
// arrive while one keeper stops and the next starts wait in its queue
// instead of being refused.
#ifndef MCUKEEPER_BASE_PASSED_SOCKETS_H
#define MCUKEEPER_BASE_PASSED_SOCKETS_H

#include <cstdint>
#include <string>

namespace mcukeeper {

struct PassedSockets {
    int protocol = -1;  // the keeper's protocol port
    int http = -1;      // metrics and health

    bool any() const { return protocol >= 0 || http >= 0; }
};

// Takes the sockets passed to this process, if any, and removes the
// variables from the environment (a child started later must not take
// them for its own). False with `error` when a socket is not a listening
// IPv4 TCP socket, or has a name the keeper does not take. A single socket
// without a name is the protocol's.
bool TakePassedSockets(PassedSockets& sockets, std::string& error);

// Where a socket listens: its address and port; false when it cannot say.
bool ListeningAddress(int fd, std::string& address, std::uint16_t& port);

}  // namespace mcukeeper

#endif  // MCUKEEPER_BASE_PASSED_SOCKETS_H
