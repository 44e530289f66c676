#include "sqlite/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/clock.h"

namespace mcukeeper {

namespace {

constexpr int kSchemaVersion = 1;
// Marks a database as a keeper store ("MCUK"), set when the store is made.
constexpr long long kApplicationId = 0x4D43554B;
// The table exactly as keepers create it; a database that holds this table
// alone, unmarked, at version 1, is a store made before stores were marked.
constexpr char kTableSql[] =
    "CREATE TABLE endpoints ( id TEXT PRIMARY KEY NOT NULL,"
    " registered_at INTEGER NOT NULL) WITHOUT ROWID";
// The id of the readiness probe's entry, never committed: no client can
// send it, as ids hold no spaces.
constexpr std::string_view kProbeId = "mcukeeper readiness probe";
// How many invalid stored ids a refusal names.
constexpr int kInvalidIdsShown = 10;

// Binds text without copying: the caller's bytes outlive the statement step.
int BindText(sqlite3_stmt* statement, int index, std::string_view text) {
    return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_STATIC);
}

// Runs a statement that returns no rows we need, and leaves it ready again.
int StepOnce(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return rc;
}

// Runs SQL; on failure `error` says, in words, what could not be done.
bool Exec(sqlite3* db, const char* sql, const char* what, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = std::string(what) + ": " + (message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return false;
}

// Reads one number, or one text when `text` is given.
bool Query(sqlite3* db, const char* sql, const char* what, long long& value, std::string& error,
           std::string* text = nullptr) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        error = std::string(what) + ": " + sqlite3_errmsg(db);
        return false;
    }
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
        value = sqlite3_column_int64(statement, 0);
        if (text != nullptr && sqlite3_column_type(statement, 0) == SQLITE_TEXT) {
            *text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
    } else if (rc == SQLITE_DONE) {
        value = 0;
    } else {
        error = std::string(what) + ": " + sqlite3_errmsg(db);
    }
    sqlite3_finalize(statement);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

// An id as a log shows it: printable ASCII as is, other bytes as \xNN.
std::string Shown(const unsigned char* bytes, std::size_t size) {
    std::string shown = "\"";
    for (std::size_t i = 0; i < size && i < 40; ++i) {
        if (bytes[i] >= 0x20 && bytes[i] < 0x7F && bytes[i] != '"' && bytes[i] != '\\') {
            shown += static_cast<char>(bytes[i]);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", bytes[i]);
            shown += hex;
        }
    }
    shown += size > 40 ? "...\"" : "\"";
    if (size > kMaxIdLength) shown += " (" + std::to_string(size) + " bytes)";
    return shown;
}

// What kind of database an opened file holds, judged before anything is
// written to it.
enum class Kind { kKeeperStore, kEarlierKeeperStore, kEmpty, kForeign };

bool Classify(sqlite3* db, Kind& kind, long long& version, std::string& why, std::string& error) {
    const char* what = "cannot read the store";
    long long application_id = 0;
    long long objects = 0;
    long long keeper_table = 0;
    if (!Query(db, "PRAGMA application_id", what, application_id, error) ||
        !Query(db, "PRAGMA user_version", what, version, error) ||
        !Query(db, "SELECT count(*) FROM sqlite_master", what, objects, error)) {
        return false;
    }
    if (application_id == kApplicationId) {
        kind = Kind::kKeeperStore;
        return true;
    }
    if (application_id != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "it is marked as another application's, id 0x%08llx",
                      static_cast<unsigned long long>(application_id) & 0xFFFFFFFFull);
        why = text;
        kind = Kind::kForeign;
        return true;
    }
    if (objects == 0 && version == 0) {
        kind = Kind::kEmpty;
        return true;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND sql = ?1",
                           -1, &statement, nullptr) != SQLITE_OK) {
        error = std::string(what) + ": " + sqlite3_errmsg(db);
        return false;
    }
    sqlite3_bind_text(statement, 1, kTableSql, -1, SQLITE_STATIC);
    if (sqlite3_step(statement) == SQLITE_ROW) keeper_table = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    if (objects == 1 && keeper_table == 1 && version == kSchemaVersion) {
        kind = Kind::kEarlierKeeperStore;
        return true;
    }
    why =
        "it holds " + std::to_string(objects) + " tables or other objects that are not a keeper's";
    kind = Kind::kForeign;
    return true;
}

}  // namespace

