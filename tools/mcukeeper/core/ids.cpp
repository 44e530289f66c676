/*
 * Implements the id rules: validity by length and byte range, copying into zero-padded fields, and
 * prefix bounds for range scans.
 */
#include "core/ids.h"

#include <algorithm>
#include <cstring>

namespace mcukeeper {

bool IsValidId(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdLength) return false;
    return std::all_of(id.begin(), id.end(), [](char ch) {
        const auto byte = static_cast<unsigned char>(ch);
        return byte >= 0x21 && byte <= 0x7E;
    });
}

void CopyId(std::string_view id, char (&out)[kIdSize]) {
    std::memset(out, 0, kIdSize);
    std::memcpy(out, id.data(), std::min(id.size(), kMaxIdLength));
}

std::string_view PrefixUpperBound(std::string_view prefix, char (&upper)[kIdSize + 1]) {
    if (prefix.empty()) {
        upper[0] = '\x7F';
        upper[1] = '\0';
        return std::string_view(upper, 1);
    }
    const std::size_t n = std::min(prefix.size(), kMaxIdLength);
    std::memcpy(upper, prefix.data(), n);
    // Raises the last byte: prefix "ab" gives "ac", so ids starting "ab" lie in [ab, ac).
    upper[n - 1] = static_cast<char>(upper[n - 1] + 1);
    upper[n] = '\0';
    return std::string_view(upper, n);
}

}  // namespace mcukeeper
