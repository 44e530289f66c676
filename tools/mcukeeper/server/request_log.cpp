#include "server/request_log.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace mcukeeper {

namespace {

// The operation's row in KeeperStats::requests, or -1.
int OperationIndex(Operation operation) {
    switch (operation) {
        case Operation::kRegister:
            return 0;
        case Operation::kUnregister:
            return 1;
        case Operation::kLookUp:
            return 2;
        case Operation::kNone:
            break;
    }
    return -1;
}

}  // namespace

void RequestLog::Line(const sockaddr_in* peer, bool always, const char* format, ...) const {
    if (quiet_ && !always) return;
    char line[LogSink::kMaxLine];
    int n = 0;
    if (peer != nullptr) {
        char host[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &peer->sin_addr, host, sizeof host);
        n = std::snprintf(line, sizeof line, "%s:%u ", host, ntohs(peer->sin_port));
    } else {
        n = std::snprintf(line, sizeof line, "mcukeeper: ");
    }
    va_list args;
    va_start(args, format);
    const int m = std::vsnprintf(line + n, sizeof line - static_cast<std::size_t>(n), format, args);
    va_end(args);
    const std::size_t size = static_cast<std::size_t>(n) +
                             std::min<std::size_t>(static_cast<std::size_t>(std::max(m, 0)),
                                                   sizeof line - static_cast<std::size_t>(n) - 1);
    sink_.Line(line, size);
}

void RequestLog::Outcome(const sockaddr_in& peer, const Reply& reply) const {
    if (const int row = OperationIndex(reply.operation); row < 0) {
        stats_.unknown_type.Add();
    } else if (reply.accepted) {
        stats_.requests[row][0].Add();
    } else if (reply.code >= 1 && reply.code <= KeeperStats::kMaxRefusalCode) {
        stats_.requests[row][reply.code].Add();
    }
    const bool always = !reply.accepted && reply.code == kStorageFailure;
    if (quiet_ && !always) return;
    const char* op = OperationName(reply.operation);
    if (reply.operation == Operation::kNone) {
        Line(&peer, always, "type %u length %u: unknown type, closed without reply", reply.type,
             reply.length);
    } else if (reply.accepted && reply.operation == Operation::kLookUp) {
        Line(&peer, always, "%s \"%s\": ACK %s", op, reply.subject, reply.handed_out);
    } else if (reply.accepted) {
        Line(&peer, always, "%s \"%s\": ACK", op, reply.subject);
    } else if (reply.code == kMalformedRequest) {
        Line(&peer, always, "%s (type %u length %u): NAK %u (%s)", op, reply.type, reply.length,
             reply.code, RefusalText(reply.code));
    } else {
        Line(&peer, always, "%s \"%s\": NAK %u (%s)", op, reply.subject, reply.code,
             RefusalText(reply.code));
    }
}

}  // namespace mcukeeper