namespace {

// The directory a store path is in, for messages and for its copies.
std::string DirectoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::unique_ptr<SqliteStore> SqliteStore::Open(const std::string& path, std::size_t capacity,
                                               std::string& error) {
    if (path.empty()) return OpenInMemory(capacity, error);
    auto store = OpenFile(path, capacity, error);
    if (store) store->path_ = path;
    return store;
}

std::unique_ptr<SqliteStore> SqliteStore::OpenInMemory(std::size_t capacity, std::string& error) {
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(":memory:", &db, flags, nullptr) != SQLITE_OK) {
        error = std::string("memory store: cannot open: ") +
                (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<SqliteStore> store(new SqliteStore(db, capacity));
    if (!Exec(db, "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF;", "cannot set it up",
              error) ||
        !Exec(db, kTableSql, "cannot create its table", error) || !store->Prepare(error)) {
        error = "memory store: " + error;
        return nullptr;
    }
    return store;
}

std::unique_ptr<SqliteStore> SqliteStore::OpenFile(const std::string& path, std::size_t capacity,
                                                   std::string& error) {
    // Reading a database in write-ahead-log mode makes its log file; when it
    // turns out to be another application's, a log file made here goes again.
    const std::string wal_path = path + "-wal";
    struct stat wal_before {};
    const bool had_wal = stat(wal_path.c_str(), &wal_before) == 0;
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        error = path + ": cannot open: " + (db ? sqlite3_errmsg(db) : "out of memory");
        // A new store cannot be made when its directory is missing or not
        // writable (a state directory nobody made, say): name the directory.
        const std::string dir = DirectoryOf(path);
        struct stat dir_stat {};
        if (stat(dir.c_str(), &dir_stat) != 0) {
            error += errno == ENOENT ? " (the directory " + dir + " does not exist)"
                                     : " (the directory " + dir + ": " + std::strerror(errno) + ")";
        } else if (access(dir.c_str(), W_OK | X_OK) != 0) {
            error += " (the directory " + dir + " is not writable for this user)";
        }
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<SqliteStore> store(new SqliteStore(db, capacity));
    auto fail = [&](const std::string& what) {
        error = path + ": " + what;
        return nullptr;
    };

    // Close without a checkpoint, so that a foreign database in
    // write-ahead-log mode is left exactly as it was found (and see below).
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // The file is held exclusively from here until the store closes, so two
    // keepers never share one and no other program writes it behind the
    // keeper's counts. It also keeps the log's index in this process's
    // memory (no -shm file), and no operation takes a file lock.
    if (!Exec(db, "PRAGMA locking_mode=EXCLUSIVE; BEGIN IMMEDIATE;", "cannot read the store",
              error)) {
        if ((sqlite3_errcode(db) & 0xFF) == SQLITE_BUSY) {
            return fail(std::string("cannot lock the store, another program holds it: ") +
                        sqlite3_errmsg(db));
        }
        return fail(error);
    }
    Kind kind = Kind::kForeign;
    long long version = 0;
    std::string why;
    if (!Classify(db, kind, version, why, error)) return fail(error);
    switch (kind) {
        case Kind::kForeign: {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            store.reset();
            struct stat wal_after {};
            if (!had_wal && stat(wal_path.c_str(), &wal_after) == 0 && wal_after.st_size == 0) {
                unlink(wal_path.c_str());
            }
            return fail("not a keeper store (" + why + "); refusing to use it, left unchanged");
        }
        case Kind::kKeeperStore:
            if (version > kSchemaVersion) {
                return fail("store written by a newer keeper (format " + std::to_string(version) +
                            ")");
            }
            break;
        case Kind::kEmpty: {
            const std::string create = std::string("PRAGMA application_id=") +
                                       std::to_string(kApplicationId) + "; " + kTableSql +
                                       "; PRAGMA user_version=" + std::to_string(kSchemaVersion);
            if (!Exec(db, create.c_str(), "cannot create the store", error)) return fail(error);
            break;
        }
        case Kind::kEarlierKeeperStore: {
            // Mark it now. Where that cannot be written (a full disk, say)
            // it is served unmarked and marked at a later start.
            const std::string mark =
                std::string("PRAGMA application_id=") + std::to_string(kApplicationId);
            if (!Exec(db, mark.c_str(), "cannot mark the store", error)) {
                sqlite3_exec(db, "ROLLBACK; BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            }
            break;
        }
    }
    if (!Exec(db, "COMMIT", "cannot write the store", error)) return fail(error);

    // A write-ahead log synced at every commit. Once the store is in that
    // mode, a start writes nothing: a keeper starts on a full disk and
    // serves look-ups, refusing registrations until there is room.
    long long ignored = 0;
    std::string mode;
    if (!Query(db, "PRAGMA journal_mode=WAL", "cannot switch to a write-ahead log", ignored, error,
               &mode)) {
        return fail(error);
    }
    if (mode != "wal")
        return fail("cannot switch to a write-ahead log (the mode stays " + mode + ")");
    const std::string settings =
        "PRAGMA synchronous=FULL; PRAGMA journal_size_limit=" + std::to_string(kLogSizeLimit) +
        "; BEGIN IMMEDIATE; COMMIT;";
    if (!Exec(db, settings.c_str(), "cannot lock the store", error)) return fail(error);
    // The store closes without a checkpoint too: every acknowledged change
    // is in the synced write-ahead log already, which the next open reads,
    // and a checkpoint at close would cost two more syncs between a stop
    // signal and the exit. Checkpoints happen while serving, as the log
    // grows.

    if (!store->CheckIds(error) || !store->Prepare(error)) return fail(error);
    return store;
}

bool SqliteStore::CheckIds(std::string& error) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT id FROM endpoints", -1, &statement, nullptr) != SQLITE_OK) {
        error = std::string("cannot read the registrations: ") + sqlite3_errmsg(db_);
        return false;
    }
    std::size_t count = 0;
    std::size_t invalid = 0;
    std::string shown;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        ++count;
        const bool text = sqlite3_column_type(statement, 0) == SQLITE_TEXT;
        const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 0));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, 0));
        const std::string_view id(reinterpret_cast<const char*>(bytes), size);
        if (text && IsValidId(id)) continue;
        if (++invalid <= kInvalidIdsShown) {
            shown += (invalid > 1 ? ", " : "") + Shown(bytes, size);
            if (!text) shown += " (not text)";
        }
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) {
        error = std::string("cannot read the registrations: ") + sqlite3_errmsg(db_);
        return false;
    }
    if (invalid > 0) {
        error = std::to_string(invalid) + " stored ids break the id rules (1 to " +
                std::to_string(kMaxIdLength) + " characters, each 0x21-0x7E): " + shown +
                (invalid > kInvalidIdsShown ? ", ..." : "") +
                "; delete or correct these rows of the endpoints table and start again";
        return false;
    }
    count_ = count;
    return true;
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
        {&list_, "SELECT id, registered_at FROM endpoints WHERE id > ?1 ORDER BY id LIMIT ?2"},
        {&begin_, "BEGIN"},
        {&commit_, "COMMIT"},
        {&rollback_, "ROLLBACK"},
    };
    for (const auto& s : statements) {
        if (sqlite3_prepare_v3(db_, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.statement, nullptr) !=
            SQLITE_OK) {
            error = std::string("cannot prepare the store's queries: ") + sqlite3_errmsg(db_);
            return false;
        }
    }
    return true;
}

