// Registrations kept in an SQLite database: a file (durable, the default) or
// memory. Every statement is prepared once. Outside Begin/Commit each
// registration or removal is its own transaction; the keeper groups the
// requests of one event-loop pass into one transaction, committed (and, for a
// file, synced) before any of their replies is sent, so an acknowledgement is
// only ever sent for a change on disk.
#ifndef MCUKEEPER_SQLITE_SQLITE_STORE_H
#define MCUKEEPER_SQLITE_SQLITE_STORE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/store.h"
#include "core/store_copy.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mcukeeper {

// The write-ahead log is cut back to this size whenever SQLite starts it
// again after a checkpoint (PRAGMA journal_size_limit). It is more than the
// log reaches between SQLite's own checkpoints (1000 pages, 4 MiB, plus one
// batch), so in steady use it is never cut back and grown again.
constexpr long long kLogSizeLimit = 8 * 1024 * 1024;

class SqliteStore : public Store, public StoreCopier {
  public:
    // Opens (creating if needed) the store at `path`, or an in-memory store
    // when `path` is empty. The file is held exclusively while open, so two
    // keepers never share one and no other program reads or writes it (a
    // store's operations take no file locks); copies are made by the keeper
    // itself (StartCopy). A missing or zero-byte file becomes a new store; a
    // database that is not a keeper store is refused and left unchanged, and
    // so is a store holding ids that break the id rules. Returns null and
    // sets `error` (naming the file) on failure.
    static std::unique_ptr<SqliteStore> Open(const std::string& path, std::size_t capacity,
                                             std::string& error);
    ~SqliteStore() override;

    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    StoreResult Add(std::string_view id) override;
    StoreResult Remove(std::string_view id) override;
    StoreResult FindNext(std::string_view prefix, std::string_view after,
                         char (&out)[kIdSize]) override;
    bool Begin() override;
    bool Commit() override;
    void Rollback() override;
    bool List(std::string_view after, std::size_t limit, std::vector<Registration>& out) override;
    // Adds and removes an id no client can send (it holds spaces) in one
    // transaction, committed and synced like a registration.
    bool Probe() override;
    // SQLite's message for the last failure, with what it was doing for an
    // I/O error ("disk I/O error while writing").
    std::string LastFailure() const override { return failure_; }
    void SetCapacity(std::size_t capacity) override { capacity_ = capacity; }

    std::size_t size() const { return count_; }

    // A copy of the file store into an unlinked file in its directory, made
    // with SQLite's online backup a step at a time; the log is checkpointed
    // and cut back once the copy is complete. Null with `why` for a memory
    // store, when the directory's file system has less room than the store
    // plus kLogSizeLimit (`no_room`), or when the file cannot be made. One
    // copy at a time; the store must outlive it.
    std::unique_ptr<StoreCopy> StartCopy(bool& no_room, std::string& why) override;
    // The size of the store's write-ahead log in bytes (-1 for a memory
    // store or when it cannot be read).
    std::int64_t LogBytes() const;

  private:
    explicit SqliteStore(sqlite3* db, std::size_t capacity) : db_(db), capacity_(capacity) {}
    static std::unique_ptr<SqliteStore> OpenInMemory(std::size_t capacity, std::string& error);
    static std::unique_ptr<SqliteStore> OpenFile(const std::string& path, std::size_t capacity,
                                                 std::string& error);
    bool Prepare(std::string& error);
    // Whether `dir` has room for a copy of the store; `why` when not.
    bool HasRoomForCopy(const std::string& dir, bool& no_room, std::string& why);
    // Counts the stored ids; fails, naming them, when any breaks the id rules.
    bool CheckIds(std::string& error);
    bool Contains(std::string_view id);
    // False when a transaction was begun and SQLite has since ended it (an
    // I/O error or a full disk rolls it back): nothing more may be written
    // until the batch is rolled back, or the rest of it would be committed
    // statement by statement.
    bool TransactionIntact() const;
    // Keeps SQLite's reason for a failed call, read before anything else
    // the connection does replaces it.
    void NoteFailure();

    sqlite3* db_;
    std::size_t capacity_;
    std::size_t count_ = 0;
    std::size_t count_at_begin_ = 0;
    bool in_transaction_ = false;
    std::string path_;  // empty for a memory store
    std::string failure_;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* delete_ = nullptr;
    sqlite3_stmt* exists_ = nullptr;
    sqlite3_stmt* from_ = nullptr;   // smallest id in [lower, upper)
    sqlite3_stmt* after_ = nullptr;  // smallest id in (lower, upper)
    sqlite3_stmt* list_ = nullptr;   // registrations after ?1, at most ?2
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* rollback_ = nullptr;
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_SQLITE_SQLITE_STORE_H
