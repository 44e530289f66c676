// Backing up a running keeper's registry and restoring it, as docs/keeper.md
// tells operators to: the SQLite store copied by the keeper itself over HTTP
// (GET /backup) while clients register and look up, and the PostgreSQL
// registry with pg_dump and pg_restore. A copy must be a sound database
// holding every registration acknowledged before it was asked for; a copy
// cut short must end in a reset; the store is the keeper's alone.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "keeper_load.h"
#include "keeper_test_util.h"
#include "process_util.h"
#if MCUKEEPER_WITH_POSTGRES
#include "pg_server.h"
#endif

namespace {

using testutil::KeeperProcess;

// The keeper's limit on its write-ahead log (docs/keeper.md).
constexpr long long kLogLimit = 8 * 1024 * 1024;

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

// A client looking up a stored id until stopped, counting the look-ups
// answered with it and those that were not.
class LookUps {
  public:
    LookUps(std::uint16_t port, std::string id)
        : thread_([this, port, id] {
              while (!stop_) {
                  if (keepertest::Ask(port, qtest::bytes::Get(id)) == "41 " + id) {
                      ++answered_;
                  } else {
                      ++failed_;
                  }
              }
          }) {}
    ~LookUps() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long answered() const { return answered_; }
    long failed() const { return failed_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long> answered_{0};
    std::atomic<long> failed_{0};
    std::thread thread_;
};

// A keeper store of `count` registrations ("seed-0" ...), written with
// SQLite directly as a keeper lays it out: a large registry at once.
void MakeStore(const std::string& path, int count) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA application_id=1296258379; PRAGMA user_version=1; BEGIN;"
                           "CREATE TABLE endpoints ( id TEXT PRIMARY KEY NOT NULL,"
                           " registered_at INTEGER NOT NULL) WITHOUT ROWID",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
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

// What SQLite says to another process that reads or writes the store:
// "" when it could.
std::string Intrude(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    std::string refusal;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        refusal = sqlite3_errmsg(db);
    }
    sqlite3_close(db);
    return refusal;
}

// One GET /backup on a connection of its own, read as the test asks: its
// status and length first, then its body, as far as the test reads it.
class CopyRequest {
  public:
    // How the body's reading ended.
    enum class End { kWhole, kClosed, kReset, kTimedOut };

    // `receive_buffer` (bytes, 0: the system's) keeps what the kernel
    // takes for a client that reads slowly small.
    explicit CopyRequest(std::uint16_t port, int receive_buffer = 0,
                         const std::string& target = "/backup") {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
            send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request.size())) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~CopyRequest() {
        if (fd_ >= 0) close(fd_);
    }
    CopyRequest(const CopyRequest&) = delete;
    CopyRequest& operator=(const CopyRequest&) = delete;

    // Reads the status line and headers; false without them.
    bool ReadHead(int timeout_ms = 20000) {
        std::size_t end = std::string::npos;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (Receive(timeout_ms, 4096) != Got::kBytes) return false;
        }
        const std::string head = pending_.substr(0, end);
        pending_.erase(0, end + 4);
        body_bytes_ = static_cast<long long>(pending_.size());
        if (std::sscanf(head.c_str(), "HTTP/1.%*d %d", &status_) != 1) return false;
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        const auto at = lower.find("\r\ncontent-length:");
        if (at != std::string::npos) length_ = std::atoll(head.c_str() + at + 17);
        return true;
    }

    // Reads the body to its end, into `file` when given (else kept in
    // body()), pausing `pause_ms` after each read of at most `chunk` bytes.
    End ReadBody(const std::string& file = "", int pause_ms = 0, std::size_t chunk = 65536,
                 int timeout_ms = 20000) {
        std::FILE* out = file.empty() ? nullptr : std::fopen(file.c_str(), "wb");
        auto keep = [&] {
            if (out != nullptr) {
                std::fwrite(pending_.data(), 1, pending_.size(), out);
            } else {
                body_ += pending_;
            }
            pending_.clear();
        };
        End end = End::kWhole;
        keep();
        while (length_ < 0 || body_bytes_ < length_) {
            const Got got = Receive(timeout_ms, chunk);
            if (got != Got::kBytes) {
                end = got == Got::kReset ? End::kReset
                      : got == Got::kEnd ? End::kClosed
                                         : End::kTimedOut;
                break;
            }
            body_bytes_ += static_cast<long long>(pending_.size());
            keep();
            if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
        if (out != nullptr) std::fclose(out);
        return end;
    }

    bool connected() const { return fd_ >= 0; }
    int status() const { return status_; }
    long long length() const { return length_; }
    long long body_bytes() const { return body_bytes_; }
    const std::string& body() const { return body_; }

  private:
    enum class Got { kBytes, kEnd, kReset, kTimedOut };
    Got Receive(int timeout_ms, std::size_t most) {
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || poll(&p, 1, timeout_ms) <= 0) return Got::kTimedOut;
        std::string buffer(most, '\0');
        const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
        if (n > 0) {
            pending_.append(buffer.data(), static_cast<std::size_t>(n));
            return Got::kBytes;
        }
        return n == 0 ? Got::kEnd : errno == ECONNRESET ? Got::kReset : Got::kTimedOut;
    }

    int fd_ = -1;
    int status_ = -1;
    long long length_ = -1;
    long long body_bytes_ = 0;
    std::string pending_;
    std::string body_;
};