SqliteStore::~SqliteStore() {
    for (sqlite3_stmt* statement :
         {insert_, delete_, exists_, from_, after_, list_, begin_, commit_, rollback_}) {
        sqlite3_finalize(statement);
    }
    sqlite3_close(db_);
}

void SqliteStore::NoteFailure() {
    failure_ = sqlite3_errmsg(db_);
    // An I/O error says what it was doing only in its extended code. (The
    // system's error number is not kept reliably: it is read after the
    // failed call, once other calls may have replaced it.)
    const struct {
        int code;
        const char* doing;
    } io_errors[] = {
        {SQLITE_IOERR_READ, "reading"},        {SQLITE_IOERR_SHORT_READ, "reading"},
        {SQLITE_IOERR_WRITE, "writing"},       {SQLITE_IOERR_FSYNC, "syncing"},
        {SQLITE_IOERR_DIR_FSYNC, "syncing"},   {SQLITE_IOERR_TRUNCATE, "truncating"},
        {SQLITE_IOERR_FSTAT, "reading sizes"}, {SQLITE_IOERR_SHMMAP, "mapping the log index"},
    };
    const int code = sqlite3_extended_errcode(db_);
    for (const auto& e : io_errors) {
        if (e.code == code) failure_ += std::string(" while ") + e.doing;
    }
}

