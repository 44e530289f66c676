// POSIX implementation of the platform contract over BSD sockets.
//
// Winsock behaviour that callers rely on and that POSIX does not give by
// itself is emulated here:
// - a socket layer that is started and released by count;
// - a failed non-blocking connect reports failure (POSIX marks the socket
//   writable whether the connect succeeded or failed, so the pending error
//   is read after the wait);
// - sending to a closed or reset peer returns an error instead of raising
//   SIGPIPE (MSG_NOSIGNAL), leaving the host's signal handling alone;
// - a signal arriving during a call does not end it early (EINTR is retried);
// - waits use poll, which works for descriptors past FD_SETSIZE.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/platform.h"

namespace quorvane {
namespace platform {
namespace {

// A reset can only end a connection that was made: a refused connect reports
// ECONNREFUSED. When the peer accepts and resets before connect returns or
// before the wait looks, Linux reports the reset as the connect's outcome;
// the connect is counted as made instead, so the exchange fails at its send
// (the socket is closed: EPIPE, no signal) whatever the timing, and with or
// without a time limit.
bool MadeThenReset(int error) { return error == ECONNRESET; }

pthread_key_t g_threadFlagKey;
std::atomic<bool> g_threadFlagCreated{false};

int FdOf(Socket s) { return static_cast<int>(s); }

std::int64_t MonotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Polls one descriptor for `events` for up to `seconds` (negative: without
// limit), retrying after signals with the time that is left. Returns the
// revents (non-zero) when ready, 0 on time-out, -1 on error.
int PollFor(Socket s, short events, std::int32_t seconds) {
    if (seconds < 0) {
        pollfd p{FdOf(s), events, 0};
        for (;;) {
            if (poll(&p, 1, -1) > 0) return p.revents;
            if (errno != EINTR) return -1;
        }
    }
    const std::int64_t deadline =
        MonotonicMilliseconds() + static_cast<std::int64_t>(seconds) * 1000;
    for (;;) {
        std::int64_t left = deadline - MonotonicMilliseconds();
        if (left < 0) left = 0;
        pollfd p{FdOf(s), events, 0};
        const int r = poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (r > 0) return p.revents;
        if (r == 0) {
            if (left > INT_MAX) continue;  // a limit of more than ~24 days: keep waiting
            return 0;
        }
        if (errno != EINTR) return -1;
    }
}

}  // namespace

bool CreateThreadFlag() {
    if (g_threadFlagCreated.load()) return true;
    if (pthread_key_create(&g_threadFlagKey, nullptr) != 0) return false;
    g_threadFlagCreated.store(true);
    return true;
}

void DestroyThreadFlag() {
    if (g_threadFlagCreated.exchange(false)) pthread_key_delete(g_threadFlagKey);
}

bool ThreadFlag() {
    return g_threadFlagCreated.load() && pthread_getspecific(g_threadFlagKey) != nullptr;
}

void SetThreadFlag(bool value) {
    // Any non-null pointer marks the flag; nothing is allocated.
    static char marker;
    if (g_threadFlagCreated.load()) pthread_setspecific(g_threadFlagKey, value ? &marker : nullptr);
}

std::uint32_t ParseDottedAddress(const char* text) { return inet_addr(text); }

std::uint32_t LookUpHostName(const char* name) {
    // getaddrinfo is thread-safe, unlike gethostbyname on glibc. IPv4 only,
    // first address only.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return kNoAddress;
    std::uint32_t address = kNoAddress;
    if (found->ai_family == AF_INET && found->ai_addr != nullptr) {
        sockaddr_in in{};
        std::memcpy(&in, found->ai_addr, sizeof in);
        address = in.sin_addr.s_addr;
    }
    freeaddrinfo(found);
    return address;
}

Socket CreateStreamSocket(bool nonBlocking) {
    // Close-on-exec, so a host that starts programs does not leak the socket;
    // non-blocking from the start, which saves a call against switching later.
    const int fd =
        socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return kNoSocket;
    if (fd > 2) return fd;
    // A host that closed its standard input, output or error (a daemon) must
    // not get the socket there: the library's own log line, or the host's,
    // would go into the keeper connection. Only then does this cost a call.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    close(fd);
    if (moved < 0) {
        errno = error;
        return kNoSocket;
    }
    return moved;
}

void SetAbortiveClose(Socket s) {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    setsockopt(FdOf(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

int WaitConnected(Socket s, std::int32_t seconds) {
    const int r = PollFor(s, POLLOUT, seconds);
    if (r <= 0) return r;
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(FdOf(s), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return -1;
    if (error != 0 && !MadeThenReset(error)) {
        errno = error;
        return -1;
    }
    return 1;
}

int Connect(Socket s, std::uint32_t address, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = port;
    to.sin_addr.s_addr = address;
    if (connect(FdOf(s), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return 0;
    if (MadeThenReset(errno)) return 0;
    if (errno == EINPROGRESS) return kConnectInProgress;
    // An interrupted connect goes on in the background. A blocking connect is
    // finished here, as it would be on Windows; a non-blocking one is left to
    // WaitConnected.
    if (errno == EINTR) {
        const int flags = fcntl(FdOf(s), F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK) == 0) return WaitConnected(s, -1) == 1 ? 0 : -1;
        return kConnectInProgress;
    }
    // Any other error, whatever the mode, is a connect that failed at once
    // (unreachable, no local port left, refused by a filter): there is
    // nothing to wait for.
    return -1;
}

bool CanSendWhileConnecting() { return true; }

bool IsConnectFailure(int error) { return !MadeThenReset(error) && error != EPIPE; }

int WaitSocket(Socket s, std::int32_t seconds, bool forReading) {
    const int r = PollFor(s, forReading ? POLLIN : POLLOUT, seconds);
    if (r <= 0) return r;
    // Like select, report an error or hang-up condition as "ready": the send
    // or receive that follows returns the error or the end of the stream.
    return 1;
}

bool LocalEndpoint(Socket s, Endpoint* out) {
    sockaddr_in in{};
    socklen_t len = sizeof in;
    if (getsockname(FdOf(s), reinterpret_cast<sockaddr*>(&in), &len) != 0) return false;
    *out = Endpoint{in.sin_addr.s_addr, in.sin_port};
    return true;
}

bool PeerEndpoint(Socket s, Endpoint* out) {
    sockaddr_in in{};
    socklen_t len = sizeof in;
    if (getpeername(FdOf(s), reinterpret_cast<sockaddr*>(&in), &len) != 0) return false;
    *out = Endpoint{in.sin_addr.s_addr, in.sin_port};
    return true;
}

int Send(Socket s, const void* data, int count) {
    for (;;) {
        const ssize_t n = send(FdOf(s), data, static_cast<size_t>(count), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
        if (errno != EINTR) return -1;
    }
}

int Recv(Socket s, void* buffer, int count) {
    for (;;) {
        const ssize_t n = recv(FdOf(s), buffer, static_cast<size_t>(count), 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
        if (errno != EINTR) return -1;
    }
}

void CloseSocket(Socket s) { close(FdOf(s)); }

int LastSocketError() { return errno; }

void SetLastSocketError(int error) { errno = error; }

int ConnectionRefusedError() { return ECONNREFUSED; }

}  // namespace platform
}  // namespace quorvane