// The files in `dir` whose names start with `prefix`.
std::vector<std::string> FilesStartingWith(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

long long FileSize(const std::string& path) {
    struct stat s {};
    return stat(path.c_str(), &s) == 0 ? static_cast<long long>(s.st_size) : -1;
}

// A keeper on its own directory with --http, on a store of `registrations`.
class KeeperCopies : public ::testing::Test {
  protected:
    void SetUp() override { MakeStore(db(), kRegistry); }
    // Starts `keeper` on the store with --http on a free port.
    void Start(KeeperProcess& keeper) {
        http_port_ = testutil::UnusedPort();
        ASSERT_TRUE(keeper.Start({"--db", db(), "--max-endpoints", "1000000", "--http",
                                  "127.0.0.1:" + std::to_string(http_port_)},
                                 dir_.path() + "/keeper.log"))
            << keeper.error();
    }
    std::string db() const { return dir_.path() + "/k.db"; }

    static constexpr int kRegistry = 100000;
    testutil::TempDir dir_;
    KeeperProcess keeper_;
    std::uint16_t http_port_ = 0;
};

TEST_F(KeeperCopies, CopiesUnderWritersHoldEveryAcknowledgedRegistrationAndRestore) {
    Start(keeper_);
    Writers writers(keeper_.port(), 4, "w");
    LookUps look_ups(keeper_.port(), "seed-99999");
    std::string last_copy;
    std::vector<std::string> acked_before_last;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("copy " + std::to_string(round));
        const std::vector<std::string> acked_before = writers.Acked();
        const std::string copy = dir_.path() + "/copy-" + std::to_string(round) + ".db";
        CopyRequest request(http_port_);
        ASSERT_TRUE(request.ReadHead());
        ASSERT_EQ(request.status(), 200);
        ASSERT_EQ(request.ReadBody(copy), CopyRequest::End::kWhole);
        EXPECT_EQ(FileSize(copy), request.length());
        bool sound = false;
        const std::set<std::string> stored = StoredIds(copy, sound);
        EXPECT_TRUE(sound);
        EXPECT_GE(stored.size(), kRegistry + acked_before.size());
        EXPECT_EQ(Missing(acked_before, stored), "");
        last_copy = copy;
        acked_before_last = acked_before;
    }
    // The log is checkpointed after a copy and kept within its limit while
    // the writers go on; the metric says the file's size.
    long long log_bytes = -1;
    std::string page;
    for (int i = 0; i < 100; ++i) {
        page = testutil::HttpGet(http_port_, "/metrics").body;
        log_bytes =
            static_cast<long long>(testutil::MetricsSeries(page, "mcukeeper_store_wal_bytes"));
        if (log_bytes >= 0 && log_bytes <= kLogLimit) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(testutil::MetricsSeries(page, "mcukeeper_backups_sent_total"), 3);
    EXPECT_GE(log_bytes, 0);
    EXPECT_LE(log_bytes, kLogLimit);
    EXPECT_LE(FileSize(db() + "-wal"), kLogLimit);
    writers.Stop();
    look_ups.Stop();
    EXPECT_GT(writers.Acked().size(), acked_before_last.size()) << "the writers made no progress";
    EXPECT_EQ(writers.refused(), 0);
    EXPECT_GT(look_ups.answered(), 0);
    EXPECT_EQ(look_ups.failed(), 0);
    // Nothing of the copies is left beside the store.
    EXPECT_EQ(FilesStartingWith(dir_.path(), ".mcukeeper-copy").size(), 0u);

    // The store is the keeper's alone: no other program reads or writes it,
    // and a second keeper does not start on it.
    EXPECT_EQ(Intrude(db(), "INSERT INTO endpoints VALUES ('intruder', 0)"), "database is locked");
    EXPECT_EQ(Intrude(db(), "SELECT count(*) FROM endpoints"), "database is locked");
    {
        KeeperProcess rival;
        EXPECT_FALSE(rival.Start({"--db", db()}, dir_.path() + "/rival.log"));
        EXPECT_EQ(rival.Wait(5000), 1);
        EXPECT_NE(testutil::ReadFile(dir_.path() + "/rival.log")
                      .find("cannot lock the store, another program holds it: database is locked"),
                  std::string::npos);
    }
    ASSERT_EQ(keeper_.Stop(), 0);

    // Restore: the copy takes the store's place, the old log goes.
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((db() + suffix).c_str());
    ASSERT_EQ(std::rename(last_copy.c_str(), db().c_str()), 0);
    bool sound = false;
    const std::size_t restored = StoredIds(db(), sound).size();
    KeeperProcess again;
    const std::string restored_log = dir_.path() + "/restored.log";
    ASSERT_TRUE(again.Start({"--db", db(), "--max-endpoints", "1000000"}, restored_log))
        << again.error();
    // The start line follows the listening line.
    const std::string start_line = std::to_string(restored) + " registrations in " + db();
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

// A copy its client does not take: one at a time (503 meanwhile), and cut
// short by a stop or a crash it ends in a reset, never in an end of stream
// that could pass for the whole copy.
TEST_F(KeeperCopies, OneAtATimeAndCutShortByAStopOrACrashEndsInAReset) {
    const struct {
        const char* name;
        int signal;
    } cuts[] = {{"stop", SIGTERM}, {"crash", SIGKILL}};
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.name);
        KeeperProcess keeper;
        Start(keeper);
        CopyRequest held(http_port_, 4096);
        ASSERT_TRUE(held.ReadHead());
        ASSERT_EQ(held.status(), 200);
        ASSERT_GT(held.length(), 1000000);

        const testutil::HttpAnswer second = testutil::HttpGet(http_port_, "/backup");
        EXPECT_EQ(second.status, 503);
        EXPECT_NE(second.body.find("one at a time"), std::string::npos) << second.body;

        if (cut.signal == SIGTERM) {
            EXPECT_EQ(keeper.Stop(), 0);
        } else {
            ASSERT_EQ(kill(keeper.pid(), SIGKILL), 0);
            keeper.Wait(5000);
        }
        EXPECT_EQ(held.ReadBody(), CopyRequest::End::kReset);
        EXPECT_LT(held.body_bytes(), held.length());
    }
}

