// Windows implementation of the platform contract over Winsock 2.
// winsock2.h must come before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <cstring>

#include "platform/platform.h"

namespace quorvane {
namespace platform {
namespace {

DWORD g_threadFlagSlot = TLS_OUT_OF_INDEXES;

SOCKET SocketOf(Socket s) { return static_cast<SOCKET>(s); }

// The time-out argument for select: whole seconds, or null (no limit) for a
// negative count.
timeval* Seconds(std::int32_t seconds, timeval* tv) {
    if (seconds < 0) return nullptr;
    tv->tv_sec = seconds;
    tv->tv_usec = 0;
    return tv;
}

}  // namespace

int StartSocketLayer() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
}

void StopSocketLayer() { WSACleanup(); }

bool CreateThreadFlag() {
    if (g_threadFlagSlot == TLS_OUT_OF_INDEXES) g_threadFlagSlot = TlsAlloc();
    return g_threadFlagSlot != TLS_OUT_OF_INDEXES;
}

void DestroyThreadFlag() {
    if (g_threadFlagSlot != TLS_OUT_OF_INDEXES) TlsFree(g_threadFlagSlot);
    g_threadFlagSlot = TLS_OUT_OF_INDEXES;
}

bool ThreadFlag() {
    return g_threadFlagSlot != TLS_OUT_OF_INDEXES && TlsGetValue(g_threadFlagSlot) != nullptr;
}

void SetThreadFlag(bool value) {
    // Any non-null pointer marks the flag; nothing is allocated.
    static char marker;
    if (g_threadFlagSlot != TLS_OUT_OF_INDEXES)
        TlsSetValue(g_threadFlagSlot, value ? &marker : nullptr);
}

std::uint32_t ParseDottedAddress(const char* text) { return inet_addr(text); }

std::uint32_t LookUpHostName(const char* name) {
    // gethostbyname keeps its result per thread on Windows, so it is safe
    // from several threads at once.
    const hostent* found = gethostbyname(name);
    if (found == nullptr || found->h_addrtype != AF_INET || found->h_addr_list == nullptr ||
        found->h_addr_list[0] == nullptr) {
        return kNoAddress;
    }
    std::uint32_t address;
    std::memcpy(&address, found->h_addr_list[0], sizeof address);
    return address;
}

Socket CreateStreamSocket(bool nonBlocking) {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return kNoSocket;
    u_long mode = 1;
    if (nonBlocking && ioctlsocket(s, FIONBIO, &mode) != 0) {
        const int error = WSAGetLastError();
        closesocket(s);
        WSASetLastError(error);
        return kNoSocket;
    }
    return static_cast<Socket>(s);
}

void SetAbortiveClose(Socket s) {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    setsockopt(SocketOf(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

int Connect(Socket s, std::uint32_t address, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = port;
    to.sin_addr.s_addr = address;
    if (connect(SocketOf(s), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return 0;
    // Only "would block" means the connect goes on; any other error is a
    // connect that failed at once, with nothing to wait for.
    return WSAGetLastError() == WSAEWOULDBLOCK ? kConnectInProgress : -1;
}

int WaitConnected(Socket s, std::int32_t seconds) {
    // Winsock reports a finished connect in the write set and a failed one
    // only in the exception set.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(SocketOf(s), &writable);
    FD_SET(SocketOf(s), &failed);
    timeval tv;
    const int r = select(0, nullptr, &writable, &failed, Seconds(seconds, &tv));
    if (r <= 0) return r < 0 ? -1 : 0;
    return FD_ISSET(SocketOf(s), &writable) ? 1 : -1;
}

// Winsock fails a send on a socket whose connect is in progress
// (WSAENOTCONN) instead of reporting "would block", and reports a failed
// connect only to select's exception set: the connect is waited for first.
bool CanSendWhileConnecting() { return false; }

bool IsConnectFailure(int error) { return error != WSAECONNRESET && error != WSAECONNABORTED; }

int WaitSocket(Socket s, std::int32_t seconds, bool forReading) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(SocketOf(s), &set);
    timeval tv;
    timeval* limit = Seconds(seconds, &tv);
    const int r = forReading ? select(0, &set, nullptr, nullptr, limit)
                             : select(0, nullptr, &set, nullptr, limit);
    if (r < 0) return -1;
    if (r == 0) return 0;
    return FD_ISSET(SocketOf(s), &set) ? 1 : 0;
}

bool LocalEndpoint(Socket s, Endpoint* out) {
    sockaddr_in in{};
    int len = sizeof in;
    if (getsockname(SocketOf(s), reinterpret_cast<sockaddr*>(&in), &len) != 0) return false;
    *out = Endpoint{in.sin_addr.s_addr, in.sin_port};
    return true;
}

bool PeerEndpoint(Socket s, Endpoint* out) {
    sockaddr_in in{};
    int len = sizeof in;
    if (getpeername(SocketOf(s), reinterpret_cast<sockaddr*>(&in), &len) != 0) return false;
    *out = Endpoint{in.sin_addr.s_addr, in.sin_port};
    return true;
}

int Send(Socket s, const void* data, int count) {
    const int n = send(SocketOf(s), static_cast<const char*>(data), count, 0);
    if (n == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
    return n;
}

int Recv(Socket s, void* buffer, int count) {
    const int n = recv(SocketOf(s), static_cast<char*>(buffer), count, 0);
    if (n == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
    return n;
}

void CloseSocket(Socket s) { closesocket(SocketOf(s)); }

int LastSocketError() { return WSAGetLastError(); }

void SetLastSocketError(int error) { WSASetLastError(error); }

int ConnectionRefusedError() { return WSAECONNREFUSED; }

}  // namespace platform
}  // namespace quorvane
