// Backing up a running keeper's registry and restoring it, as docs/keeper.md
// tells operators to: the SQLite store copied online with the sqlite3 shell
// ("VACUUM INTO") while clients register, and the PostgreSQL registry with
// pg_dump and pg_restore. A copy must be a sound database holding every
// registration acknowledged before the copy began, and a keeper started on
// the restored registry must serve it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keeper_load.h"
#include "keeper_test_util.h"
#include "process_util.h"
#if MCUKEEPER_WITH_POSTGRES
#include "pg_server.h"
#endif

namespace {

using testutil::KeeperProcess;

// Clients registering fresh ids until stopped, keeping the ids acknowledged
// in the order their acknowledgements came.
class Writers {
  public:
    Writers(std::uint16_t port, int threads, std::string tag) {
        for (int t = 0; t < threads; ++t) {
            threads_.emplace_back([this, port, t, tag] {
                for (long i = 0; !stop_; ++i) {
                    const std::string id = tag + std::to_string(t) + "-" + std::to_string(i);
                    if (keeperload::Register(port, id) != 0) {
                        ++refused_;
                        continue;
                    }
                    std::lock_guard<std::mutex> lock(mutex_);
                    acked_.push_back(id);
                }
            });
        }
    }
    ~Writers() { Stop(); }
    void Stop() {
        stop_ = true;
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    // Registrations refused or left without a reply: none while a copy is
    // taken.
    long refused() const { return refused_; }
    // Every id acknowledged so far.
    std::vector<std::string> Acked() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return acked_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long> refused_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> acked_;
    std::vector<std::thread> threads_;
};

// The ids of an SQLite store, read with SQLite itself; `sound` tells whether
// its integrity check passed.
std::set<std::string> StoredIds(const std::string& path, bool& sound) {
    std::set<std::string> ids;
    sound = false;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return ids;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        sound = text != nullptr && std::string(reinterpret_cast<const char*>(text)) == "ok";
    }
    sqlite3_finalize(statement);
    if (sqlite3_prepare_v2(db, "SELECT id FROM endpoints", -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            ids.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return ids;
}

// Adds `count` registrations to a stopped keeper's store in one
// transaction: a large registry without a long test.
void AddRegistrations(const std::string& path, int count) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO endpoints VALUES (?1, 0)", -1, &insert, nullptr),
              SQLITE_OK);
    for (int i = 0; i < count; ++i) {
        const std::string id = "seed-" + std::to_string(i);
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// How many of `ids` are missing from `stored`, with the first one named.
std::string Missing(const std::vector<std::string>& ids, const std::set<std::string>& stored) {
    std::size_t missing = 0;
    std::string first;
    for (const auto& id : ids) {
        if (stored.count(id)) continue;
        if (missing++ == 0) first = id;
    }
    return missing == 0 ? "" : std::to_string(missing) + " missing, first " + first;
}

TEST(KeeperBackup, SqliteCopiedOnlineUnderWritersAndRestored) {
    testutil::TempDir dir;
    const std::string db = dir.path() + "/k.db";
    const std::string log = dir.path() + "/keeper.log";
    {
        KeeperProcess keeper;
        ASSERT_TRUE(keeper.Start({"--db", db}, log)) << keeper.error();
        ASSERT_EQ(keeper.Stop(), 0);
    }
    constexpr int kSeeded = 30000;
    AddRegistrations(db, kSeeded);

    KeeperProcess keeper;
    ASSERT_TRUE(keeper.Start({"--db", db, "--max-endpoints", "1000000"}, log)) << keeper.error();
    // A second keeper on the same store refuses to start while readers may
    // open it.
    {
        KeeperProcess rival;
        EXPECT_FALSE(rival.Start({"--db", db}, dir.path() + "/rival.log"));
        EXPECT_EQ(rival.Wait(5000), 1);
        EXPECT_NE(testutil::ReadFile(dir.path() + "/rival.log").find("locked by another keeper"),
                  std::string::npos);
    }

    Writers writers(keeper.port(), 8, "w");
    std::string last_copy;
    std::vector<std::string> acked_before_last;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("copy " + std::to_string(round));
        const std::vector<std::string> acked_before = writers.Acked();
        const std::string copy = dir.path() + "/copy-" + std::to_string(round) + ".db";
        const auto result =
            testutil::RunProcess({"sqlite3", db, "VACUUM INTO '" + copy + "'"}, {}, 60000);
        ASSERT_EQ(result.exit_status, 0) << result.output;
        bool sound = false;
        const std::set<std::string> stored = StoredIds(copy, sound);
        EXPECT_TRUE(sound);
        EXPECT_GE(stored.size(), kSeeded + acked_before.size());
        EXPECT_EQ(Missing(acked_before, stored), "");
        last_copy = copy;
        acked_before_last = acked_before;
    }
    writers.Stop();
    EXPECT_GT(writers.Acked().size(), acked_before_last.size()) << "the writers made no progress";
    EXPECT_EQ(writers.refused(), 0);
    ASSERT_EQ(keeper.Stop(), 0);

    // Restore: the copy takes the store's place, its log files go.
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((db + suffix).c_str());
    ASSERT_EQ(std::rename(last_copy.c_str(), db.c_str()), 0);
    bool sound = false;
    const std::size_t restored = StoredIds(db, sound).size();
    KeeperProcess again;
    const std::string restored_log = dir.path() + "/restored.log";
    ASSERT_TRUE(again.Start({"--db", db, "--max-endpoints", "1000000"}, restored_log))
        << again.error();
    // The start line follows the listening line.
    const std::string start_line = std::to_string(restored) + " registrations in " + db;
    for (int i = 0;
         i < 100 && testutil::ReadFile(restored_log).find(start_line) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(testutil::ReadFile(restored_log).find(start_line), std::string::npos)
        << testutil::ReadFile(restored_log);
    ASSERT_FALSE(acked_before_last.empty());
    // Registered already: refused with code 2.
    EXPECT_EQ(keeperload::Register(again.port(), acked_before_last.back()), 2);
    EXPECT_EQ(keeperload::Register(again.port(), "seed-0"), 2);
    EXPECT_EQ(again.Stop(), 0);
}

// On a disk without room for the log's shared-memory index the store opens
// for the keeper alone, says so, and still keeps a second keeper off.
TEST(KeeperBackup, StoreWithoutRoomForItsIndexIsTheKeepersAloneAndStillLocked) {
    if (keepertest::kThreadSanitizer) {
        GTEST_SKIP() << "ThreadSanitizer's runtime writes a file as a program starts: no keeper "
                        "starts under a file size limit of zero";
    }
    testutil::TempDir dir;
    const std::string db = dir.path() + "/k.db";
    {
        KeeperProcess keeper;
        ASSERT_TRUE(keeper.Start({"--db", db}, dir.path() + "/setup.log")) << keeper.error();
        ASSERT_EQ(keeper.Stop(), 0);
    }
    KeeperProcess keeper;
    // No file may grow: the index, cut back at the first open, cannot grow
    // again. The log goes to a pipe, which the limit does not touch.
    keeper.set_launcher({"sh", "-c", "ulimit -f 0; exec \"$0\" \"$@\""});
    int log_pipe[2];
    ASSERT_EQ(pipe2(log_pipe, O_CLOEXEC | O_NONBLOCK), 0);
    keeper.set_stderr_fd(log_pipe[1]);
    ASSERT_TRUE(keeper.Start({"--db", db}, dir.path() + "/unused.log")) << keeper.error();
    close(log_pipe[1]);
    KeeperProcess rival;
    EXPECT_FALSE(rival.Start({"--db", db}, dir.path() + "/rival.log"));
    EXPECT_EQ(rival.Wait(5000), 1);
    EXPECT_NE(testutil::ReadFile(dir.path() + "/rival.log").find("locked by another keeper"),
              std::string::npos);
    EXPECT_EQ(keeperload::Register(keeper.port(), "new"), 5);
    keeper.Stop();
    std::string log;
    char buffer[4096];
    for (ssize_t n; (n = read(log_pipe[0], buffer, sizeof buffer)) > 0;) log.append(buffer, n);
    close(log_pipe[0]);
    EXPECT_NE(log.find("is open for this keeper alone"), std::string::npos) << log;
}

#if MCUKEEPER_WITH_POSTGRES
TEST(KeeperBackup, PostgresDumpedOnlineUnderWritersAndRestored) {
    const std::string why = testutil::PgServer::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    testutil::PgServer pg;
    std::string error;
    ASSERT_TRUE(pg.Start(error)) << error;
    ASSERT_TRUE(pg.CreateDatabase("live"));
    testutil::TempDir dir;
    const std::string log = dir.path() + "/keeper.log";
    const std::string dump = dir.path() + "/registry.dump";

    KeeperProcess keeper;
    ASSERT_TRUE(keeper.Start({"--postgres", pg.Conninfo("live")}, log)) << keeper.error();
    Writers writers(keeper.port(), 8, "p");
    while (writers.Acked().size() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::vector<std::string> acked_before = writers.Acked();
    const auto dumped = testutil::RunProcess(
        {testutil::PgServer::Program("pg_dump"), "--format=custom", "--table=mcukeeper_meta",
         "--table=mcukeeper_endpoints", "--file=" + dump, pg.Conninfo("live")},
        {}, 60000);
    ASSERT_EQ(dumped.exit_status, 0) << dumped.output;
    writers.Stop();
    ASSERT_EQ(keeper.Stop(), 0);

    ASSERT_TRUE(pg.CreateDatabase("restored"));
    const auto restored =
        testutil::RunProcess({testutil::PgServer::Program("pg_restore"), "--no-owner",
                              "--exit-on-error", "--dbname=" + pg.Conninfo("restored"), dump},
                             {}, 60000);
    ASSERT_EQ(restored.exit_status, 0) << restored.output;
    std::string ids_text, count_text;
    ASSERT_TRUE(pg.Sql("restored", "SELECT id FROM mcukeeper_endpoints", ids_text));
    std::set<std::string> stored;
    for (std::size_t at = 0; at < ids_text.size();) {
        const std::size_t end = std::min(ids_text.find('\n', at), ids_text.size());
        stored.insert(ids_text.substr(at, end - at));
        at = end + 1;
    }
    EXPECT_EQ(Missing(acked_before, stored), "");
    // The registry's own count agrees with its rows (one snapshot).
    ASSERT_TRUE(pg.Sql("restored", "SELECT registrations FROM mcukeeper_meta", count_text));
    EXPECT_EQ(count_text, std::to_string(stored.size()));

    KeeperProcess again;
    ASSERT_TRUE(again.Start({"--postgres", pg.Conninfo("restored")}, log)) << again.error();
    EXPECT_EQ(keeperload::Register(again.port(), acked_before.front()), 2);
    EXPECT_EQ(keeperload::Register(again.port(), "after-restore"), 0);
    EXPECT_EQ(again.Stop(), 0);
}
#endif

}  // namespace
