/*
 * Wraps Winsock and POSIX sockets behind integer Handles for loopback tests: binding, connecting,
 * polling, sending, and closing either orderly or with a reset. It also provides fixtures whose
 * port refuses connections or leaves them unaccepted. Platform differences sit in the anonymous
 * namespace and the #ifdef blocks.
 */
#include "test_socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

namespace testnet {
namespace {

#ifdef _WIN32
using Native = SOCKET;
void CloseNative(Native s) { closesocket(s); }
int PollNative(pollfd* p, int ms) { return WSAPoll(reinterpret_cast<WSAPOLLFD*>(p), 1, ms); }
constexpr int kSendFlags = 0;
#else
using Native = int;
void CloseNative(Native s) { close(s); }
int PollNative(pollfd* p, int ms) { return poll(p, 1, ms); }
// MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE, which
// would otherwise end the test process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

Native N(Handle h) { return static_cast<Native>(h); }

}  // namespace

sockaddr_in LoopbackAddress(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void Startup() {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
}

Handle BindLoopback(int backlog, std::uint16_t* port) {
    const Native s = socket(AF_INET, SOCK_STREAM, 0);
    if (static_cast<Handle>(s) == kNone) return kNone;
    sockaddr_in a = LoopbackAddress(0);
    // A negative backlog skips listen, which leaves the port bound but not listening, so connects
    // to it are refused while the port stays taken; RefusingPort relies on this.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (backlog >= 0 && listen(s, backlog) != 0)) {
        CloseNative(s);
        return kNone;
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return static_cast<Handle>(s);
}

Handle ConnectLoopback(std::uint16_t port) {
    const Native s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = LoopbackAddress(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        CloseNative(s);
        return kNone;
    }
    return static_cast<Handle>(s);
}

// Binds to a system-chosen port, then connects to that same port at `destination`, which is given
// in network byte order.
Handle ConnectedToItself(std::uint32_t destination, std::uint16_t* port) {
    const Native s = socket(AF_INET, SOCK_STREAM, 0);
    if (static_cast<Handle>(s) == kNone) return kNone;
    sockaddr_in a = LoopbackAddress(0);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        CloseNative(s);
        return kNone;
    }
    a.sin_addr.s_addr = destination;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        CloseNative(s);
        return kNone;
    }
    *port = ntohs(a.sin_port);
    return static_cast<Handle>(s);
}

Handle Unconnected() { return static_cast<Handle>(socket(AF_INET, SOCK_STREAM, 0)); }

bool WaitReadable(Handle h, int ms) {
    pollfd p{};
    p.fd = N(h);
    p.events = POLLIN;
    // Any positive poll count counts as readable, and that includes error and hang-up events, so a
    // peer's close or reset also ends the wait. A timeout (0) or an error (-1) gives false.
    return PollNative(&p, ms) > 0;
}

void SetNonBlocking(Handle h, bool on) {
#ifdef _WIN32
    u_long mode = on ? 1 : 0;
    ioctlsocket(N(h), FIONBIO, &mode);
#else
    const int flags = fcntl(N(h), F_GETFL);
    fcntl(N(h), F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
#endif
}

Handle Accept(Handle listener) {
    const Native s = accept(N(listener), nullptr, nullptr);
    return static_cast<Handle>(s);
}

int SendSome(Handle h, const void* data, int count) {
    return static_cast<int>(send(N(h), static_cast<const char*>(data), count, kSendFlags));
}

int RecvSome(Handle h, void* data, int count) {
    return static_cast<int>(recv(N(h), static_cast<char*>(data), count, 0));
}

bool SendAllBytes(Handle h, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const int n = SendSome(h, bytes.data() + done, static_cast<int>(bytes.size() - done));
        // A zero or negative result stops the loop, so a partly sent string is reported as false.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Shutting the send side before closing makes the peer read end of stream rather than a reset.
void CloseOrderly(Handle h) {
#ifdef _WIN32
    shutdown(N(h), SD_SEND);
#else
    shutdown(N(h), SHUT_WR);
#endif
    CloseNative(N(h));
}

// A linger of zero seconds makes close discard unsent data and send a reset instead of a FIN.
void CloseWithReset(Handle h) {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    setsockopt(N(h), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    CloseNative(N(h));
}

void Close(Handle h) { CloseNative(N(h)); }

// Returns false only on Windows when ntdll.dll exports wine_get_version; on POSIX it is always
// true.
bool ResetReachesPeer() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr;
#else
    return true;
#endif
}

int FillAcceptQueue(std::uint16_t port, Handle* made, int room) {
    // The queue of a backlog-0 listener takes one or two connections,
    // depending on the system; connect until one does not complete at once.
    int count = 0;
    while (count < room) {
        const Native s = socket(AF_INET, SOCK_STREAM, 0);
#ifdef _WIN32
        u_long on = 1;
        ioctlsocket(s, FIONBIO, &on);
#else
        fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
#endif
        sockaddr_in a = LoopbackAddress(port);
        // The nonblocking connect returns at once. Polling up to 200 ms for writability then tells
        // whether the handshake completed, that is, whether the queue still had room.
        connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        pollfd p{};
        p.fd = s;
        p.events = POLLOUT;
        const bool completed = PollNative(&p, 200) > 0;
        // The socket that did not complete is kept as well, so where the queue takes one
        // connection the loop makes two sockets and returns 2, and the caller closes both.
        made[count++] = static_cast<Handle>(s);
        if (!completed) break;
    }
    return count;
}

RefusingPort::RefusingPort() {
    Startup();
    bound_ = BindLoopback(-1, &port_);
}

RefusingPort::~RefusingPort() {
    if (bound_ != kNone) Close(bound_);
}

UnansweredListener::UnansweredListener() {
    Startup();
    // With backlog 0 and the queue filled but never accepted, a further connect to port_ does not
    // complete at once.
    listener_ = BindLoopback(0, &port_);
    queuedCount_ = FillAcceptQueue(port_, queued_, kRoom);
}

UnansweredListener::~UnansweredListener() {
    for (int i = 0; i < queuedCount_; ++i) Close(queued_[i]);
    if (listener_ != kNone) Close(listener_);
}

}  // namespace testnet
