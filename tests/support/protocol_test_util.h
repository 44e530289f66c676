// What every test, the fuzz targets and the benchmark know about the keeper
// protocol: message types, record sizes, the three operations, frame
// builders and a few process probes. Header-only, so that programs which do
// not link the test support library (fuzz targets, benchmark) use the same
// definitions.
//
// Frames are built here independently of the library's own frame code, so a
// test compares the library against this description, not against itself.
#ifndef QUORVANE_TESTS_PROTOCOL_TEST_UTIL_H
#define QUORVANE_TESTS_PROTOCOL_TEST_UTIL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#endif

namespace qtest {

// Message types.
constexpr std::uint16_t kReg = 20, kAckReg = 21, kNakReg = 22;
constexpr std::uint16_t kUnreg = 30, kAckUnreg = 31, kNakUnreg = 32;
constexpr std::uint16_t kGet = 40, kAckGet = 41, kNakGet = 42;

// Sizes on the wire.
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kRecordSize = 24;        // registration and unregistration payload
constexpr std::size_t kQuerySize = 161;        // lookup payload
constexpr std::size_t kIdSize = 24;            // the id an acknowledged lookup carries
constexpr std::size_t kMaxKeptPayload = 1020;  // reply payload bytes the library keeps

// The three operations.
enum class Op { kRegister, kUnregister, kLookup };

inline std::uint16_t RequestType(Op op) {
    return op == Op::kRegister ? kReg : op == Op::kUnregister ? kUnreg : kGet;
}
inline std::uint16_t AckType(Op op) { return static_cast<std::uint16_t>(RequestType(op) + 1); }
inline std::uint16_t NakType(Op op) { return static_cast<std::uint16_t>(RequestType(op) + 2); }
inline std::size_t PayloadSize(Op op) { return op == Op::kLookup ? kQuerySize : kRecordSize; }
// Bytes of the whole request frame.
inline std::size_t RequestSize(Op op) { return kHeaderSize + PayloadSize(op); }

// A text zero-padded (or cut) to `size` bytes.
inline std::string Field(const std::string& text, std::size_t size) {
    std::string field = text.substr(0, size);
    field.resize(size, '\0');
    return field;
}

// An endpoint id: the text zero-padded to 24 bytes.
inline std::string Id(const std::string& text) { return Field(text, kIdSize); }

// A lookup query whose every byte is a letter ('A', 'B', ... from `first`),
// so that any of its bytes showing up in a result is easy to tell.
inline std::string Query(char first = 'A') {
    std::string q(kQuerySize, '\0');
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<char>(first + i % 26);
    return q;
}

// A frame header: little-endian payload length, then little-endian type.
inline std::string Header(std::uint16_t type, std::uint16_t length) {
    std::string h(kHeaderSize, '\0');
    h[0] = static_cast<char>(length & 0xFF);
    h[1] = static_cast<char>(length >> 8);
    h[2] = static_cast<char>(type & 0xFF);
    h[3] = static_cast<char>(type >> 8);
    return h;
}

// A frame; the header's length is the payload's size unless given.
inline std::string Frame(std::uint16_t type, const std::string& payload,
                         std::uint16_t declaredLength) {
    return Header(type, declaredLength) + payload;
}
inline std::string Frame(std::uint16_t type, const std::string& payload) {
    return Frame(type, payload, static_cast<std::uint16_t>(payload.size()));
}

// The request frame the library sends for `op` with this payload.
inline std::string RequestFrame(Op op, const std::string& payload) {
    return Frame(RequestType(op), payload);
}

// An IPv4 address a.b.c.d and a port as sockets hold them: network byte
// order.
inline std::uint32_t Ipv4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    const unsigned char bytes[4] = {a, b, c, d};
    std::uint32_t address;
    std::memcpy(&address, bytes, sizeof address);
    return address;
}
inline std::uint16_t NetworkPort(std::uint16_t port) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(port >> 8),
                                    static_cast<unsigned char>(port & 0xFF)};
    std::uint16_t result;
    std::memcpy(&result, bytes, sizeof result);
    return result;
}

// Number of open descriptors of this process (/proc/self/fd); -1 where that
// cannot be counted (Windows).
inline int OpenDescriptorCount() {
#ifdef _WIN32
    return -1;
#else
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n - 3;  // ".", ".." and the directory's own descriptor
#endif
}

// The same builders over byte vectors, for tests that hold frames as bytes.
namespace bytes {

using Bytes = std::vector<std::uint8_t>;
using qtest::kAckGet;
using qtest::kAckReg;
using qtest::kAckUnreg;
using qtest::kGet;
using qtest::kNakGet;
using qtest::kNakReg;
using qtest::kNakUnreg;
using qtest::kQuerySize;
using qtest::kRecordSize;
using qtest::kReg;
using qtest::kUnreg;

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string ToText(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline Bytes Field(const std::string& text, std::size_t size) {
    return ToBytes(qtest::Field(text, size));
}

// A frame with a given header; `length` defaults to the payload's size.
inline Bytes Frame(std::uint16_t type, const Bytes& payload, long length = -1) {
    const auto declared =
        static_cast<std::uint16_t>(length < 0 ? static_cast<long>(payload.size()) : length);
    return ToBytes(qtest::Frame(type, ToText(payload), declared));
}

inline Bytes Reg(const std::string& id) { return Frame(kReg, Field(id, kRecordSize)); }
inline Bytes Unreg(const std::string& id) { return Frame(kUnreg, Field(id, kRecordSize)); }
inline Bytes Get(const std::string& filter) { return Frame(kGet, Field(filter, kQuerySize)); }

// A reply taken apart; ok is false when the bytes are no single whole frame.
struct Parsed {
    bool ok = false;
    std::uint16_t type = 0;
    Bytes payload;
};

inline Parsed Parse(const std::uint8_t* data, std::size_t size) {
    Parsed p;
    if (size < kHeaderSize) return p;
    const std::size_t length = static_cast<std::size_t>(data[0] | (data[1] << 8));
    p.type = static_cast<std::uint16_t>(data[2] | (data[3] << 8));
    if (size != kHeaderSize + length) return p;
    p.payload.assign(data + kHeaderSize, data + size);
    p.ok = true;
    return p;
}

inline Parsed Parse(const Bytes& b) { return Parse(b.data(), b.size()); }

// The id text of an ACK_GET payload (up to the first zero).
inline std::string IdText(const Bytes& payload) {
    std::string text;
    for (auto b : payload) {
        if (b == 0) break;
        text.push_back(static_cast<char>(b));
    }
    return text;
}

}  // namespace bytes
}  // namespace qtest

#endif