bool SqliteStore::Contains(std::string_view id) {
    BindText(exists_, 1, id);
    return StepOnce(exists_) == SQLITE_ROW;
}

bool SqliteStore::TransactionIntact() const {
    return !in_transaction_ || sqlite3_get_autocommit(db_) == 0;
}

bool SqliteStore::Begin() {
    if (in_transaction_) return false;
    if (StepOnce(begin_) != SQLITE_DONE) {
        NoteFailure();
        return false;
    }
    in_transaction_ = true;
    count_at_begin_ = count_;
    return true;
}

bool SqliteStore::Commit() {
    if (!in_transaction_) return false;
    // A transaction SQLite ended by itself failed earlier, its reason noted
    // then.
    if (!TransactionIntact()) {
        Rollback();
        return false;
    }
    if (StepOnce(commit_) != SQLITE_DONE) {
        NoteFailure();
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

bool SqliteStore::Probe() {
    if (!Begin()) return false;
    BindText(insert_, 1, kProbeId);
    sqlite3_bind_int64(insert_, 2, 0);
    bool written = StepOnce(insert_) == SQLITE_DONE;
    if (written) {
        BindText(delete_, 1, kProbeId);
        written = StepOnce(delete_) == SQLITE_DONE;
    }
    if (!written) {
        NoteFailure();
        Rollback();
        return false;
    }
    return Commit();
}

StoreResult SqliteStore::Add(std::string_view id) {
    if (!TransactionIntact()) return StoreResult::kError;
    if (count_ >= capacity_) return Contains(id) ? StoreResult::kExists : StoreResult::kFull;
    BindText(insert_, 1, id);
    sqlite3_bind_int64(insert_, 2, static_cast<sqlite3_int64>(std::time(nullptr)));
    const int rc = StepOnce(insert_);
    if (rc == SQLITE_DONE) {
        ++count_;
        return StoreResult::kOk;
    }
    if ((rc & 0xFF) == SQLITE_CONSTRAINT) return StoreResult::kExists;
    NoteFailure();
    return StoreResult::kError;
}

StoreResult SqliteStore::Remove(std::string_view id) {
    if (!TransactionIntact()) return StoreResult::kError;
    BindText(delete_, 1, id);
    if (StepOnce(delete_) != SQLITE_DONE) {
        NoteFailure();
        return StoreResult::kError;
    }
    if (sqlite3_changes(db_) == 0) return StoreResult::kMissing;
    --count_;
    return StoreResult::kOk;
}

StoreResult SqliteStore::FindNext(std::string_view prefix, std::string_view after,
                                  char (&out)[kIdSize]) {
    // Ids starting with the prefix are those in [prefix, upper).
    if (FilterMatchesNone(prefix)) return StoreResult::kNotFound;
    char upper[kIdSize + 1];
    const std::string_view upper_text = PrefixUpperBound(prefix, upper);
    sqlite3_stmt* statement = after < prefix ? from_ : after_;
    BindText(statement, 1, after < prefix ? prefix : after);
    BindText(statement, 2, upper_text);
    const int rc = sqlite3_step(statement);
    StoreResult result = StoreResult::kError;
    if (rc == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        const int size = sqlite3_column_bytes(statement, 0);
        CopyId(
            std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)),
            out);
        result = StoreResult::kOk;
    } else if (rc == SQLITE_DONE) {
        result = StoreResult::kNotFound;
    } else {
        NoteFailure();
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return result;
}

bool SqliteStore::List(std::string_view after, std::size_t limit, std::vector<Registration>& out) {
    out.clear();
    BindText(list_, 1, after);
    sqlite3_bind_int64(list_, 2, static_cast<sqlite3_int64>(limit));
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(list_)) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(list_, 0);
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(list_, 0));
        out.push_back({std::string(reinterpret_cast<const char*>(text), size),
                       static_cast<std::int64_t>(sqlite3_column_int64(list_, 1))});
    }
    sqlite3_reset(list_);
    sqlite3_clear_bindings(list_);
    return rc == SQLITE_DONE;
}

