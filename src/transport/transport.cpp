#include "transport/transport.h"

#include <climits>
#include <cstring>

namespace quorvane {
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

// Seconds for the next wait: the setting as it stands now, or -1 (no limit)
// when there is none or another thread's time-out has already cleared it.
std::int32_t WaitSeconds(TimeLimitSetting limit) {
    if (limit == nullptr) return -1;
    const std::int32_t seconds = limit->load(std::memory_order_relaxed);
    return seconds > 0 ? seconds : -1;
}

// Waits for readiness before a transfer. kOk to go on.
IoStatus WaitForTransfer(platform::Socket s, TimeLimitSetting limit, bool forReading) {
    const int ready = platform::WaitSocket(s, WaitSeconds(limit), forReading);
    if (ready == 1) return IoStatus::kOk;
    return ready == 0 ? IoStatus::kTimedOut : IoStatus::kFailed;
}

// Starts the connect, and finishes it where that cannot be left to the
// first send: without a limit (a blocking connect), and with one where the
// platform cannot send while connecting (a wait for the outcome).
IoStatus Connect(Connection* c, TimeLimitSetting limit) {
    const int started = platform::Connect(c->socket, c->peer.address, c->peer.port);
    if (started != platform::kConnectInProgress) {
        return started == 0 ? IoStatus::kOk : IoStatus::kFailed;
    }
    if (platform::CanSendWhileConnecting()) {
        c->connecting = true;
        return IoStatus::kOk;
    }
    const int outcome = platform::WaitConnected(c->socket, WaitSeconds(limit));
    if (outcome == 1) return IoStatus::kOk;
    return outcome == 0 ? IoStatus::kTimedOut : IoStatus::kFailed;
}

// A send on a connection still connecting would block: waits for the connect
// to finish, up to the limit, and reads its outcome.
IoStatus FinishConnect(Connection* c, TimeLimitSetting limit) {
    const int outcome = platform::WaitConnected(c->socket, WaitSeconds(limit));
    if (outcome == 1) {
        c->connecting = false;
        return IoStatus::kOk;
    }
    return outcome == 0 ? IoStatus::kTimedOut : IoStatus::kFailed;
}

}  // namespace

std::uint32_t ResolveHost(const char* host) {
    if (IsDottedText(host)) return platform::ParseDottedAddress(host);
    return platform::LookUpHostName(host);
}

bool IsConnectedToItself(platform::Socket s, platform::Endpoint target) {
    platform::Endpoint local{};
    if (!platform::LocalEndpoint(s, &local)) return false;
    if (local.port != target.port) return false;  // the usual case: settled with one call
    if (local.address == target.address) return true;
    // Same port, other address: a connect to 0.0.0.0 reaches a local address
    // that is not the one given, so ask where the connection really went.
    platform::Endpoint peer{};
    if (!platform::PeerEndpoint(s, &peer)) return false;
    return peer.port == local.port && peer.address == local.address;
}

IoStatus OpenConnection(const char* host, std::uint16_t port, TimeLimitSetting limit,
                        Connection* out) {
    Connection c;
    c.peer = platform::Endpoint{ResolveHost(host), NetworkOrder(port)};
    if (c.peer.address == platform::kNoAddress) return IoStatus::kFailed;
    c.socket = platform::CreateStreamSocket(limit != nullptr);
    if (c.socket == platform::kNoSocket) return IoStatus::kFailed;
    platform::SetAbortiveClose(c.socket);

    const IoStatus status = Connect(&c, limit);
    if (status == IoStatus::kOk) {
        *out = c;
        return status;
    }
    const int error = platform::LastSocketError();
    platform::CloseSocket(c.socket);
    platform::SetLastSocketError(error);
    return status;
}

// A send is tried first and waits only when it would block: a fresh
// connection always has room for a request, and on loopback or a near
// keeper a connect in progress is mostly done by the time the request is
// sent, so a wait before it would be one more system call that never waits.
// A blocked send waits up to the limit like every other wait.
IoStatus SendAll(Connection* c, const void* data, std::uint32_t count, TimeLimitSetting limit) {
    const char* bytes = static_cast<const char*>(data);
    std::uint32_t sent = 0;
    while (sent < count) {
        const std::uint32_t left = count - sent;
        const int n = platform::Send(c->socket, bytes + sent,
                                     left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (n == platform::kWouldBlock) {
            const IoStatus ready =
                c->connecting ? FinishConnect(c, limit) : WaitForTransfer(c->socket, limit, false);
            if (ready != IoStatus::kOk) return ready;
            continue;
        }
        if (n < 0) {
            // A reset after the peer accepted: the connection was made.
            if (c->connecting && !platform::IsConnectFailure(platform::LastSocketError())) {
                c->connecting = false;
            }
            return IoStatus::kFailed;
        }
        c->connecting = false;
        if (n == 0) return IoStatus::kClosed;
        sent += static_cast<std::uint32_t>(n);
    }
    return IoStatus::kOk;
}

// With a limit, every receive waits for data first: the reply has usually not
// arrived yet, so a receive tried first would mostly be wasted.
IoStatus RecvAll(platform::Socket s, void* buffer, std::int32_t count, TimeLimitSetting limit,
                 std::int32_t* received) {
    char* bytes = static_cast<char*>(buffer);
    std::int32_t got = 0;
    IoStatus status = IoStatus::kOk;
    bool wait = limit != nullptr;
    while (got < count) {
        if (wait) {
            status = WaitForTransfer(s, limit, true);
            if (status != IoStatus::kOk) break;
        }
        const int n = platform::Recv(s, bytes + got, count - got);
        wait = limit != nullptr || n == platform::kWouldBlock;
        if (n == platform::kWouldBlock) continue;
        if (n <= 0) {
            status = n < 0 ? IoStatus::kFailed : IoStatus::kClosed;
            break;
        }
        got += n;
    }
    if (received != nullptr) *received = got;
    return status;
}

}  // namespace quorvane
