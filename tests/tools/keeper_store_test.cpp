// The store contract, checked on every store the keeper has, and what only
// the SQLite file store promises: registrations that outlive it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/store.h"
#include "process_util.h"
#include "sqlite/sqlite_store.h"

namespace {

using mcukeeper::kIdSize;
using mcukeeper::StoreResult;

// Names a store kind for test output and holds a factory taking a scratch directory and a
// capacity. Only "sqlite_file" uses the directory.
struct StoreKind {
    const char* name;
    std::function<std::unique_ptr<mcukeeper::Store>(const std::string& dir, std::size_t cap)> make;
};

// gtest finds PrintTo by argument-dependent lookup and uses it to show the parameter in failure
// messages, so a failure prints the kind's name instead of raw bytes.
void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }

// A failed open is recorded with EXPECT_TRUE, not ASSERT, so the null store is still returned and
// each caller checks it.
std::unique_ptr<mcukeeper::Store> OpenSqlite(const std::string& path, std::size_t capacity) {
    std::string error;
    auto store = mcukeeper::SqliteStore::Open(path, capacity, error);
    EXPECT_TRUE(store) << error;
    return store;
}

const StoreKind kStoreKinds[] = {
    {"memory", [](const std::string&,
                  std::size_t cap) { return std::make_unique<mcukeeper::MemoryStore>(cap); }},
    {"sqlite_memory", [](const std::string&, std::size_t cap) { return OpenSqlite("", cap); }},
    {"sqlite_file",
     [](const std::string& dir, std::size_t cap) { return OpenSqlite(dir + "/k.db", cap); }},
};

class StoreContract : public ::testing::TestWithParam<StoreKind> {
  protected:
    void SetUp() override {
        // A capacity of 3 lets AddRemoveAndCapacity reach kFull at its fourth distinct id.
        store_ = GetParam().make(dir_.path(), 3);
        ASSERT_TRUE(store_);
    }

    // FindNext as text: the id found, or "-" when none.
    std::string Next(std::string_view prefix, std::string_view after) {
        // `out` is first filled with 0x55, so a byte the store leaves unwritten shows up. For
        // "ab", out[2] through out[kIdSize-1] must all be zero.
        char out[kIdSize];
        std::memset(out, 0x55, sizeof out);
        const StoreResult r = store_->FindNext(prefix, after, out);
        if (r == StoreResult::kNotFound) return "-";
        EXPECT_EQ(r, StoreResult::kOk);
        const std::string id(out);
        for (std::size_t i = id.size(); i < kIdSize; ++i) EXPECT_EQ(out[i], 0) << "padding";
        return id;
    }

    testutil::TempDir dir_;
    std::unique_ptr<mcukeeper::Store> store_;
};

// The steps run in order: Remove on an empty store gives kMissing, a second Add of "a" gives
// kExists, and the fourth id "d" gives kFull. Removing "b" then frees the room "d" needs.
TEST_P(StoreContract, AddRemoveAndCapacity) {
    EXPECT_EQ(store_->Remove("a"), StoreResult::kMissing);
    EXPECT_EQ(store_->Add("a"), StoreResult::kOk);
    EXPECT_EQ(store_->Add("a"), StoreResult::kExists);
    EXPECT_EQ(store_->Add("b"), StoreResult::kOk);
    EXPECT_EQ(store_->Add("c"), StoreResult::kOk);
    EXPECT_EQ(store_->Add("d"), StoreResult::kFull);
    EXPECT_EQ(store_->Add("c"), StoreResult::kExists);  // known ids are told apart from room
    EXPECT_EQ(store_->Remove("b"), StoreResult::kOk);
    EXPECT_EQ(store_->Remove("b"), StoreResult::kMissing);
    EXPECT_EQ(store_->Add("d"), StoreResult::kOk);
}

// FindNext returns the smallest id that starts with `prefix` and is strictly greater than `after`,
// so {"", "ab"} skips "ab" itself. `after` need not share the prefix: with prefix "a" after "0",
// "0" sorts below "ab" and "ab" is found.
TEST_P(StoreContract, FindNextByPrefixInByteOrder) {
    for (const char* id : {"ab", "a~", "b"}) ASSERT_EQ(store_->Add(id), StoreResult::kOk);
    const struct {
        const char* prefix;
        const char* after;
        const char* expected;
    } cases[] = {
        // "ab" < "a~" < "b": '~' is the highest character an id may hold
        {"", "", "ab"},
        {"", "ab", "a~"},
        {"", "a~", "b"},
        {"", "b", "-"},
        {"a", "", "ab"},
        {"a", "ab", "a~"},
        {"a", "a~", "-"},
        {"a", "0", "ab"},
        {"a", "zz", "-"},
        {"a~", "", "a~"},
        {"~", "", "-"},
        {"b", "a", "b"},
        {"abc", "", "-"},
        {"x", "", "-"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "", "-"},  // longer than any id
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("prefix '") + c.prefix + "' after '" + c.after + "'");
        EXPECT_EQ(Next(c.prefix, c.after), c.expected);
    }
}

