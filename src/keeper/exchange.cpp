#include "keeper/exchange.h"

#include <cstring>

#include "keeper/frame.h"
#include "quorvane.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "transport/transport.h"

namespace {

// The limit for the next transport call, formed afresh each time from the
// setting as it stands: a reference when it is positive, none otherwise.
TimeLimit CurrentTimeLimit() {
    return g_keeperSettings.timeLimit.load(std::memory_order_relaxed) > 0
               ? &g_keeperSettings.timeLimit
               : nullptr;
}

// Reads the reply payload to offset 4 of the frame. A payload longer than the
// frame's room is read whole and the excess dropped, so the reply is still
// handled by its type and nothing is written past the buffer. Returns -1 on a
// receive failure, 0 otherwise (an orderly close included).
int ReceivePayload(platform::Socket s, unsigned char* frame, std::uint16_t length) {
    const std::int32_t kept = length > kMaxReplyPayload ? kMaxReplyPayload : length;
    const std::int32_t got = RecvAll(s, frame + kHeaderSize, kept, CurrentTimeLimit());
    if (got == -1) return -1;
    if (got == 0) return 0;
    unsigned char discard[256];
    for (std::int32_t excess = length - kept; excess > 0;) {
        const std::int32_t chunk = excess > static_cast<std::int32_t>(sizeof discard)
                                       ? static_cast<std::int32_t>(sizeof discard)
                                       : excess;
        const std::int32_t n = RecvAll(s, discard, chunk, CurrentTimeLimit());
        if (n == -1) return -1;
        if (n == 0) break;
        excess -= chunk;
    }
    return 0;
}

// Logs the reply and works out the operation's result from its type.
std::int32_t HandleReply(const ExchangeRow& row, std::uint16_t type, const unsigned char* payload,
                         void* idOut) {
    if (type == row.ackType) {
        if (!row.ackCarriesId) {
            LogLine("%s", row.ackLine);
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

}  // namespace

std::int32_t KeeperExchange(const ExchangeRow& row, const void* payload, void* idOut) {
    const platform::Socket s =
        OpenConnection(g_keeperSettings.host, g_keeperSettings.port, CurrentTimeLimit());
    if (s == platform::kNoSocket) {
        LogLine("can't connect to mcuKeeper (%s:%d:%d)", g_keeperSettings.host,
                static_cast<int>(g_keeperSettings.port),
                static_cast<int>(g_keeperSettings.timeLimit.load(std::memory_order_relaxed)));
        return row.connectFailureResult;
    }

    // The reply is read over the request in place: bytes it does not write
    // still hold the request.
    unsigned char frame[kFrameBufferSize] = {};
    const int frameLength = BuildPacket(row.requestType, payload, row.payloadSize, frame);

    // Only -1 ends the exchange early; a short send or an orderly close goes
    // on with what the frame holds.
    std::int32_t result = 1;
    if (SendAll(s, frame, static_cast<std::uint32_t>(frameLength), CurrentTimeLimit()) != -1 &&
        RecvAll(s, frame, kHeaderSize, CurrentTimeLimit()) != -1) {
        const PacketHeader header = ParseHeader(frame);
        if (ReceivePayload(s, frame, header.length) != -1) {
            result = HandleReply(row, header.type, frame + kHeaderSize, idOut);
        }
    }
    CloseConnection(s);
    return result;
}
