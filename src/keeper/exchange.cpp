#include "keeper/exchange.h"

#include <cstring>

#include "keeper/frame.h"
#include "quorvane.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "transport/transport.h"

namespace quorvane {
namespace {

// The limit for the next transport step, formed afresh each time from the
// setting as it stands: the setting when it is positive, none otherwise.
TimeLimitSetting CurrentTimeLimit() {
    return g_keeperSettings.timeLimit.load(std::memory_order_relaxed) > 0
               ? &g_keeperSettings.timeLimit
               : nullptr;
}

// Reads the reply payload to offset 4 of the frame. A payload longer than the
// frame's room is read whole and the excess dropped, so the reply is still
// handled by its type and nothing is written past the buffer. A payload cut
// short by an orderly close, in the kept part or in the excess, is reported
// as kClosed: the frame is not whole.
IoStatus ReceivePayload(platform::Socket s, unsigned char* frame, std::uint16_t length) {
    const std::int32_t kept = length > kMaxReplyPayload ? kMaxReplyPayload : length;
    IoStatus status = RecvAll(s, frame + kHeaderSize, kept, CurrentTimeLimit());
    unsigned char discard[256];
    for (std::int32_t excess = length - kept; status == IoStatus::kOk && excess > 0;) {
        const std::int32_t chunk = excess > static_cast<std::int32_t>(sizeof discard)
                                       ? static_cast<std::int32_t>(sizeof discard)
                                       : excess;
        status = RecvAll(s, discard, chunk, CurrentTimeLimit());
        excess -= chunk;
    }
    return status;
}

// Logs the reply and works out the operation's result from its type.
std::int32_t HandleReply(const ExchangeRow& row, std::uint16_t type, const unsigned char* payload,
                         void* idOut) {
    if (type == row.ackType) {
        if (!row.ackCarriesId) {
            LogText(row.ackLine);
            return 0;
        }
        if (idOut != nullptr) std::memcpy(idOut, payload, QUORVANE_ENDPOINT_ID_SIZE);
        // The id is printed up to its first zero, and never beyond its 24
        // bytes when it holds none.
        char idText[QUORVANE_ENDPOINT_ID_SIZE + 1];
        std::memcpy(idText, payload, QUORVANE_ENDPOINT_ID_SIZE);
        idText[QUORVANE_ENDPOINT_ID_SIZE] = '\0';
        LogLine(row.ackLine, idText);
        return 0;
    }
    if (type == row.nakType) {
        const int code = payload[0];
        LogLine(row.nakLine, code);
        return row.nakResultIsCode ? code : 0;
    }
    return row.otherReplyResult;
}

// How a conversation on an opened connection ended.
struct Conversation {
    IoStatus status = IoStatus::kFailed;
    bool connected = true;  // false: the connect failed after all, or reached itself
    std::int32_t result = 1;
};

// Sends the request and reads and handles the reply. A reply counts only as
// a whole frame. A keeper that closes before sending any reply byte ends the
// reply step: the result is the row's result for a reply of no known type,
// with no line. A frame cut short (by a close, in the header or in the
// payload) is a failed receive, like a reset.
Conversation Converse(Connection* c, const ExchangeRow& row, const void* payload, void* idOut) {
    Conversation talk;
    // The reply is read over the request in place: a whole frame whose header
    // announces fewer bytes than the request had leaves the request's bytes
    // behind it, and they are handled as the reply's.
    unsigned char frame[kFrameBufferSize] = {};
    const int frameLength = BuildPacket(row.requestType, payload, row.payloadSize, frame);

    talk.status = SendAll(c, frame, static_cast<std::uint32_t>(frameLength), CurrentTimeLimit());
    if (c->connecting) talk.connected = false;  // the connect, finished by the send, failed
    if (talk.status == IoStatus::kFailed || talk.status == IoStatus::kTimedOut) return talk;
    std::int32_t headerBytes = 0;
    talk.status = RecvAll(c->socket, frame, kHeaderSize, CurrentTimeLimit(), &headerBytes);
    if (talk.status == IoStatus::kClosed && headerBytes == 0) {
        talk.status = IoStatus::kOk;
        talk.result = row.otherReplyResult;
        return talk;
    }
    if (talk.status != IoStatus::kOk) return talk;
    const PacketHeader header = ParseHeader(frame);
    // No keeper reply has a request's type; a socket connected to itself
    // reads its own request back. Only then is it worth asking: nobody
    // listens there, so it counts as a refused connect.
    if (header.type == row.requestType && IsConnectedToItself(c->socket, c->peer)) {
        platform::SetLastSocketError(platform::ConnectionRefusedError());
        talk.status = IoStatus::kFailed;
        talk.connected = false;
        return talk;
    }
    talk.status = ReceivePayload(c->socket, frame, header.length);
    if (talk.status != IoStatus::kOk) return talk;
    talk.result = HandleReply(row, header.type, frame + kHeaderSize, idOut);
    return talk;
}

}  // namespace

std::int32_t KeeperExchange(const ExchangeRow& row, const void* payload, void* idOut) {
    Connection c;
    Conversation talk;
    talk.status =
        OpenConnection(g_keeperSettings.host, g_keeperSettings.port, CurrentTimeLimit(), &c);
    talk.connected = talk.status == IoStatus::kOk;
    if (talk.connected) {
        talk = Converse(&c, row, payload, idOut);
        platform::CloseSocket(c.socket);
    }
    // The time-out rule, in one place: a wait that ran out turns the limit
    // off (-1) for every later exchange in every thread, until SetMCUKeeper
    // is called again.
    if (talk.status == IoStatus::kTimedOut) {
        g_keeperSettings.timeLimit.store(-1, std::memory_order_relaxed);
    }
    if (!talk.connected) {
        LogLine("can't connect to mcuKeeper (%s:%d:%d)", g_keeperSettings.host,
                static_cast<int>(g_keeperSettings.port),
                static_cast<int>(g_keeperSettings.timeLimit.load(std::memory_order_relaxed)));
        return row.connectFailureResult;
    }
    return talk.result;
}

}  // namespace quorvane