// Registration times must fall between the clock readings taken around the adds. "b" is removed
// and "b-2" added, so a removed id must not be listed. Each page holds at most `limit` ids
// strictly after `after`: {"a~", 2} yields only "b-2".
TEST_P(StoreContract, ListPagesInByteOrderWithRegistrationTimes) {
    const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
    for (const char* id : {"b", "a~", "ab"}) ASSERT_EQ(store_->Add(id), StoreResult::kOk);
    ASSERT_EQ(store_->Remove("b"), StoreResult::kOk);
    ASSERT_EQ(store_->Add("b-2"), StoreResult::kOk);
    const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
    const struct {
        const char* after;
        std::size_t limit;
        std::vector<std::string> expected;
    } cases[] = {
        {"", 10, {"ab", "a~", "b-2"}},
        {"", 2, {"ab", "a~"}},
        {"a~", 2, {"b-2"}},
        {"a", 1, {"ab"}},
        {"b-2", 5, {}},
        {"~", 5, {}},
    };
    // `out` starts with a stale entry and is reused across cases, so each List call must replace
    // its contents rather than append. The empty-result cases prove the old entries are cleared.
    std::vector<mcukeeper::Registration> out{{"stale", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("after '") + c.after + "' limit " + std::to_string(c.limit));
        ASSERT_TRUE(store_->List(c.after, c.limit, out));
        std::vector<std::string> ids;
        for (const auto& r : out) {
            ids.push_back(r.id);
            EXPECT_GE(r.registered_at, before);
            EXPECT_LE(r.registered_at, after);
        }
        EXPECT_EQ(ids, c.expected);
    }
}

// Uses the kind's name as the test suffix, so runs read as .../memory, .../sqlite_memory and
// .../sqlite_file.
INSTANTIATE_TEST_SUITE_P(AllStores, StoreContract, ::testing::ValuesIn(kStoreKinds),
                         [](const ::testing::TestParamInfo<StoreKind>& kind) {
                             return std::string(kind.param.name);
                         });

// The first store is destroyed at the end of the inner scope, before the same file is reopened. A
// size of 1 shows that the removal of "gone" was kept as well as the add of "kept".
TEST(SqliteFileStore, RegistrationsOutliveTheStore) {
    testutil::TempDir dir;
    const std::string path = dir.path() + "/keeper.db";
    {
        auto store = OpenSqlite(path, 100);
        ASSERT_TRUE(store);
        ASSERT_EQ(store->Add("kept"), StoreResult::kOk);
        ASSERT_EQ(store->Add("gone"), StoreResult::kOk);
        ASSERT_EQ(store->Remove("gone"), StoreResult::kOk);
    }
    std::string error;
    auto store = mcukeeper::SqliteStore::Open(path, 100, error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->size(), 1u);
    EXPECT_EQ(store->Add("kept"), StoreResult::kExists);
    EXPECT_EQ(store->Remove("gone"), StoreResult::kMissing);
}

// While `first` stays open, a second open of the same file in the same process must fail with an
// error mentioning "locked".
TEST(SqliteFileStore, OneStoreFileServesOneKeeper) {
    testutil::TempDir dir;
    const std::string path = dir.path() + "/keeper.db";
    std::string error;
    auto first = mcukeeper::SqliteStore::Open(path, 100, error);
    ASSERT_TRUE(first) << error;
    auto second = mcukeeper::SqliteStore::Open(path, 100, error);
    EXPECT_FALSE(second);
    EXPECT_NE(error.find("locked"), std::string::npos) << error;
}

// Each case builds its path only when run and must yield a null store with a non-empty error. In
// the second case, 1296258379 equals 0x4D43554B, the application_id the keeper writes, and is
// paired here with user_version 9. The third case points into directories that were never created.
TEST(SqliteFileStore, RefusesFilesItCannotUse) {
    testutil::TempDir dir;
    const struct {
        const char* name;
        std::function<std::string()> prepare;  // returns the path to open
    } cases[] = {
        {"not a database",
         [&] {
             const std::string path = dir.path() + "/text.db";
             std::ofstream(path) << std::string(4096, 'x');
             return path;
         }},
        {"a store of a newer keeper",
         [&] {
             const std::string path = dir.path() + "/newer.db";
             sqlite3* db = nullptr;
             EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
             EXPECT_EQ(sqlite3_exec(db,
                                    "PRAGMA application_id=1296258379; PRAGMA user_version=9;"
                                    " CREATE TABLE t(x);",
                                    nullptr, nullptr, nullptr),
                       SQLITE_OK);
             sqlite3_close(db);
             return path;
         }},
        {"missing directory", [&] { return dir.path() + "/no/such/dir/k.db"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.prepare();
        std::string error;
        EXPECT_FALSE(mcukeeper::SqliteStore::Open(path, 100, error));
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
