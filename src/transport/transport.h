// Socket transport: name resolution, connecting with an optional time limit,
// sending and receiving whole buffers, closing. Writes no log lines.
#ifndef QUORVANE_TRANSPORT_TRANSPORT_H
#define QUORVANE_TRANSPORT_TRANSPORT_H

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

// A time limit in seconds, or nullptr for none. Every wait for readiness
// reads the current value and gets the whole limit again; when a wait runs
// out, the operation writes -1 through the reference before returning -1,
// and only then. A value of 0 or less read at a wait (another thread's
// time-out) means that wait has no limit.
using TimeLimit = std::atomic<std::int32_t>*;

// Resolves a dotted IPv4 address, or else a host name to its first IPv4
// address. Returns platform::kNoAddress on failure. A text made only of
// digits and dots is never looked up as a name.
std::uint32_t ResolveHost(const char* host);

// Opens a TCP connection with abortive close set; with a limit the socket is
// left non-blocking (SendAll and RecvAll handle both modes). Returns the
// socket, or
// platform::kNoSocket with nothing left open. Only a connect that runs out
// of time writes -1 through the limit; after a failure the last socket error
// is the one that stood before the clean-up. A connection that reaches the
// connecting socket itself counts as refused.
platform::Socket OpenConnection(const char* host, std::uint16_t port, TimeLimit limit);

// Waits up to `seconds` for readiness. Returns 1 when ready, 0 on time-out,
// -1 on error.
int WaitReady(platform::Socket s, std::int32_t seconds, bool forReading);

// Sends `count` bytes. Returns count, the number sent so far if the platform
// sends 0 bytes, or -1 on error or time-out.
std::int32_t SendAll(platform::Socket s, const void* data, std::uint32_t count, TimeLimit limit);

// Receives exactly `count` bytes. Returns count, 0 when the peer closed the
// connection (even after part of the data), or -1 on error or time-out.
std::int32_t RecvAll(platform::Socket s, void* buffer, std::int32_t count, TimeLimit limit);

// Closes the socket; with abortive close set this resets the connection.
void CloseConnection(platform::Socket s);

// Switches non-blocking mode; returns 0 on success.
int SetNonBlocking(platform::Socket s, bool on);

#endif
