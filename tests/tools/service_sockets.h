// The service manager's side of socket activation, for the keeper's tests
// and benchmarks: listening sockets held across the keeper's restarts and
// passed to each keeper as descriptors 3, 4, ... (LISTEN_FDS, LISTEN_PID,
// LISTEN_FDNAMES).
#ifndef TESTS_TOOLS_SERVICE_SOCKETS_H
#define TESTS_TOOLS_SERVICE_SOCKETS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testutil {

// A listening TCP socket on 127.0.0.1 at a free port, at a descriptor
// number far from the ones a child is given, without close-on-exec; -1
// when it cannot be made.
int ListeningSocket(std::uint16_t& port);

// Starts `argv` (argv[0] a path) directly, as a service manager starts a
// socket-activated service: `fds` become its descriptors 3, 4, ... with
// LISTEN_FDS, LISTEN_PID (its own pid) and LISTEN_FDNAMES=`names` ("a:b")
// in its environment; its standard output and error go to `stdout_fd` and
// `stderr_fd` (-1: /dev/null). No shell in between, so that the time to
// its first answer is the program's own. Its pid, or -1.
pid_t SpawnWithSockets(const std::vector<std::string>& argv, const std::vector<int>& fds,
                       const std::string& names, int stdout_fd = -1, int stderr_fd = -1);

}  // namespace testutil

#endif  // TESTS_TOOLS_SERVICE_SOCKETS_H