// A client that takes a copy at under the least rate is reset, and the next
// copy may start.
TEST_F(KeeperCopies, ACopyTakenTooSlowlyIsResetAndTheNextOneServed) {
    Start(keeper_);
    const auto start = std::chrono::steady_clock::now();
    // The smallest receive buffer: what the client's kernel takes is about
    // what it reads.
    CopyRequest slow(http_port_, 1024);
    ASSERT_TRUE(slow.ReadHead());
    ASSERT_EQ(slow.status(), 200);
    // About 2 KiB a second.
    EXPECT_EQ(slow.ReadBody("", 500, 1024), CopyRequest::End::kReset);
    EXPECT_LT(slow.body_bytes(), slow.length());
    // Reset by the rate rule, not by the rule for a reply taken nothing of.
    const std::string page = testutil::HttpGet(http_port_, "/metrics").body;
    EXPECT_EQ(testutil::MetricsSeries(page, "mcukeeper_backups_cut_total{reason=\"too_slow\"}"), 1);
    EXPECT_EQ(testutil::MetricsSeries(page, "mcukeeper_backups_cut_total{reason=\"client\"}"), 0);
    // Reset at the check after its second second (about 3 s here, the
    // client reading what its kernel still held).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    CopyRequest next(http_port_);
    ASSERT_TRUE(next.ReadHead());
    EXPECT_EQ(next.status(), 200);
    EXPECT_EQ(next.ReadBody(dir_.path() + "/next.db"), CopyRequest::End::kWhole);
    bool sound = false;
    EXPECT_EQ(StoredIds(dir_.path() + "/next.db", sound).size(),
              static_cast<std::size_t>(kRegistry));
    EXPECT_TRUE(sound);
    EXPECT_EQ(keeper_.Stop(), 0);
}

