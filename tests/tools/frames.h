// Building and reading keeper frames in tests.
#ifndef TESTS_TOOLS_FRAMES_H
#define TESTS_TOOLS_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace frames {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kReg = 20, kAckReg = 21, kNakReg = 22;
constexpr std::uint16_t kUnreg = 30, kAckUnreg = 31, kNakUnreg = 32;
constexpr std::uint16_t kGet = 40, kAckGet = 41, kNakGet = 42;
constexpr std::size_t kRecordSize = 24, kQuerySize = 161;

// A text field zero-padded to `size` bytes (the text is cut if longer).
inline Bytes Field(const std::string& text, std::size_t size) {
    Bytes field(size, 0);
    for (std::size_t i = 0; i < text.size() && i < size; ++i) {
        field[i] = static_cast<std::uint8_t>(text[i]);
    }
    return field;
}

// A frame with a given header; `length` defaults to the payload's size.
inline Bytes Frame(std::uint16_t type, const Bytes& payload, long length = -1) {
    const auto n =
        static_cast<std::size_t>(length < 0 ? static_cast<long>(payload.size()) : length);
    Bytes frame{static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8),
                static_cast<std::uint8_t>(type & 0xFF), static_cast<std::uint8_t>(type >> 8)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

inline Bytes Reg(const std::string& id) {
    return Frame(kReg, Field(id, kRecordSize));
}
inline Bytes Unreg(const std::string& id) {
    return Frame(kUnreg, Field(id, kRecordSize));
}
inline Bytes Get(const std::string& filter) {
    return Frame(kGet, Field(filter, kQuerySize));
}

// A reply taken apart; ok is false when the bytes are no single whole frame.
struct Parsed {
    bool ok = false;
    std::uint16_t type = 0;
    Bytes payload;
};

inline Parsed Parse(const std::uint8_t* data, std::size_t size) {
    Parsed p;
    if (size < 4) return p;
    const std::size_t length = data[0] | (data[1] << 8);
    p.type = static_cast<std::uint16_t>(data[2] | (data[3] << 8));
    if (size != 4 + length) return p;
    p.payload.assign(data + 4, data + size);
    p.ok = true;
    return p;
}

inline Parsed Parse(const Bytes& bytes) {
    return Parse(bytes.data(), bytes.size());
}

// The id text of an ACK_GET payload (up to the first zero).
inline std::string IdText(const Bytes& payload) {
    std::string text;
    for (auto b : payload) {
        if (b == 0) break;
        text.push_back(static_cast<char>(b));
    }
    return text;
}

}  // namespace frames

#endif  // TESTS_TOOLS_FRAMES_H
