// The keeper's side of the wire protocol, free of any I/O: frame layout,
// request checking, and the answer to each request over a Store. The server
// feeds received bytes into a FrameReader and hands complete frames to a
// Keeper; tests and fuzzers can do the same with plain byte arrays.
#ifndef MCUKEEPER_PROTOCOL_H
#define MCUKEEPER_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store.h"

namespace mcukeeper {

// Frame: uint16 payload length, uint16 type (both little-endian), payload.
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kRecordSize = 24;  // EndpointRecord: register, unregister
constexpr std::size_t kQuerySize = 161;  // EndpointQuery: look-up
constexpr std::size_t kMaxFilterLength = kQuerySize - 1;
constexpr std::size_t kMaxRequestPayload = kQuerySize;
constexpr std::size_t kMaxReplySize = kHeaderSize + kIdSize;

enum MessageType : std::uint16_t {
    kRegEndpoint = 20,
    kAckRegEndpoint = 21,
    kNakRegEndpoint = 22,
    kUnregEndpoint = 30,
    kAckUnregEndpoint = 31,
    kNakUnregEndpoint = 32,
    kGetEndpoint = 40,
    kAckGetEndpoint = 41,
    kNakGetEndpoint = 42,
};

// The byte carried by every refusal.
enum RefusalCode : std::uint8_t {
    kMalformedRequest = 1,
    kAlreadyRegistered = 2,
    kNotRegistered = 3,
    kNoEndpointAvailable = 4,
    kStorageFailure = 5,
    kKeeperFull = 6,
};

// Short text for a refusal code, for logs and tools.
const char* RefusalText(int code);

// Payload size a request type must carry, or -1 for a type the keeper does
// not serve.
int RequestPayloadSize(std::uint16_t type);

// Checks a zero-terminated, zero-padded text field: printable ASCII without
// space (0x21..0x7E) up to the first zero byte, only zero bytes after it, and
// at least one zero. On success `text` holds the characters before the zero.
bool ParseTextField(const std::uint8_t* field, std::size_t size, std::string_view& text);

// Collects one request frame from a byte stream, in pieces of any size, in a
// fixed buffer. The header is judged as soon as it is complete: an unknown
// type or a length that does not fit the type ends the frame there, so no
// payload of a bad frame is ever buffered.
class FrameReader {
  public:
    enum class Status {
        kNeedMore,     // header or payload incomplete
        kComplete,     // header and payload of the right size are in
        kBadLength,    // known type, payload length not the one it needs
        kUnknownType,  // a type the keeper does not serve
    };

    // Takes bytes up to the end of the current frame and returns how many it
    // took; once the status is no longer kNeedMore it takes none.
    std::size_t Feed(const std::uint8_t* data, std::size_t size);
    void Reset();

    Status status() const { return status_; }
    std::uint16_t type() const { return type_; }
    std::uint16_t length() const { return length_; }
    // Bytes received so far, header included.
    std::size_t received() const { return header_have_ + payload_have_; }
    const std::uint8_t* payload() const { return payload_; }

  private:
    std::uint8_t header_[kHeaderSize] = {};
    std::uint8_t payload_[kMaxRequestPayload] = {};
    std::size_t header_have_ = 0;
    std::size_t payload_have_ = 0;
    std::uint16_t type_ = 0;
    std::uint16_t length_ = 0;
    Status status_ = Status::kNeedMore;
};

enum class Operation { kNone, kRegister, kUnregister, kLookUp };

// What the keeper answers to one request, and what it did, for the log.
struct Reply {
    bool send = false;  // false: close the connection without a reply
    std::uint8_t bytes[kMaxReplySize] = {};
    std::size_t size = 0;

    Operation operation = Operation::kNone;
    bool accepted = false;   // ACK sent
    std::uint8_t code = 0;   // refusal code when a NAK is sent
    std::uint16_t type = 0;  // request type
    std::uint16_t length = 0;
    // The request's id or filter text ("" when malformed) and, for an
    // accepted look-up, the id handed out. Both zero-terminated.
    char subject[kMaxFilterLength + 1] = {};
    char handed_out[kIdSize] = {};
};

// A request taken from a complete frame, for a store that answers later.
struct Request {
    Operation operation = Operation::kNone;
    std::string_view text;  // the id or the look-up filter, in the reader's payload
};

// Checks the frame a reader has finished. Returns true when the request needs
// the store (then `request` says what to ask it); false when `reply` is final
// already (a malformed request, or an unknown type: no reply).
bool DecodeRequest(const FrameReader& reader, Request& request, Reply& reply);

// Completes the reply to a decoded request from what the store answered;
// `found` is the id handed out by an accepted look-up.
void FinishReply(const Request& request, StoreResult result, const char* found, Reply& reply);

// Turns the reply to a request that reached the store into a storage-failure
// refusal (its batch was not committed). Other replies stay as they are.
void RefuseForStorage(Reply& reply);

// Answers requests against a store. Look-ups go round-robin: each hands out
// the next matching id, in byte order, after the id handed out last (by any
// look-up), wrapping around to the first match.
class Keeper {
  public:
    explicit Keeper(Store& store) : store_(store) {}

    // Answers the frame a reader has finished (status other than kNeedMore).
    void Answer(const FrameReader& reader, Reply& reply);

    // Group commit: the answers given between BeginBatch and EndBatch are
    // applied in one store transaction. EndBatch commits it; on false the
    // store and the look-up position are as before BeginBatch, and none of
    // the batch's replies may be sent as they are (see RefuseForStorage).
    void BeginBatch();
    bool EndBatch();

    // Answers a complete request frame given as bytes; bytes past the frame
    // are ignored. A frame cut short gets no reply (reply.send == false).
    void AnswerFrame(const std::uint8_t* data, std::size_t size, Reply& reply);

  private:
    StoreResult LookUp(std::string_view filter, char (&found)[kIdSize]);

    Store& store_;
    char cursor_[kIdSize] = {};  // id handed out last, "" before the first
    char cursor_at_begin_[kIdSize] = {};
    bool in_batch_ = false;
    bool batch_failed_ = false;  // a store call failed: the batch is lost
};

const char* OperationName(Operation operation);

}  // namespace mcukeeper

#endif  // MCUKEEPER_PROTOCOL_H
