/*
 * Keeps registrations in one SQLite table keyed by id. Open configures the connection, refuses a
 * newer schema, creates the table if needed, seeds the in-memory count from it and prepares the
 * reusable statements. Add and Remove change the table and keep count_ in step with it, while
 * Begin, Commit and Rollback wrap the prepared BEGIN, COMMIT and ROLLBACK and put count_ back when
 * a batch is undone. Each statement is bound, stepped, reset and cleared so the next call starts
 * fresh. FindNext turns an id prefix into a half-open range query on the key.
 */
#include "sqlite_store.h"

#include <sqlite3.h>

#include <cstring>
#include <ctime>

namespace mcukeeper {

namespace {

// Open refuses a store whose user_version is above this, then writes version 1.
constexpr int kSchemaVersion = 1;

// Binds text without copying: the caller's bytes outlive the statement step.
int BindText(sqlite3_stmt* statement, int index, std::string_view text) {
    // SQLITE_STATIC keeps only the pointer, so the bytes must stay valid until the statement is
    // reset; the explicit length means no terminating NUL is needed.
    return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_STATIC);
}

// Runs a statement that returns no rows we need, and leaves it ready again.
int StepOnce(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    // Resetting and clearing here leaves the statement reusable with no old bindings; the caller
    // still gets the step's own result code.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return rc;
}

bool Exec(sqlite3* db, const char* sql, std::string& error) {
    char* message = nullptr;
    // sqlite3_exec runs the semicolon-separated statements in order and stops at the first that
    // fails.
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = std::string(sql) + ": " + (message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return false;
}

bool QueryInt(sqlite3* db, const char* sql, long long& value, std::string& error) {
    sqlite3_stmt* statement = nullptr;
    // The value is left untouched on every failure, and the statement is finalized on every path
    // after a successful prepare.
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        error = std::string(sql) + ": " + sqlite3_errmsg(db);
        return false;
    }
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) value = sqlite3_column_int64(statement, 0);
    // A query that returns no row (SQLITE_DONE) also counts as a failure.
    if (rc != SQLITE_ROW) error = std::string(sql) + ": " + sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    return rc == SQLITE_ROW;
}

}  // namespace