// No copy where there is nothing to copy or no room for it.
TEST(KeeperBackup, MemoryStoreHasNoCopies) {
    testutil::TempDir dir;
    const std::uint16_t http = testutil::UnusedPort();
    KeeperProcess keeper;
    ASSERT_TRUE(keeper.Start({"--memory", "--http", "127.0.0.1:" + std::to_string(http)},
                             dir.path() + "/keeper.log"))
        << keeper.error();
    const testutil::HttpAnswer answer = testutil::HttpGet(http, "/backup");
    EXPECT_EQ(answer.status, 404);
    EXPECT_NE(answer.body.find("memory store"), std::string::npos) << answer.body;
    EXPECT_EQ(keeper.Stop(), 0);
}

TEST(KeeperBackup, NoRoomForACopyIs507AndLeavesNothing) {
    testutil::TempDir dir;
    const std::string stage = dir.path() + "/stage";
    const std::string full = dir.path() + "/full";
    std::filesystem::create_directory(stage);
    std::filesystem::create_directory(full);
    MakeStore(stage + "/k.db", 1000);
    {
        // A keeper's start puts the store in write-ahead-log mode, after
        // which a start on a full disk writes nothing.
        KeeperProcess setup;
        ASSERT_TRUE(setup.Start({"--db", stage + "/k.db"}, dir.path() + "/setup.log"))
            << setup.error();
        ASSERT_EQ(setup.Stop(), 0);
    }
    const std::vector<std::string> launcher =
        testutil::FullTmpfsLauncher(stage, full, "256k", "4k");
    if (launcher.empty()) GTEST_SKIP() << "no mount namespace here (not root?)";
    const std::uint16_t http = testutil::UnusedPort();
    KeeperProcess keeper;
    keeper.set_launcher(launcher);
    ASSERT_TRUE(
        keeper.Start({"--db", full + "/k.db", "--http", "127.0.0.1:" + std::to_string(http)},
                     dir.path() + "/keeper.log"))
        << keeper.error();
    const testutil::HttpAnswer answer = testutil::HttpGet(http, "/backup");
    EXPECT_EQ(answer.status, 507);
    EXPECT_NE(answer.body.find("KiB free"), std::string::npos) << answer.body;
    // Look-ups are still answered, and the next copy is refused the same way.
    EXPECT_EQ(keepertest::Ask(keeper.port(), qtest::bytes::Get("seed-1")), "41 seed-1");
    EXPECT_EQ(testutil::HttpGet(http, "/backup").status, 507);
    EXPECT_EQ(keeper.Stop(), 0);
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
    const std::uint16_t http = testutil::UnusedPort();
    ASSERT_TRUE(keeper.Start(
        {"--postgres", pg.Conninfo("live"), "--http", "127.0.0.1:" + std::to_string(http)}, log))
        << keeper.error();
    // The keeper makes no copies of a PostgreSQL registry: it says what does.
    const testutil::HttpAnswer no_copy = testutil::HttpGet(http, "/backup");
    EXPECT_EQ(no_copy.status, 404);
    EXPECT_NE(no_copy.body.find("pg_dump"), std::string::npos) << no_copy.body;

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
