// The platform contract: everything the library needs from the operating
// system, in one place. Windows implements it over Winsock 2
// (platform/windows), POSIX systems over BSD sockets (platform/posix). The
// POSIX side keeps the guarantees that the Windows socket layer gives, so
// the code above this header behaves the same on both.
#ifndef QUORVANE_PLATFORM_H
#define QUORVANE_PLATFORM_H

#include <cstdint>

namespace quorvane {
namespace platform {

// A socket handle wide enough for both a Winsock SOCKET and a POSIX
// descriptor. kNoSocket means none.
using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

// IPv4 address in network byte order; kNoAddress (all ones) means failure.
constexpr std::uint32_t kNoAddress = 0xFFFFFFFFu;

// Reasons the module entry callback is called with.
enum ModuleEvent : std::uint32_t {
    kProcessDetach = 0,
    kProcessAttach = 1,
    kThreadAttach = 2,
    kThreadDetach = 3,
};

// Starts the socket layer once more (Winsock 2.2 on Windows). Returns 0 on
// success, any other value on failure. Every successful start must be matched
// by one StopSocketLayer.
int StartSocketLayer();

// Releases one start of the socket layer.
void StopSocketLayer();

// A per-thread flag, used to remember which threads started the socket layer.
// CreateThreadFlag returns false when no slot is available; the flag then
// reads false in every thread.
bool CreateThreadFlag();
void DestroyThreadFlag();
bool ThreadFlag();
void SetThreadFlag(bool value);

// Parses a dotted IPv4 address (the classic inet_addr forms). Returns
// kNoAddress when the text is not one.
std::uint32_t ParseDottedAddress(const char* text);

// Looks a host name up and returns its first IPv4 address, or kNoAddress.
// Safe to call from several threads at once.
std::uint32_t LookUpHostName(const char* name);

// Creates an IPv4 TCP socket, non-blocking when asked, or returns
// kNoSocket. On POSIX the descriptor is never 0, 1 or 2, so a host that
// closed its standard streams cannot have them reopened as a keeper
// connection.
Socket CreateStreamSocket(bool nonBlocking);

// Makes a later close discard unsent data and reset the connection at once
// (linger on, 0 seconds). Errors are ignored.
void SetAbortiveClose(Socket s);

// Returned by Connect on a non-blocking socket whose connect goes on.
constexpr int kConnectInProgress = 1;

// Connects to an IPv4 address and port (both network byte order). Returns 0
// when connected, kConnectInProgress when a non-blocking connect goes on (to
// be finished with WaitConnected), -1 when the connect failed, at once. A
// blocking connect that a signal interrupts is still carried to its end.
int Connect(Socket s, std::uint32_t address, std::uint16_t port);

// Waits for a non-blocking connect to finish, up to `seconds` (a negative
// count waits without limit). Returns 1 when the connection is established,
// 0 when the time ran out, -1 when the connect failed (the last socket error
// then tells why).
int WaitConnected(Socket s, std::int32_t seconds);

// Whether a send may be tried on a socket whose non-blocking connect is still
// in progress (POSIX: it succeeds once the connect is made, reports "would
// block" before, and the connect's error when it failed). Where it may not
// (Winsock: the send fails with "not connected"), the connect must be waited
// for first.
bool CanSendWhileConnecting();

// For an error from a send on a socket whose connect was in progress: true
// when it means the connect failed (refused, unreachable, timed out), false
// when the connection was made and then reset by the peer.
bool IsConnectFailure(int error);

// Waits for the socket to become readable (forReading) or writable, up to
// `seconds` (a negative count waits without limit). Returns 1 when ready, 0
// when the time ran out, -1 on error.
int WaitSocket(Socket s, std::int32_t seconds, bool forReading);

// An IPv4 address and port, both in network byte order.
struct Endpoint {
    std::uint32_t address;
    std::uint16_t port;
};

// The socket's own address, and the address of the peer it is connected to.
// Return false on error (for the peer: also when not connected).
bool LocalEndpoint(Socket s, Endpoint* out);
bool PeerEndpoint(Socket s, Endpoint* out);

// Returned by Send and Recv on a non-blocking socket that is not ready.
constexpr int kWouldBlock = -2;

// Sends up to `count` bytes. Never raises a signal for a closed peer.
// Returns the number sent, 0, kWouldBlock, or -1 on error.
int Send(Socket s, const void* data, int count);

// Receives up to `count` bytes. Returns the number received, 0 when the peer
// closed the connection, kWouldBlock, or -1 on error.
int Recv(Socket s, void* buffer, int count);

// Closes the socket; errors are ignored.
void CloseSocket(Socket s);

// The calling thread's last socket error, and a way to set it again after
// clean-up calls have overwritten it.
int LastSocketError();
void SetLastSocketError(int error);

// Error code for "connection refused", used when a connect reaches the
// connecting socket itself.
int ConnectionRefusedError();

}  // namespace platform
}  // namespace quorvane

#endif  // QUORVANE_PLATFORM_H
