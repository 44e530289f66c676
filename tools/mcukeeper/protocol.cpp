/*
 * Turns keeper request frames into store calls and answer frames. A frame is a 2-byte
 * little-endian payload length, a 2-byte type and a fixed-size payload; FrameReader::Feed gathers
 * these across reads, DecodeRequest checks the text field and resets the Reply, Keeper::Answer
 * calls the store, and FinishReply encodes an ACK (request type + 1) or NAK (request type + 2).
 * BeginBatch and EndBatch wrap several Answer calls in one store transaction, restoring the
 * look-up cursor when the batch is lost.
 */
#include "protocol.h"

#include <algorithm>
#include <cstring>

namespace mcukeeper {

namespace {

std::uint16_t ReadLittle16(const std::uint8_t* p) {
    // Low byte first: bytes 0x34 0x12 give 0x1234.
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Only the low 16 bits of the value are written.
void WriteLittle16(std::uint8_t* p, std::size_t value) {
    p[0] = static_cast<std::uint8_t>(value & 0xFF);
    p[1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

void SetFrame(Reply& reply, std::uint16_t type, const void* payload, std::size_t length) {
    WriteLittle16(reply.bytes, length);
    WriteLittle16(reply.bytes + 2, type);
    // With no payload the copy is skipped, so Accept's null default never reaches memcpy.
    if (length > 0) std::memcpy(reply.bytes + kHeaderSize, payload, length);
    reply.size = kHeaderSize + length;
    reply.send = true;
}

void Refuse(Reply& reply, std::uint16_t nak_type, RefusalCode code) {
    // A NAK's payload is the single refusal code byte.
    const std::uint8_t byte = code;
    SetFrame(reply, nak_type, &byte, 1);
    reply.accepted = false;
    reply.code = code;
}

void Accept(Reply& reply, std::uint16_t ack_type, const void* payload = nullptr,
            std::size_t length = 0) {
    SetFrame(reply, ack_type, payload, length);
    reply.accepted = true;
    reply.code = 0;
}

void SetSubject(Reply& reply, std::string_view text) {
    // Text longer than the subject buffer is cut so the terminator still fits.
    const std::size_t n = std::min(text.size(), sizeof reply.subject - 1);
    std::memcpy(reply.subject, text.data(), n);
    reply.subject[n] = '\0';
}

std::uint16_t NakTypeFor(std::uint16_t request_type) {
    return static_cast<std::uint16_t>(request_type + 2);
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

// Refusal code for a failed store call.
RefusalCode CodeFor(StoreResult result, RefusalCode otherwise) {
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
            return kStorageFailure;
        case StoreResult::kOk:
            break;
    }
    return otherwise;
}

}  // namespace

const char* RefusalText(int code) {
    switch (code) {
        case kMalformedRequest:
            return "malformed request";
        case kAlreadyRegistered:
            return "already registered";
        case kNotRegistered:
            return "not registered";
        case kNoEndpointAvailable:
            return "no endpoint available";
        case kStorageFailure:
            return "storage failure";
        case kKeeperFull:
            return "keeper full";
        default:
            return "unknown refusal";
    }
}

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

int RequestPayloadSize(std::uint16_t type) {
    switch (type) {
        case kRegEndpoint:
        case kUnregEndpoint:
            return static_cast<int>(kRecordSize);
        case kGetEndpoint:
            return static_cast<int>(kQuerySize);
        default:
            return -1;
    }
}

// Accepts a field holding printable ASCII without spaces (0x21 to 0x7E), then a zero, then only
// zeros: "ab\0\0" gives "ab", while "ab\0x", "a b\0" or a field with no zero are refused. A field
// starting with zero gives empty text.
bool ParseTextField(const std::uint8_t* field, std::size_t size, std::string_view& text) {
    const auto* end = field + size;
    const auto* zero = std::find(field, end, std::uint8_t{0});
    if (zero == end) return false;
    for (const auto* p = field; p != zero; ++p) {
        if (*p < 0x21 || *p > 0x7E) return false;
    }
    if (std::any_of(zero, end, [](std::uint8_t b) { return b != 0; })) return false;
    text = std::string_view(reinterpret_cast<const char*>(field),
                            static_cast<std::size_t>(zero - field));
    return true;
}

// Returns how many bytes it took and stops at the end of one frame, so leftover bytes belong to
// the next frame after Reset; once the status leaves kNeedMore it takes nothing.
std::size_t FrameReader::Feed(const std::uint8_t* data, std::size_t size) {
    std::size_t used = 0;
    if (status_ != Status::kNeedMore) return 0;
    // The header may come in pieces; the length is checked against the type's fixed size before
    // any payload byte is copied.
    if (header_have_ < kHeaderSize) {
        const std::size_t n = std::min(size, kHeaderSize - header_have_);
        std::memcpy(header_ + header_have_, data, n);
        header_have_ += n;
        used += n;
        if (header_have_ < kHeaderSize) return used;
        length_ = ReadLittle16(header_);
        type_ = ReadLittle16(header_ + 2);
        const int expected = RequestPayloadSize(type_);
        if (expected < 0) {
            status_ = Status::kUnknownType;
            return used;
        }
        if (length_ != expected) {
            status_ = Status::kBadLength;
            return used;
        }
    }
    // Copies no more than the payload still missing, e.g. a header completed with one byte in this
    // call leaves the rest of `size` for the payload.
    const std::size_t n = std::min(size - used, std::size_t{length_} - payload_have_);
    std::memcpy(payload_ + payload_have_, data + used, n);
    payload_have_ += n;
    used += n;
    if (payload_have_ == length_) status_ = Status::kComplete;
    return used;
}

void FrameReader::Reset() {
    header_have_ = 0;
    payload_have_ = 0;
    type_ = 0;
    length_ = 0;
    status_ = Status::kNeedMore;
}

bool DecodeRequest(const FrameReader& reader, Request& request, Reply& reply) {
    ResetReply(reply, reader.type(), reader.length());
    request = Request{};
    switch (reader.status()) {
        case FrameReader::Status::kNeedMore:
        case FrameReader::Status::kUnknownType:
            return false;  // nothing to answer: the connection is closed
        case FrameReader::Status::kBadLength:
            Refuse(reply, NakTypeFor(reader.type()), kMalformedRequest);
            return false;
        case FrameReader::Status::kComplete:
            break;
    }
    request.operation = OperationFor(reader.type());
    if (request.operation == Operation::kNone) return false;
    const bool look_up = request.operation == Operation::kLookUp;
    std::string_view text;
    // Registrations and unregistrations need a non-empty id; a look-up's filter may be empty.
    if (!ParseTextField(reader.payload(), look_up ? kQuerySize : kRecordSize, text) ||
        (!look_up && text.empty())) {
        Refuse(reply, NakTypeFor(reader.type()), kMalformedRequest);
        return false;
    }
    request.text = text;
    SetSubject(reply, text);
    return true;
}

void FinishReply(const Request& request, StoreResult result, const char* found, Reply& reply) {
    const std::uint16_t ack = static_cast<std::uint16_t>(reply.type + 1);
    const std::uint16_t nak = NakTypeFor(reply.type);
    if (result != StoreResult::kOk) {
        Refuse(reply, nak, CodeFor(result, kStorageFailure));
        return;
    }
    if (request.operation != Operation::kLookUp) {
        Accept(reply, ack);
        return;
    }
    char id[kIdSize];
    // strnlen bounds the read of `found` to kMaxIdLength; the copied id is also kept in
    // handed_out.
    CopyId(std::string_view(found, strnlen(found, kMaxIdLength)), id);
    std::memcpy(reply.handed_out, id, kIdSize);
    Accept(reply, ack, id, kIdSize);
}

// Rewrites an already built reply as a storage-failure NAK, leaving alone replies with nothing to
// send, non-requests and malformed refusals, and dropping any handed-out id.
void RefuseForStorage(Reply& reply) {
    if (!reply.send || reply.operation == Operation::kNone || reply.code == kMalformedRequest) {
        return;
    }
    reply.handed_out[0] = '\0';
    Refuse(reply, NakTypeFor(reply.type), kStorageFailure);
}

void Keeper::Answer(const FrameReader& reader, Reply& reply) {
    Request request;
    if (!DecodeRequest(reader, request, reply)) return;
    char found[kIdSize] = {};
    StoreResult result = StoreResult::kError;
    // Once a batch has failed, later requests skip the store and keep kError, so they are refused
    // as storage failures.
    if (!batch_failed_) {
        switch (request.operation) {
            case Operation::kRegister:
                result = store_.Add(request.text);
                break;
            case Operation::kUnregister:
                result = store_.Remove(request.text);
                break;
            case Operation::kLookUp:
                result = LookUp(request.text, found);
                break;
            case Operation::kNone:
                break;
        }
    }
    // Inside a batch a failed store call loses the whole batch: the store
    // may have dropped the transaction with it.
    if (result == StoreResult::kError && in_batch_) batch_failed_ = true;
    FinishReply(request, result, found, reply);
}

void Keeper::AnswerFrame(const std::uint8_t* data, std::size_t size, Reply& reply) {
    FrameReader reader;
    reader.Feed(data, size);
    Answer(reader, reply);
}

void Keeper::BeginBatch() {
    std::memcpy(cursor_at_begin_, cursor_, kIdSize);
    in_batch_ = true;
    batch_failed_ = !store_.Begin();
}

// Commits only a batch that did not fail; rollback is called only for one that did, not after a
// failed commit. Either way the cursor goes back to its value at BeginBatch, so look-ups of a lost
// batch do not move the rotation.
bool Keeper::EndBatch() {
    in_batch_ = false;
    if (!batch_failed_ && store_.Commit()) return true;
    if (batch_failed_) store_.Rollback();
    batch_failed_ = false;
    std::memcpy(cursor_, cursor_at_begin_, kIdSize);
    return false;
}

// Searches after the cursor, then once from the start: with ids a, b, c and cursor c the first
// search finds nothing and the second gives a. An empty cursor skips the second search, which
// would repeat the first.
StoreResult Keeper::LookUp(std::string_view filter, char (&found)[kIdSize]) {
    StoreResult result = store_.FindNext(filter, cursor_, found);
    if (result == StoreResult::kNotFound && cursor_[0] != '\0') {
        result = store_.FindNext(filter, "", found);  // wrap around
    }
    if (result != StoreResult::kOk) return result;
    // The found id is terminated and becomes the new cursor, so the next look-up with the same
    // filter starts after it.
    found[kIdSize - 1] = '\0';
    std::memcpy(cursor_, found, kIdSize);
    return result;
}

}  // namespace mcukeeper