std::int64_t SqliteStore::LogBytes() const {
    if (path_.empty()) return -1;
    struct stat log {};
    if (stat((path_ + "-wal").c_str(), &log) != 0) return errno == ENOENT ? 0 : -1;
    return static_cast<std::int64_t>(log.st_size);
}

namespace {

// Bytes 18 and 19 of an SQLite file: the file format versions for writing
// and reading, 1 with a rollback journal, 2 with a write-ahead log.
constexpr off_t kFormatVersions = 18;
// Pages per backup step: the first step's, and the bounds the size moves
// within as it follows the time the steps take.
constexpr int kFirstStepPages = 16;
constexpr int kFewestStepPages = 4;
constexpr int kMostStepPages = 4096;
// The copy's page cache: pages beyond it are written out as the copy goes.
constexpr int kCopyCachePages = 64;

// A copy made with SQLite's online backup from the store's own connection:
// between two steps the keeper's commits on that connection are written
// into the copy as well (SQLite does that for a backup made from the
// connection that writes), so the copy never starts over, holds no read
// transaction between steps, and keeps the log from growing.
class SqliteCopy : public StoreCopy {
  public:
    SqliteCopy(sqlite3* source, sqlite3* copy, sqlite3_backup* backup, int fd)
        : source_(source), copy_(copy), backup_(backup), fd_(fd) {}
    ~SqliteCopy() override {
        if (backup_ != nullptr) sqlite3_backup_finish(backup_);
        sqlite3_close(copy_);
        if (fd_ >= 0) close(fd_);
    }
    SqliteCopy(const SqliteCopy&) = delete;
    SqliteCopy& operator=(const SqliteCopy&) = delete;

