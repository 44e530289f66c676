// The keeper's side of the wire, on bytes alone: frame layout, message
// types, refusal codes and their texts, the text-field rules, and the frame
// reader. Nothing here knows where registrations are kept.
//
// The keeper keeps its own copy of these constants on purpose rather than
// sharing the library's header: it is the independent party the library's
// tests talk to, so a wrong constant in one of the two shows up as a failed
// exchange instead of being agreed on silently.
#ifndef MCUKEEPER_CORE_WIRE_H
#define MCUKEEPER_CORE_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/ids.h"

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

// A request type's acknowledgement is the type plus one, its refusal the
// type plus two.
constexpr std::uint16_t AckTypeFor(std::uint16_t request_type) {
    return static_cast<std::uint16_t>(request_type + 1);
}
constexpr std::uint16_t NakTypeFor(std::uint16_t request_type) {
    return static_cast<std::uint16_t>(request_type + 2);
}

// The byte carried by every refusal.
enum RefusalCode : std::uint8_t {
    kMalformedRequest = 1,
    kAlreadyRegistered = 2,
    kNotRegistered = 3,
    kNoEndpointAvailable = 4,
    kStorageFailure = 5,
    kKeeperFull = 6,
    kNotPermitted = 7,  // a change from a source not allowed to make one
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

// Writes a frame header.
void WriteHeader(std::uint8_t* out, std::size_t payload_length, std::uint16_t type);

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

}  // namespace mcukeeper

#endif  // MCUKEEPER_CORE_WIRE_H
