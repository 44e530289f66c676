/*
 * Builds the fixed-size request bytes from the command-line ARG, and formats a returned id for
 * printing. BuildPayload chooses a source by prefix: "hex:" is decoded two digits per byte, "@" is
 * read through ReadFileBytes, and anything else is text with one leading "text:" removed. It then
 * rejects input longer than the field and zero-fills the rest. IdAsText gives printable text or
 * falls back to lowercase hex.
 */
#include "payload.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host_platform.h"

namespace host {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Reads at most size + 1 bytes, enough to tell a file that is too large.
PayloadStatus ReadFileBytes(const std::string& path, std::size_t size,
                            std::vector<unsigned char>& bytes, std::string& message) {
    const bool from_stdin = path == "-";
    // Standard input is switched to binary before reading so line ends are not translated.
    if (from_stdin) SetBinaryStdin();
    std::FILE* file = from_stdin ? stdin : std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        message = "cannot open " + path + ": " + std::strerror(errno);
        return PayloadStatus::kUnreadable;
    }
    // The one extra byte tells the cases apart: a file of exactly size bytes reads n == size and
    // is accepted, a longer one reads size + 1 and BuildPayload rejects it.
    bytes.resize(size + 1);
    const std::size_t n = std::fread(bytes.data(), 1, bytes.size(), file);
    const bool failed = std::ferror(file) != 0;
    // Standard input is left open.
    if (!from_stdin) std::fclose(file);
    if (failed) {
        message = "cannot read " + path;
        return PayloadStatus::kUnreadable;
    }
    // Shorter input is fine; the vector shrinks to what was read.
    bytes.resize(n);
    return PayloadStatus::kOk;
}

}  // namespace

PayloadStatus BuildPayload(const std::string& argument, std::size_t size, unsigned char* out,
                           std::string& message) {
    std::vector<unsigned char> bytes;
    // what names the source in the too-long message.
    std::string what = "text";
    if (StartsWith(argument, "hex:")) {
        what = "hex value";
        const std::string digits = argument.substr(4);
        // An odd count is rejected before any decoding; a bare "hex:" gives no bytes and so an
        // all-zero field.
        if (digits.size() % 2 != 0) {
            message = "hex value has an odd number of digits";
            return PayloadStatus::kBadArgument;
        }
        for (std::size_t i = 0; i < digits.size(); i += 2) {
            const int high = HexValue(digits[i]);
            const int low = HexValue(digits[i + 1]);
            if (high < 0 || low < 0) {
                message = "not a hex digit in '" + digits.substr(i, 2) + "'";
                return PayloadStatus::kBadArgument;
            }
            // E.g. "hex:0aFF" yields the bytes 0x0A and 0xFF.
            bytes.push_back(static_cast<unsigned char>(high * 16 + low));
        }
    } else if (StartsWith(argument, "@")) {
        what = "file " + argument.substr(1);
        const PayloadStatus status = ReadFileBytes(argument.substr(1), size, bytes, message);
        if (status != PayloadStatus::kOk) return status;
    } else {
        // "text:" is stripped only once, so "text:hex:12" sends the six characters "hex:12".
        const std::string text = StartsWith(argument, "text:") ? argument.substr(5) : argument;
        bytes.assign(text.begin(), text.end());
    }
    // Exactly size bytes is allowed.
    if (bytes.size() > size) {
        message = what + " is longer than " + std::to_string(size) + " bytes";
        return PayloadStatus::kBadArgument;
    }
    // The whole field is zeroed first, so every byte past the given ones is zero.
    std::memset(out, 0, size);
    // The copy is skipped for empty input, whose data() may be null.
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    return PayloadStatus::kOk;
}

bool IdAsText(const unsigned char* id, std::size_t size, std::string& text, std::string& hex) {
    static const char kDigits[] = "0123456789abcdef";
    text.clear();
    hex.clear();
    std::size_t end = 0;
    while (end < size && id[end] != 0) ++end;
    // An id whose first byte is zero is not printable and goes out as hex.
    bool printable = end > 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (i < end && (id[i] < 0x20 || id[i] > 0x7E)) printable = false;
        // Index end is the zero itself; any nonzero byte after it forces hex.
        if (i > end && id[i] != 0) printable = false;
    }
    if (printable) {
        text.assign(reinterpret_cast<const char*>(id), end);
        return true;
    }
    for (std::size_t i = 0; i < size; ++i) {
        // Every byte, trailing zeros included, becomes two lowercase digits, high nibble first.
        hex.push_back(kDigits[id[i] >> 4]);
        hex.push_back(kDigits[id[i] & 0xF]);
    }
    return false;
}

}  // namespace host
