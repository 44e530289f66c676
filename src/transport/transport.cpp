#include "transport/transport.h"

#include <climits>
#include <cstring>

namespace {

// Port in network byte order, without pulling socket headers in here.
std::uint16_t NetworkOrder(std::uint16_t port) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(port >> 8),
                                    static_cast<unsigned char>(port & 0xFF)};
    std::uint16_t result;
    std::memcpy(&result, bytes, sizeof result);
    return result;
}

bool IsDottedText(const char* text) {
    for (; *text != '\0'; ++text) {
        if ((*text < '0' || *text > '9') && *text != '.') return false;
    }
    return true;
}

// Seconds for the next wait: the current limit, or -1 (no limit) when there
// is none or another thread's time-out has already cleared it.
std::int32_t WaitSeconds(TimeLimit limit) {
    const std::int32_t seconds = limit->load(std::memory_order_relaxed);
    return seconds > 0 ? seconds : -1;
}

void MarkTimedOut(TimeLimit limit) { limit->store(-1, std::memory_order_relaxed); }

// Waits for readiness before a transfer: up to the limit when one is given,
// without limit otherwise. Returns 1 to go on, -1 to give up (a time-out
// already marked).
int WaitForTransfer(platform::Socket s, TimeLimit limit, bool forReading) {
    const int ready = WaitReady(s, limit == nullptr ? -1 : WaitSeconds(limit), forReading);
    if (ready == 0 && limit != nullptr) MarkTimedOut(limit);
    return ready == 1 ? 1 : -1;
}

// Connects with a time limit: non-blocking connect and a wait for its
// outcome. Returns 0 when connected; -1 otherwise, with *timedOut set when
// the wait ran out. The socket stays non-blocking afterwards: every send and
// receive copes with "would block" by waiting, so switching back to blocking
// mode would cost two system calls per exchange and change nothing.
int ConnectWithin(platform::Socket s, std::uint32_t address, std::uint16_t port, TimeLimit limit,
                  bool* timedOut) {
    if (SetNonBlocking(s, true) != 0) return -1;
    if (platform::Connect(s, address, port) == 0) return 0;
    const int outcome = platform::WaitConnected(s, WaitSeconds(limit));
    if (outcome == 0) *timedOut = true;
    return outcome == 1 ? 0 : -1;
}

}  // namespace

std::uint32_t ResolveHost(const char* host) {
    if (IsDottedText(host)) return platform::ParseDottedAddress(host);
    return platform::LookUpHostName(host);
}

platform::Socket OpenConnection(const char* host, std::uint16_t port, TimeLimit limit) {
    const std::uint32_t address = ResolveHost(host);
    if (address == platform::kNoAddress) return platform::kNoSocket;
    const platform::Socket s = platform::CreateStreamSocket();
    if (s == platform::kNoSocket) return platform::kNoSocket;
    platform::SetAbortiveClose(s);

    const std::uint16_t networkPort = NetworkOrder(port);
    bool timedOut = false;
    const int connected = limit == nullptr
                              ? platform::Connect(s, address, networkPort)
                              : ConnectWithin(s, address, networkPort, limit, &timedOut);
    if (connected == 0 && !platform::IsConnectedToItself(s, address, networkPort)) return s;
    // A connect to an unused local port can reach the connecting socket
    // itself; the request would then come back as the "reply". Nobody is
    // listening, so report it as refused.
    if (connected == 0) platform::SetLastSocketError(platform::ConnectionRefusedError());

    const int error = platform::LastSocketError();
    CloseConnection(s);
    if (timedOut) MarkTimedOut(limit);
    platform::SetLastSocketError(error);
    return platform::kNoSocket;
}

int WaitReady(platform::Socket s, std::int32_t seconds, bool forReading) {
    return platform::WaitSocket(s, seconds, forReading);
}

// A send is tried first and waits only when it would block: a fresh
// connection always has room for a request, and a wait before it would be
// one more system call that never waits. A blocked send waits up to the
// limit like every other wait.
std::int32_t SendAll(platform::Socket s, const void* data, std::uint32_t count, TimeLimit limit) {
    const char* bytes = static_cast<const char*>(data);
    std::uint32_t sent = 0;
    while (sent < count) {
        const std::uint32_t left = count - sent;
        const int n =
            platform::Send(s, bytes + sent, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (n == platform::kWouldBlock) {
            if (WaitForTransfer(s, limit, false) != 1) return -1;
            continue;
        }
        if (n == 0) return static_cast<std::int32_t>(sent);
        if (n < 0) return -1;
        sent += static_cast<std::uint32_t>(n);
    }
    return static_cast<std::int32_t>(count);
}

// With a limit, every receive waits for data first: the reply has usually not
// arrived yet, so a receive tried first would mostly be wasted.
std::int32_t RecvAll(platform::Socket s, void* buffer, std::int32_t count, TimeLimit limit) {
    char* bytes = static_cast<char*>(buffer);
    std::int32_t received = 0;
    bool wait = limit != nullptr;
    while (received < count) {
        if (wait && WaitForTransfer(s, limit, true) != 1) return -1;
        const int n = platform::Recv(s, bytes + received, count - received);
        wait = limit != nullptr || n == platform::kWouldBlock;
        if (n == platform::kWouldBlock) continue;
        if (n <= 0) return n < 0 ? -1 : 0;
        received += n;
    }
    return count < 0 ? 0 : count;
}

void CloseConnection(platform::Socket s) { platform::CloseSocket(s); }

int SetNonBlocking(platform::Socket s, bool on) { return platform::SetNonBlocking(s, on); }
