// Minimal loopback sockets for test fixtures, the same on POSIX and Windows.
// The library's own platform layer offers only what the library needs; the
// fixtures also listen and accept, so they have this small layer of their own.
#ifndef QUORVANE_TESTS_TEST_SOCKET_H
#define QUORVANE_TESTS_TEST_SOCKET_H

#include <cstdint>
#include <string>

struct sockaddr_in;

namespace testnet {

using Handle = std::intptr_t;
constexpr Handle kNone = -1;

// Starts the socket layer for the test process (Winsock needs it).
void Startup();

// The address 127.0.0.1:port; port 0 binds to a free port.
sockaddr_in LoopbackAddress(std::uint16_t port);

// A TCP socket bound to 127.0.0.1 on a free port. With backlog >= 0 it
// listens; with backlog < 0 it is only bound, so connects to it are refused.
Handle BindLoopback(int backlog, std::uint16_t* port);

// Blocking connect to 127.0.0.1:port. Returns kNone on failure.
Handle ConnectLoopback(std::uint16_t port);

// A socket bound to 127.0.0.1 and connected to its own port at `destination`
// (IPv4, network byte order): a self-connection made on purpose. Sets *port
// (host byte order). Returns kNone when the system refuses it.
Handle ConnectedToItself(std::uint32_t destination, std::uint16_t* port);

// A TCP socket, neither bound nor connected.
Handle Unconnected();

// Waits up to `ms` milliseconds for readability (incoming connection or
// data). Returns true when readable.
bool WaitReadable(Handle h, int ms);

Handle Accept(Handle listener);
void SetNonBlocking(Handle h, bool on);
int SendSome(Handle h, const void* data, int count);  // bytes sent or -1
int RecvSome(Handle h, void* data, int count);        // bytes, 0 at end, -1
bool SendAllBytes(Handle h, const std::string& bytes);
void CloseOrderly(Handle h);
void CloseWithReset(Handle h);  // linger 0: the peer sees a reset

// Whether CloseWithReset really resets the connection here. Wine: a close
// with linger 0 reaches the peer as an orderly close (FIN), not a reset.
bool ResetReachesPeer();
void Close(Handle h);

// Fills the accept queue of a listener made with backlog 0 and never
// accepted, so that any further connect never completes. Returns the
// connections made; close them with Close.
int FillAcceptQueue(std::uint16_t port, Handle* made, int room);

// A port on 127.0.0.1 that is bound but not listening: connects to it are
// refused. Closed when this goes.
class RefusingPort {
  public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    Handle bound_ = kNone;
    std::uint16_t port_ = 0;
};

// A listener on 127.0.0.1 with a full accept queue (FillAcceptQueue) that
// never accepts: a connect to it never completes. The queued connections and
// the listener are closed when this goes.
class UnansweredListener {
  public:
    UnansweredListener();
    ~UnansweredListener();
    UnansweredListener(const UnansweredListener&) = delete;
    UnansweredListener& operator=(const UnansweredListener&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    static constexpr int kRoom = 8;
    Handle listener_ = kNone;
    std::uint16_t port_ = 0;
    Handle queued_[kRoom] = {};
    int queuedCount_ = 0;
};

}  // namespace testnet

#endif
