/*
 * Implements MemoryStore over an ordered map from id to registration time, so FindNext and List
 * walk ids in byte order.
 */
#include "core/store.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace mcukeeper {

StoreResult MemoryStore::Add(std::string_view id) {
    if (ids_.find(id) != ids_.end()) return StoreResult::kExists;
    // Duplicates are checked first: re-adding a known id when the store is full gives kExists.
    if (ids_.size() >= capacity_) return StoreResult::kFull;
    ids_.emplace(id, static_cast<std::int64_t>(std::time(nullptr)));
    return StoreResult::kOk;
}

StoreResult MemoryStore::Remove(std::string_view id) {
    auto it = ids_.find(id);
    if (it == ids_.end()) return StoreResult::kMissing;
    ids_.erase(it);
    return StoreResult::kOk;
}

StoreResult MemoryStore::FindNext(std::string_view prefix, std::string_view after,
                                  char (&out)[kIdSize]) {
    // Every id starting with the prefix sorts at or after the prefix itself.
    auto it = after < prefix ? ids_.lower_bound(prefix) : ids_.upper_bound(after);
    // For prefix "ab" with after "abc", the scan starts past "abc"; the first id found must still
    // start with "ab", or none does.
    if (it == ids_.end() || std::string_view(it->first).substr(0, prefix.size()) != prefix) {
        return StoreResult::kNotFound;
    }
    CopyId(it->first, out);
    return StoreResult::kOk;
}

bool MemoryStore::List(std::string_view after, std::size_t limit, std::vector<Registration>& out) {
    out.clear();
    // upper_bound("") starts at the first id, since stored ids are non-empty.
    for (auto it = ids_.upper_bound(after); it != ids_.end() && out.size() < limit; ++it) {
        out.push_back({it->first, it->second});
    }
    return true;
}

}  // namespace mcukeeper
