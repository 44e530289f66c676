/*
 * Turns raw bytes into request frames and writes reply headers. FrameReader::Feed gathers the four
 * header bytes, reads length and type little-endian, and checks the length against
 * RequestPayloadSize before it copies any payload. ParseTextField checks one fixed-size text field
 * of a payload, and RefusalText gives the text for a refusal code. Once Feed has left kNeedMore it
 * takes no more bytes, so Reset must run before the reader collects the next frame.
 */
#include "core/wire.h"

#include <algorithm>
#include <cstring>

namespace mcukeeper {

namespace {

std::uint16_t ReadLittle16(const std::uint8_t* p) {
    // Low byte first: the bytes 0x18 0x00 read as 24.
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void WriteLittle16(std::uint8_t* p, std::size_t value) {
    // Only the low 16 bits of value are written.
    p[0] = static_cast<std::uint8_t>(value & 0xFF);
    p[1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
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
        case kNotPermitted:
            return "not permitted";
        default:
            return "unknown refusal";
    }
}

// The result is an int so that -1 can mark a type the keeper does not serve; Feed compares the
// header's length with it.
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

bool ParseTextField(const std::uint8_t* field, std::size_t size, std::string_view& text) {
    const auto* end = field + size;
    const auto* zero = std::find(field, end, std::uint8_t{0});
    // A field with no zero byte fails: 24 printable bytes in a 24-byte record are refused.
    if (zero == end) return false;
    for (const auto* p = field; p != zero; ++p) {
        if (*p < 0x21 || *p > 0x7E) return false;
    }
    // Every byte from the terminator to the end of the field must be zero padding.
    if (std::any_of(zero, end, [](std::uint8_t b) { return b != 0; })) return false;
    text = std::string_view(reinterpret_cast<const char*>(field),
                            static_cast<std::size_t>(zero - field));
    return true;
}

void WriteHeader(std::uint8_t* out, std::size_t payload_length, std::uint16_t type) {
    WriteLittle16(out, payload_length);
    WriteLittle16(out + 2, type);
}

std::size_t FrameReader::Feed(const std::uint8_t* data, std::size_t size) {
    std::size_t used = 0;
    if (status_ != Status::kNeedMore) return 0;
    // Once the header is complete this branch is skipped, so later calls go straight to the
    // payload.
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
        // Checked before any copy: expected is only 24 or 161, so length_ never exceeds payload_'s
        // 161 bytes.
        if (length_ != expected) {
            status_ = Status::kBadLength;
            return used;
        }
    }
    // Stops at the frame's end; bytes beyond it are left to the caller, who learns the count from
    // the return value.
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

}  // namespace mcukeeper