std::unique_ptr<SqliteStore> SqliteStore::Open(const std::string& path, std::size_t capacity,
                                               std::string& error) {
    const bool in_memory = path.empty();
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(in_memory ? ":memory:" : path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // A failed open can still hand back a handle that must be closed; a null handle means
        // SQLite could not allocate one.
        error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    // From here on, returning null destroys the store, and its destructor closes the connection.
    std::unique_ptr<SqliteStore> store(new SqliteStore(db, capacity));

    // A file store: write-ahead log synced at every commit, and an exclusive
    // lock taken at once (BEGIN IMMEDIATE) and held until the store closes.
    const char* setup = in_memory ? "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF;"
                                  : "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL;"
                                    " PRAGMA synchronous=FULL; BEGIN IMMEDIATE; COMMIT;";
    if (!Exec(db, setup, error)) {
        // Prefixes the file name (or "memory store") to the failing SQL and its message.
        error = (in_memory ? std::string("memory store: ") : path + ": ") + error;
        return nullptr;
    }
    long long version = 0;
    if (!QueryInt(db, "PRAGMA user_version", version, error)) return nullptr;
    // A new or empty file reads 0; a newer schema is refused before CREATE TABLE can touch it.
    if (version > kSchemaVersion) {
        error = path + ": store written by a newer keeper (schema " + std::to_string(version) + ")";
        return nullptr;
    }
    // IF NOT EXISTS leaves an existing table and its rows alone; with WITHOUT ROWID the rows are
    // kept in id order, which the range queries in FindNext rely on.
    if (!Exec(db,
              "CREATE TABLE IF NOT EXISTS endpoints ("
              " id TEXT PRIMARY KEY NOT NULL,"
              " registered_at INTEGER NOT NULL) WITHOUT ROWID;"
              "PRAGMA user_version=1;",
              error)) {
        return nullptr;
    }
    long long count = 0;
    if (!QueryInt(db, "SELECT count(*) FROM endpoints", count, error)) return nullptr;
    // Counted once here; Add, Remove and Rollback keep count_ current afterwards.
    store->count_ = static_cast<std::size_t>(count);
    if (!store->Prepare(error)) return nullptr;
    return store;
}

bool SqliteStore::Prepare(std::string& error) {
    struct {
        sqlite3_stmt** statement;
        const char* sql;
    } const statements[] = {
        {&insert_, "INSERT INTO endpoints(id, registered_at) VALUES(?1, ?2)"},
        {&delete_, "DELETE FROM endpoints WHERE id = ?1"},
        {&exists_, "SELECT 1 FROM endpoints WHERE id = ?1"},
        {&from_, "SELECT id FROM endpoints WHERE id >= ?1 AND id < ?2 ORDER BY id LIMIT 1"},
        {&after_, "SELECT id FROM endpoints WHERE id > ?1 AND id < ?2 ORDER BY id LIMIT 1"},
        {&begin_, "BEGIN"},
        {&commit_, "COMMIT"},
        {&rollback_, "ROLLBACK"},
    };
    for (const auto& s : statements) {
        // PERSISTENT because each statement is reused for the store's whole life; on failure, the
        // statements already prepared are finalized by the destructor.
        if (sqlite3_prepare_v3(db_, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.statement, nullptr) !=
            SQLITE_OK) {
            error = std::string(s.sql) + ": " + sqlite3_errmsg(db_);
            return false;
        }
    }
    return true;
}

SqliteStore::~SqliteStore() {
    // Every statement is finalized before sqlite3_close, which refuses to close a connection that
    // still has statements.
    for (sqlite3_stmt* statement :
         {insert_, delete_, exists_, from_, after_, begin_, commit_, rollback_}) {
        sqlite3_finalize(statement);
    }
    sqlite3_close(db_);
}

const char* SqliteStore::LastError() const { return sqlite3_errmsg(db_); }

bool SqliteStore::Contains(std::string_view id) {
    BindText(exists_, 1, id);
    return StepOnce(exists_) == SQLITE_ROW;
}

bool SqliteStore::TransactionIntact() const {
    // Autocommit being on while in_transaction_ is set means SQLite has already ended the batch
    // itself.
    return !in_transaction_ || sqlite3_get_autocommit(db_) == 0;
}

bool SqliteStore::Begin() {
    if (in_transaction_) return false;
    if (StepOnce(begin_) != SQLITE_DONE) return false;
    in_transaction_ = true;
    // Snapshot so that Rollback can undo the count changes made by the batch.
    count_at_begin_ = count_;
    return true;
}

bool SqliteStore::Commit() {
    if (!in_transaction_) return false;
    // A batch SQLite already ended is not committed; that case and a failed COMMIT both go through
    // Rollback, which restores count_.
    if (!TransactionIntact() || StepOnce(commit_) != SQLITE_DONE) {
        Rollback();
        return false;
    }
    in_transaction_ = false;
    return true;
}

void SqliteStore::Rollback() {
    if (!in_transaction_) return;
    // SQLite may have rolled back already (after an I/O error); then there
    // is no transaction left to end.
    if (sqlite3_get_autocommit(db_) == 0) StepOnce(rollback_);
    count_ = count_at_begin_;
    in_transaction_ = false;
}

StoreResult SqliteStore::Add(std::string_view id) {
    if (!TransactionIntact()) return StoreResult::kError;
    // At capacity, an id already stored still reports kExists: with capacity 2 and count 2, a
    // stored id gives kExists and a new id gives kFull.
    if (count_ >= capacity_) return Contains(id) ? StoreResult::kExists : StoreResult::kFull;
    BindText(insert_, 1, id);
    sqlite3_bind_int64(insert_, 2, static_cast<sqlite3_int64>(std::time(nullptr)));
    const int rc = StepOnce(insert_);
    if (rc == SQLITE_DONE) {
        ++count_;
        return StoreResult::kOk;
    }
    // Masking to the primary code catches a primary-key clash whether or not extended result codes
    // are on.
    return (rc & 0xFF) == SQLITE_CONSTRAINT ? StoreResult::kExists : StoreResult::kError;
}

StoreResult SqliteStore::Remove(std::string_view id) {
    if (!TransactionIntact()) return StoreResult::kError;
    BindText(delete_, 1, id);
    if (StepOnce(delete_) != SQLITE_DONE) return StoreResult::kError;
    // Deleting an absent id succeeds with zero changed rows, reported as kMissing.
    if (sqlite3_changes(db_) == 0) return StoreResult::kMissing;
    --count_;
    return StoreResult::kOk;
}

StoreResult SqliteStore::FindNext(std::string_view prefix, std::string_view after,
                                  char (&out)[kIdSize]) {
    // Ids starting with the prefix are those in [prefix, upper), where upper
    // is the prefix with its last character raised by one. Ids are printable
    // ASCII, so DEL (0x7F) is above every id and bounds the empty prefix.
    char upper[kIdSize + 1];
    std::string_view upper_text;
    if (prefix.empty()) {
        upper_text = "\x7F";
    } else if (prefix.size() > kMaxIdLength) {
        return StoreResult::kNotFound;  // longer than any id
    } else {
        std::memcpy(upper, prefix.data(), prefix.size());
        // Raises the last character, so "ab" becomes "ac".
        upper[prefix.size() - 1] = static_cast<char>(upper[prefix.size() - 1] + 1);
        upper_text = std::string_view(upper, prefix.size());
    }
    // With prefix "ab" and after "", from_ searches [ab, ac); with after "abx", after_ searches
    // (abx, ac), so resuming skips the id returned last.
    sqlite3_stmt* statement = after < prefix ? from_ : after_;
    BindText(statement, 1, after < prefix ? prefix : after);
    BindText(statement, 2, upper_text);
    // Stepped directly, not through StepOnce, because the column must be read before the reset
    // frees it.
    const int rc = sqlite3_step(statement);
    StoreResult result = StoreResult::kError;
    if (rc == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        const int size = sqlite3_column_bytes(statement, 0);
        // The id is copied out before the reset below frees the column text.
        CopyId(
            std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)),
            out);
        result = StoreResult::kOk;
    } else if (rc == SQLITE_DONE) {
        result = StoreResult::kNotFound;
    }
    // Reset and cleared on every outcome, so an error leaves the statement reusable.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return result;
}

}  // namespace mcukeeper
