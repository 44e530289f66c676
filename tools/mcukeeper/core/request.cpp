/*
 * Turns finished frames into requests and writes their replies. AdmitRequest resets the reply,
 * decodes the frame, and answers at once what needs no store: a bad length, a malformed field, or
 * a filter longer than any id. Only requests it returns true for go to the store, whose answer is
 * held in the PendingRequest. SettleRequest then writes the ACK or NAK from that answer, or a
 * storage failure when the batch did not commit. RefuseChange reuses AdmitRequest so that a
 * read-only source decodes frames as usual.
 */
#include "core/request.h"

#include <algorithm>
#include <cstring>

namespace mcukeeper {

namespace {

// Header first, then the payload after kHeaderSize; size is header plus payload, and the reply is
// marked to send.
void SetFrame(Reply& reply, std::uint16_t type, const void* payload, std::size_t length) {
    WriteHeader(reply.bytes, length, type);
    if (length > 0) std::memcpy(reply.bytes + kHeaderSize, payload, length);
    reply.size = kHeaderSize + length;
    reply.send = true;
}

// The NAK carries the code as its single payload byte; handed_out is cleared so a refused look-up
// logs no id.
void Refuse(Reply& reply, RefusalCode code) {
    const std::uint8_t byte = code;
    SetFrame(reply, NakTypeFor(reply.type), &byte, 1);
    reply.accepted = false;
    reply.code = code;
    reply.handed_out[0] = '\0';
}

void Accept(Reply& reply, const void* payload = nullptr, std::size_t length = 0) {
    SetFrame(reply, AckTypeFor(reply.type), payload, length);
    reply.accepted = true;
    reply.code = 0;
}

void SetSubject(Reply& reply, std::string_view text) {
    const std::size_t n = std::min(text.size(), sizeof reply.subject - 1);
    std::memcpy(reply.subject, text.data(), n);
    reply.subject[n] = '\0';
}

Operation OperationFor(std::uint16_t request_type) {
    switch (request_type) {
        case kRegEndpoint:
            return Operation::kRegister;
        case kUnregEndpoint:
            return Operation::kUnregister;
        case kGetEndpoint:
            return Operation::kLookUp;
        default:
            return Operation::kNone;
    }
}

// Clears every field so a reused Reply carries nothing from the previous request; send stays
// false, meaning close without a reply, until a frame is set.
void ResetReply(Reply& reply, std::uint16_t type, std::uint16_t length) {
    reply.send = false;
    reply.size = 0;
    reply.operation = OperationFor(type);
    reply.accepted = false;
    reply.code = 0;
    reply.type = type;
    reply.length = length;
    reply.subject[0] = '\0';
    reply.handed_out[0] = '\0';
}

// Refusal code for a store answer other than kOk.
RefusalCode CodeFor(StoreResult result) {
    // kError, and kOk should it reach here, fall through to kStorageFailure.
    switch (result) {
        case StoreResult::kExists:
            return kAlreadyRegistered;
        case StoreResult::kMissing:
            return kNotRegistered;
        case StoreResult::kNotFound:
            return kNoEndpointAvailable;
        case StoreResult::kFull:
            return kKeeperFull;
        case StoreResult::kError:
        case StoreResult::kOk:
            break;
    }
    return kStorageFailure;
}

// Writes the reply for a store answer.
void Answer(const Request& request, StoreResult result, const char* found, Reply& reply) {
    if (result != StoreResult::kOk) {
        Refuse(reply, CodeFor(result));
    } else if (request.operation != Operation::kLookUp) {
        Accept(reply);
    } else {
        char id[kIdSize];
        // strnlen keeps the read within kMaxIdLength even when found has no terminator; CopyId
        // zero-pads the id to the kIdSize-byte payload.
        CopyId(std::string_view(found, strnlen(found, kMaxIdLength)), id);
        std::memcpy(reply.handed_out, id, kIdSize);
        Accept(reply, id, kIdSize);
    }
}

}  // namespace

const char* OperationName(Operation operation) {
    switch (operation) {
        case Operation::kRegister:
            return "reg";
        case Operation::kUnregister:
            return "unreg";
        case Operation::kLookUp:
            return "get";
        case Operation::kNone:
            break;
    }
    return "?";
}

bool AdmitRequest(const FrameReader& reader, Reply& reply, PendingRequest& pending) {
    ResetReply(reply, reader.type(), reader.length());
    pending = PendingRequest{};
    pending.reply = &reply;
    // Stays true on every early return below, so only a request that reaches the store is settled
    // later.
    pending.answered_without_store = true;
    switch (reader.status()) {
        case FrameReader::Status::kNeedMore:
        case FrameReader::Status::kUnknownType:
            return false;  // nothing to answer: the connection is closed
        case FrameReader::Status::kBadLength:
            Refuse(reply, kMalformedRequest);
            return false;
        case FrameReader::Status::kComplete:
            break;
    }
    Request& request = pending.request;
    request.operation = OperationFor(reader.type());
    if (request.operation == Operation::kNone) return false;
    const bool look_up = request.operation == Operation::kLookUp;
    std::string_view text;
    // A look-up reads a kQuerySize field, a change a kRecordSize one; an empty id is refused, but
    // an empty filter is allowed.
    if (!ParseTextField(reader.payload(), look_up ? kQuerySize : kRecordSize, text) ||
        (!look_up && text.empty())) {
        Refuse(reply, kMalformedRequest);
        return false;
    }
    request.text = text;
    SetSubject(reply, text);
    // Answered as kNoEndpointAvailable without asking the store.
    if (look_up && FilterMatchesNone(text)) {
        Answer(request, StoreResult::kNotFound, nullptr, reply);
        return false;
    }
    pending.answered_without_store = false;
    return true;
}

bool RefuseChange(const FrameReader& reader, Reply& reply) {
    const Operation operation = OperationFor(reader.type());
    if (operation != Operation::kRegister && operation != Operation::kUnregister) return false;
    PendingRequest pending;
    // Decoded as usual, so that the log shows the id and a malformed frame
    // keeps its own code; only what would reach the store is refused.
    if (AdmitRequest(reader, reply, pending)) Refuse(reply, kNotPermitted);
    // True even when the frame was malformed: it was answered here, with its own code.
    return true;
}

void SettleRequest(const PendingRequest& pending, bool committed) {
    // An uncommitted batch turns into kError, which CodeFor maps to kStorageFailure.
    Answer(pending.request, committed ? pending.result : StoreResult::kError, pending.found,
           *pending.reply);
}

}  // namespace mcukeeper
