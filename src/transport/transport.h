// Socket transport: name resolution, connecting with an optional time limit,
// sending and receiving whole buffers. Writes no log lines and never changes
// the time limit: it reports how each step ended, and the caller decides.
#ifndef QUORVANE_TRANSPORT_TRANSPORT_H
#define QUORVANE_TRANSPORT_TRANSPORT_H

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace quorvane {

// How a transport step ended.
enum class IoStatus {
    kOk,        // done: connected, or every byte sent or received
    kClosed,    // the peer closed the connection first (orderly)
    kTimedOut,  // a wait ran out of time
    kFailed,    // any other failure
};

// The time-limit setting in seconds, read at every wait so that a change
// made meanwhile (another thread's time-out) counts from the next wait on;
// each wait gets the whole limit again. A value of 0 or less read at a wait
// means that wait has no limit. nullptr: the step runs without a limit
// (blocking connect, no wait before a receive).
using TimeLimitSetting = const std::atomic<std::int32_t>*;

// Resolves a dotted IPv4 address, or else a host name to its first IPv4
// address. Returns platform::kNoAddress on failure. A text made only of
// digits and dots is never looked up as a name.
std::uint32_t ResolveHost(const char* host);

// True when the socket, connected to `target`, is connected to itself: a
// connect to an unused local port can reach the connecting socket, which
// then reads its own request back as the reply. Costs one or two calls, so
// it is asked only when a reply looks like a request.
bool IsConnectedToItself(platform::Socket s, platform::Endpoint target);

// A connection as OpenConnection leaves it.
struct Connection {
    platform::Socket socket = platform::kNoSocket;
    platform::Endpoint peer{};  // where it was asked to connect
    // The connect is still in progress (with a limit, on POSIX): the first
    // SendAll finishes it. While set, a failure means no connection was made.
    bool connecting = false;
};

// Opens a TCP connection with abortive close set. Without a limit the
// connect is blocking and done on return. With one the socket is made
// non-blocking and stays so (SendAll and RecvAll handle both modes); where
// the platform allows sending while connecting, the connect may be left in
// progress for the first send to finish, since a wait for it would mostly
// find it done already. On any status but kOk nothing is left open, and the
// last socket error is the one that stood before the clean-up.
IoStatus OpenConnection(const char* host, std::uint16_t port, TimeLimitSetting limit,
                        Connection* out);

// Sends `count` bytes. kClosed when the platform sends 0 bytes part-way. On
// a connection still connecting, the send is tried at once; only when it
// would block does it wait (up to the limit) for the connect to finish. A
// failure or time-out that leaves c->connecting set means the connect
// itself failed or timed out; a reset after the connection was made clears
// it and is a send failure.
IoStatus SendAll(Connection* c, const void* data, std::uint32_t count, TimeLimitSetting limit);

// Receives exactly `count` bytes (none for 0 or less). kClosed when the peer
// closed the connection first; *received (when given) tells how many bytes
// arrived in any case.
IoStatus RecvAll(platform::Socket s, void* buffer, std::int32_t count, TimeLimitSetting limit,
                 std::int32_t* received = nullptr);

}  // namespace quorvane

#endif