    Progress Step(std::int64_t budget_ns) override {
        // After the last pages, closing the copy and checkpointing the
        // store's log get a pass each.
        if (stage_ == Stage::kClosing) return Close();
        if (stage_ == Stage::kCheckpointing) return Checkpoint();
        const std::int64_t start = NowUs();
        const int rc = sqlite3_backup_step(backup_, pages_);
        FitStep((NowUs() - start) * 1000, budget_ns);
        if (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return Progress::kCopying;
        if (rc == SQLITE_DONE) {
            stage_ = Stage::kClosing;
            return Progress::kCopying;
        }
        failure_ = std::string("cannot copy the store: ") + sqlite3_errmsg(copy_);
        return (rc & 0xFF) == SQLITE_FULL ? Progress::kNoRoom : Progress::kFailed;
    }

    int TakeFile(std::uint64_t& size) override {
        size = size_;
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    std::string failure() const override { return failure_; }

  private:
    // Halves the step after one over budget, doubles it after one well
    // within it.
    void FitStep(std::int64_t spent_ns, std::int64_t budget_ns) {
        if (spent_ns > budget_ns) {
            pages_ = std::max(kFewestStepPages, pages_ / 2);
        } else if (spent_ns < budget_ns / 4) {
            pages_ = std::min(kMostStepPages, pages_ * 2);
        }
    }

    // After the last step: the copy closed and made a database of one file
    // (as copied, its header names a write-ahead log, which a copy has no
    // use for; the keeper switches a restored store back at its start).
    Progress Close() {
        const int finished = sqlite3_backup_finish(backup_);
        backup_ = nullptr;
        const int closed = sqlite3_close(copy_);
        copy_ = nullptr;
        static const char kRollbackJournal[2] = {1, 1};
        struct stat file {};
        if (finished != SQLITE_OK || closed != SQLITE_OK ||
            pwrite(fd_, kRollbackJournal, sizeof kRollbackJournal, kFormatVersions) !=
                static_cast<ssize_t>(sizeof kRollbackJournal) ||
            fstat(fd_, &file) != 0) {
            failure_ = std::string("cannot finish the copy: ") +
                       (finished != SQLITE_OK ? sqlite3_errstr(finished)
                        : closed != SQLITE_OK ? sqlite3_errstr(closed)
                                              : std::strerror(errno));
            return finished == SQLITE_FULL || errno == ENOSPC ? Progress::kNoRoom
                                                              : Progress::kFailed;
        }
        size_ = static_cast<std::uint64_t>(file.st_size);
        stage_ = Stage::kCheckpointing;
        return Progress::kCopying;
    }

    // Then whatever the store's log holds goes into the store file, and
    // the log is cut back to nothing: a sync of the store file, as SQLite's
    // own checkpoints take. Should that fail (a full disk), the log is cut
    // back to kLogSizeLimit at a later checkpoint all the same.
    Progress Checkpoint() {
        sqlite3_wal_checkpoint_v2(source_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        return Progress::kDone;
    }

    sqlite3* source_;
    sqlite3* copy_;
    sqlite3_backup* backup_;
    int fd_;
    int pages_ = kFirstStepPages;
    enum class Stage { kCopying, kClosing, kCheckpointing };
    Stage stage_ = Stage::kCopying;
    std::uint64_t size_ = 0;
    std::string failure_;
};

}  // namespace

std::unique_ptr<StoreCopy> SqliteStore::StartCopy(bool& no_room, std::string& why) {
    no_room = false;
    if (path_.empty()) {
        why = "a memory store is not copied";
        return nullptr;
    }
    const std::string dir = DirectoryOf(path_);
    if (!HasRoomForCopy(dir, no_room, why)) return nullptr;
    // A name no one can guess, made here (no planted file or link is
    // used), and unlinked as soon as SQLite has it open: from then on the
    // copy lives in the two descriptors only and goes with them, whether
    // the keeper finishes, fails or is killed.
    std::string name = dir + "/.mcukeeper-copy-XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        no_room = errno == ENOSPC || errno == EDQUOT;
        why = dir + ": cannot make a file for the copy: " + std::strerror(errno);
        return nullptr;
    }
    sqlite3* copy = nullptr;
    const int opened =
        sqlite3_open_v2(name.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    unlink(name.c_str());
    // The copy is written once, in order, and is worth nothing until it is
    // complete: no journal, no sync. Its pages are written as they are
    // copied (a small page cache spills them), not all at its last step,
    // which would then take as long as the whole copy's writing.
    const std::string setup =
        "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
        " PRAGMA cache_size=" +
        std::to_string(kCopyCachePages);
    sqlite3_backup* backup = nullptr;
    if (opened == SQLITE_OK && Exec(copy, setup.c_str(), "cannot set up the copy", why)) {
        backup = sqlite3_backup_init(copy, "main", db_, "main");
        if (backup == nullptr) why = std::string("cannot start the copy: ") + sqlite3_errmsg(copy);
    } else if (opened != SQLITE_OK) {
        why = std::string("cannot open the copy: ") +
              (copy != nullptr ? sqlite3_errmsg(copy) : "out of memory");
    }
    if (backup == nullptr) {
        sqlite3_close(copy);
        close(fd);
        return nullptr;
    }
    return std::make_unique<SqliteCopy>(db_, copy, backup, fd);
}

bool SqliteStore::HasRoomForCopy(const std::string& dir, bool& no_room, std::string& why) {
    long long pages = 0;
    long long page_size = 0;
    if (!Query(db_, "PRAGMA page_count", "cannot read the store's size", pages, why) ||
        !Query(db_, "PRAGMA page_size", "cannot read the store's size", page_size, why)) {
        return false;
    }
    // The store's size, and room for its log besides: a copy must not take
    // the room the registrations need.
    const unsigned long long needed =
        static_cast<unsigned long long>(pages * page_size + kLogSizeLimit);
    struct statvfs fs {};
    if (statvfs(dir.c_str(), &fs) != 0) return true;  // the copy itself finds out
    const unsigned long long free_bytes =
        static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_frsize);
    if (free_bytes >= needed) return true;
    no_room = true;
    why = dir + " has " + std::to_string(free_bytes / 1024) + " KiB free, a copy needs " +
          std::to_string(needed / 1024) + " KiB (the store and room for its log)";
    return false;
}

}  // namespace mcukeeper
