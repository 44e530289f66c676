// The keeper's store file (--db): files of other applications, or holding
// ids that break the id rules, refused and left unchanged; new, empty and
// earlier stores taken and marked as the keeper's.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "keeper_test_util.h"

namespace {

using keepertest::Ask;
using keepertest::StartFails;
using testutil::KeeperProcess;

// SQL run on a database file with the system's SQLite, as another
// application (or an operator) would.
void RunSql(const std::string& path, const std::string& sql) {
    // ASSERT_EQ inside this void helper ends only the helper on a failed open, and the calling
    // test goes on. sqlite3_open creates the file when it is absent, which is how each case's
    // fresh database comes to exist.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    // sqlite3_exec runs every statement in `sql` in turn and stops at the first error. It sets
    // `message` only then, and sqlite3_free accepts the null it otherwise holds.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

// Returns the first column of the first row as an integer, or -1 when the file cannot be opened,
// the SQL does not prepare, or no row comes back. The file is opened read-only, so the check
// itself cannot create or change it.
long long QueryNumber(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    long long value = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        value = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

// The names of the files in a directory.
std::set<std::string> Files(const std::string& dir) {
    // Holds only the entry names of this one directory, without recursing. directory_iterator
    // throws if `dir` does not exist.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Each case gets its own subdirectory, so Files() sees only that case's database and anything left
// beside it.
TEST(KeeperStoreFile, ForeignDatabasesAreRefusedAndLeftUnchanged) {
    testutil::TempDir dir;
    const struct {
        const char* name;
        std::string sql;  // run on a fresh database; empty: a text file
        const char* message;
    } cases[] = {
        {"another application's table", "CREATE TABLE t(x); INSERT INTO t VALUES(1);",
         "not a keeper store (it holds 1 tables"},
        {"a high user_version", "PRAGMA user_version=9; CREATE TABLE t(x);",
         "not a keeper store (it holds 1 tables"},
        {"another application id", "PRAGMA application_id=1234;",
         "another application's, id 0x000004d2"},
        {"write-ahead log mode",
         "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1);",
         "not a keeper store"},
        {"the keeper's table beside another",
         "CREATE TABLE endpoints ( id TEXT PRIMARY KEY NOT NULL, registered_at INTEGER NOT "
         "NULL) WITHOUT ROWID; CREATE TABLE t(x); PRAGMA user_version=1;",
         "not a keeper store (it holds 2 tables"},
        {"not a database", "", "file is not a database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The subdirectory is named by the case's index in `cases`, so the third case lands in
        // "<dir>/2".
        const std::string sub = dir.path() + "/" + std::to_string(&c - cases);
        std::filesystem::create_directory(sub);
        const std::string path = sub + "/other.db";
        if (c.sql.empty()) {
            // 5000 bytes of 'x' carry no SQLite header, and the keeper must report "file is not a
            // database".
            std::ofstream(path) << std::string(5000, 'x');
        } else {
            RunSql(path, c.sql);
        }
        // Snapshots the bytes and the directory listing before the start. Afterwards, a changed
        // byte or any added file, such as a journal, fails the case.
        const std::string before = testutil::ReadFile(path);
        const auto files_before = Files(sub);
        const auto result = StartFails({"--db", path});
        EXPECT_EQ(result.exit_status, 1) << result.output;
        EXPECT_NE(result.output.find(path + ": "), std::string::npos) << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("SELECT"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("PRAGMA"), std::string::npos) << result.output;
        // EXPECT_TRUE on == keeps a mismatch from printing both whole file contents, which
        // EXPECT_EQ would do.
        EXPECT_TRUE(testutil::ReadFile(path) == before) << "the file was changed";
        EXPECT_EQ(Files(sub), files_before);
    }
}

// Covers three starting points: no file at all, a zero-byte file, and a file holding the keeper's
// table at user_version 1 with one row but no application_id. Each must take a registration and
// come out carrying the keeper's application_id and user_version 1.
TEST(KeeperStoreFile, NewEmptyAndEarlierStoresAreTakenAndMarked) {
    testutil::TempDir dir;
    const std::string fresh = dir.path() + "/fresh.db";
    const std::string empty = dir.path() + "/empty.db";
    const std::string earlier = dir.path() + "/earlier.db";
    std::ofstream(empty).close();
    RunSql(earlier,
           "CREATE TABLE IF NOT EXISTS endpoints ( id TEXT PRIMARY KEY NOT NULL,"
           " registered_at INTEGER NOT NULL) WITHOUT ROWID; PRAGMA user_version=1;"
           "INSERT INTO endpoints VALUES('old-a', 0);");
    for (const std::string& path : {fresh, empty, earlier}) {
        SCOPED_TRACE(path);
        KeeperProcess keeper;
        ASSERT_TRUE(keeper.Start({"--db", path}, dir.path() + "/keeper.log")) << keeper.error();
        EXPECT_EQ(Ask(keeper.port(), qtest::bytes::Reg("new-a")), "21");
        EXPECT_EQ(keeper.Stop(), 0);
        EXPECT_EQ(QueryNumber(path, "PRAGMA application_id"), 0x4D43554B);
        EXPECT_EQ(QueryNumber(path, "PRAGMA user_version"), 1);
    }
    // "old-a" from before plus "new-a" from the keeper make 2, so taking an earlier store keeps
    // its rows.
    EXPECT_EQ(QueryNumber(earlier, "SELECT count(*) FROM endpoints"), 2);
}

// A keeper first makes a valid store holding "good". Five rows the keeper would never write are
// then inserted directly: 30 bytes long, holding a space, ending in a tab byte, a blob rather than
// text, and empty.
TEST(KeeperStoreFile, InvalidStoredIdsAreNamedAndTheStartRefused) {
    testutil::TempDir dir;
    const std::string path = dir.path() + "/k.db";
    {
        KeeperProcess keeper;
        ASSERT_TRUE(keeper.Start({"--db", path}, dir.path() + "/keeper.log")) << keeper.error();
        EXPECT_EQ(Ask(keeper.port(), qtest::bytes::Reg("good")), "21");
        EXPECT_EQ(keeper.Stop(), 0);
    }
    RunSql(path,
           "INSERT INTO endpoints VALUES('abcdefghijklmnopqrstuvwxyz0123', 0);"
           "INSERT INTO endpoints VALUES('with space', 0);"
           "INSERT INTO endpoints VALUES('tab' || char(9), 0);"
           "INSERT INTO endpoints VALUES(X'6869', 0);"
           "INSERT INTO endpoints VALUES('', 0);");
    const std::string before = testutil::ReadFile(path);
    const auto result = StartFails({"--db", path});
    EXPECT_EQ(result.exit_status, 1);
    // Every bad id must be listed quoted, with the tab escaped as \x09 and the length given for
    // the long one. The valid "good" must not be listed.
    for (const char* named :
         {"5 stored ids break the id rules", "\"abcdefghijklmnopqrstuvwxyz0123\" (30 bytes)",
          "\"with space\"", "\"tab\\x09\"", "\"hi\" (not text)", "\"\""}) {
        EXPECT_NE(result.output.find(named), std::string::npos) << named << " in\n"
                                                                << result.output;
    }
    EXPECT_EQ(result.output.find("\"good\""), std::string::npos) << result.output;
    EXPECT_TRUE(testutil::ReadFile(path) == before) << "the file was changed";

    // Once the rows are put right, it starts.
    RunSql(path, "DELETE FROM endpoints WHERE id != 'good'");
    KeeperProcess keeper;
    ASSERT_TRUE(keeper.Start({"--db", path}, dir.path() + "/keeper.log")) << keeper.error();
    EXPECT_EQ(Ask(keeper.port(), qtest::bytes::Get("")), "41 good");
    EXPECT_EQ(keeper.Stop(), 0);
}

}  // namespace
