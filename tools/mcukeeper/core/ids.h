// The rules every endpoint id keeps, in one place: what a valid id is, how
// it travels in a fixed field, and which ids a look-up filter can match.
// Stores, the request path and the PostgreSQL backend all take them from
// here.
#ifndef MCUKEEPER_CORE_IDS_H
#define MCUKEEPER_CORE_IDS_H

#include <cstddef>
#include <string_view>

namespace mcukeeper {

// An endpoint id travels in a 24-byte field: at most 23 characters and a zero.
constexpr std::size_t kIdSize = 24;
constexpr std::size_t kMaxIdLength = kIdSize - 1;

// Whether an id keeps the record rules: 1..kMaxIdLength characters, each
// printable ASCII without space (0x21..0x7E). Stores check what they load.
bool IsValidId(std::string_view id);

// Copies an id into a zero-padded kIdSize field (cut to kMaxIdLength).
void CopyId(std::string_view id, char (&out)[kIdSize]);

// A filter longer than any id matches none: no store needs to be asked.
inline bool FilterMatchesNone(std::string_view filter) { return filter.size() > kMaxIdLength; }

// The exclusive upper bound of the ids that start with `prefix`, so that
// they are exactly those in [prefix, upper): the prefix with its last
// character raised by one. Ids are printable ASCII, so DEL (0x7F) is above
// every id and bounds the empty prefix. `prefix` must not match none (see
// FilterMatchesNone). Returns the bound, held in `upper`.
std::string_view PrefixUpperBound(std::string_view prefix, char (&upper)[kIdSize + 1]);

}  // namespace mcukeeper

#endif  // MCUKEEPER_CORE_IDS_H
