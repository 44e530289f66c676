// A batch's fate when the keeper's connection to PostgreSQL breaks at its
// COMMIT. A relay of the test's own sits between the keeper and the server
// on loopback TCP, reads the server's messages and, once armed, cuts both
// sides at the first COMMIT's CommandComplete: right after passing it on
// (the keeper knows the batch committed, though its sync never comes back),
// or right before (the server committed, the keeper cannot know it).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keeper_test_util.h"
#include "pg_server.h"
#include "process_util.h"
#include "protocol_test_util.h"

namespace {

using keepertest::Ask;
using keepertest::SleepMs;
using qtest::bytes::Reg;
using testutil::KeeperProcess;
using testutil::MsSince;
using testutil::PgServer;
using Clock = std::chrono::steady_clock;

using Buffer = std::vector<std::uint8_t>;

bool SendAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int ConnectLoopback(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    if (fd >= 0) close(fd);
    return -1;
}

int ListenLoopback(std::uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A backend message: a type byte, then a big-endian length that counts
// itself and the body. Its whole size, or 0 while `data` holds less.
std::size_t WholeMessageSize(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const std::uint32_t length = (std::uint32_t{data[1]} << 24) | (std::uint32_t{data[2]} << 16) |
                                 (std::uint32_t{data[3]} << 8) | std::uint32_t{data[4]};
    return size >= 1 + std::size_t{length} ? 1 + std::size_t{length} : 0;
}

// CommandComplete with the tag "COMMIT".
bool IsCommitAnswer(const std::uint8_t* message, std::size_t size) {
    static const char kTag[] = "COMMIT";  // with its terminating zero
    return message[0] == 'C' && size == 5 + sizeof kTag &&
           std::memcmp(message + 5, kTag, sizeof kTag) == 0;
}

// The relay: one connection at a time (the keeper holds one), each passed
// on to the server until either side closes, or until it is cut.
class CommitCutter {
  public:
    enum class Cut { kNone, kAfterCommitAnswer, kBeforeCommitAnswer };

    explicit CommitCutter(std::uint16_t server_port) : server_port_(server_port) {
        listen_fd_ = ListenLoopback(port_);
        if (listen_fd_ >= 0) thread_ = std::thread([this] { Serve(); });
    }
    ~CommitCutter() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) close(listen_fd_);
    }
    CommitCutter(const CommitCutter&) = delete;
    CommitCutter& operator=(const CommitCutter&) = delete;

    bool listening() const { return listen_fd_ >= 0; }
    std::uint16_t port() const { return port_; }
    // Cuts at the next COMMIT's answer, once; the connections after it are
    // passed on whole.
    void Arm(Cut cut) { armed_ = cut; }
    int cuts() const { return cuts_; }
    // The COMMIT answers passed on so far.
    int commits() const { return commits_; }
    int connections() const { return connections_; }

  private:
    void Serve() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int keeper = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (keeper < 0) continue;
            ++connections_;
            const int server = ConnectLoopback(server_port_);
            if (server >= 0) Relay(keeper, server);
            close(keeper);
            if (server >= 0) close(server);
        }
    }

    // Passes bytes both ways until a side closes, the relay stops or the
    // connection is cut.
    void Relay(int keeper, int server) {
        Buffer from_server;
        while (!stop_) {
            pollfd p[2] = {{keeper, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) continue;
            std::uint8_t chunk[16384];
            if (p[0].revents != 0) {
                const ssize_t n = recv(keeper, chunk, sizeof chunk, 0);
                if (n <= 0 || !SendAll(server, chunk, static_cast<std::size_t>(n))) return;
            }
            if (p[1].revents != 0) {
                const ssize_t n = recv(server, chunk, sizeof chunk, 0);
                if (n <= 0) return;
                from_server.insert(from_server.end(), chunk, chunk + n);
                if (!PassServerMessages(from_server, keeper)) return;
            }
        }
    }

    // Sends the whole messages of `pending` on to the keeper, up to the cut
    // when armed, and keeps the rest; false when the connection is to end
    // (cut, or the keeper gone).
    bool PassServerMessages(Buffer& pending, int keeper) {
        std::size_t passed = 0;
        Cut cut = Cut::kNone;
        while (cut == Cut::kNone) {
            const std::size_t size =
                WholeMessageSize(pending.data() + passed, pending.size() - passed);
            if (size == 0) break;
            const bool commit = IsCommitAnswer(pending.data() + passed, size);
            if (commit) cut = armed_.exchange(Cut::kNone);
            if (cut == Cut::kBeforeCommitAnswer) break;
            passed += size;
            if (commit) ++commits_;
        }
        if (cut != Cut::kNone) ++cuts_;
        if (!SendAll(keeper, pending.data(), passed)) return false;
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(passed));
        return cut == Cut::kNone;
    }

    const std::uint16_t server_port_;
    std::uint16_t port_ = 0;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<Cut> armed_{Cut::kNone};
    std::atomic<int> cuts_{0};
    std::atomic<int> commits_{0};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

class KeeperCommitFate : public ::testing::Test {
  protected:
    void SetUp() override {
        KEEPERTEST_REQUIRE_POSTGRES();
        server_.set_tcp_port(testutil::UnusedPort());
        std::string error;
        ASSERT_TRUE(server_.Start(error)) << error;
        ASSERT_TRUE(server_.CreateDatabase("registry"));
        cutter_ = std::make_unique<CommitCutter>(server_.port());
        ASSERT_TRUE(cutter_->listening());
        // Plain TCP through the relay: no encryption asked for, so that the
        // server's first byte is its first message's type.
        const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(cutter_->port()) +
                                     " user=postgres dbname=registry sslmode=disable"
                                     " gssencmode=disable";
        ASSERT_TRUE(keeper_.Start({"--postgres", conninfo}, log_path()))
            << keeper_.error() << Log();
        // The keeper's schema and its first commits (its probe of the store
        // at start, a first registration) behind it, the next COMMIT is a
        // client's.
        ASSERT_EQ(Ask(keeper_.port(), Reg("first")), "21") << Log();
        WaitUntilNoCommitFor(300);
    }

    void WaitUntilNoCommitFor(long long quiet_ms) const {
        const auto start = Clock::now();
        auto quiet_since = Clock::now();
        for (int seen = cutter_->commits(); MsSince(start) < 3000; SleepMs(20)) {
            if (cutter_->commits() != seen) {
                seen = cutter_->commits();
                quiet_since = Clock::now();
            } else if (MsSince(quiet_since) >= quiet_ms) {
                return;
            }
        }
    }

    std::string log_path() const { return dir_.path() + "/keeper.log"; }
    std::string Log() const { return testutil::ReadFile(log_path()); }

    // "count|registrations|present": the rows, the count the keeper keeps
    // beside them, and whether `id` is among the rows.
    std::string Registry(const std::string& id) const {
        std::string output;
        EXPECT_TRUE(server_.Sql("registry",
                                "SELECT (SELECT count(*) FROM mcukeeper_endpoints) || '|' ||"
                                " (SELECT registrations FROM mcukeeper_meta) || '|' ||"
                                " EXISTS (SELECT 1 FROM mcukeeper_endpoints WHERE id = '" +
                                    id + "')",
                                output))
            << output;
        while (!output.empty() && output.back() == '\n') output.pop_back();
        return output;
    }

    // Registers `id` again once the keeper has reconnected (it answers
    // code 5 while it has no database): its answer.
    std::string RegisterOnceReconnected(const std::string& id) const {
        const auto start = Clock::now();
        std::string outcome;
        do {
            outcome = Ask(keeper_.port(), Reg(id));
            if (outcome != "22/5") break;
            SleepMs(50);
        } while (MsSince(start) < 8000);
        return outcome;
    }

    // Waits up to a second for `text` in the keeper's log.
    bool LogSays(const std::string& text) const {
        const auto start = Clock::now();
        while (Log().find(text) == std::string::npos) {
            if (MsSince(start) > 1000) return false;
            SleepMs(20);
        }
        return true;
    }

    PgServer server_;
    testutil::TempDir dir_;
    std::unique_ptr<CommitCutter> cutter_;
    KeeperProcess keeper_;
};

// The server answered the COMMIT and then the connection broke before the
// batch's sync came back: the batch is committed, so its client gets its
// acknowledgement, and the keeper, once reconnected, sees the row.
TEST_F(KeeperCommitFate, CommitAnsweredThenCutIsAcknowledged) {
    cutter_->Arm(CommitCutter::Cut::kAfterCommitAnswer);
    EXPECT_EQ(Ask(keeper_.port(), Reg("kept")), "21") << Log();
    ASSERT_EQ(cutter_->cuts(), 1) << "the relay saw no COMMIT answer";
    EXPECT_EQ(Registry("kept"), "2|2|true");
    EXPECT_EQ(RegisterOnceReconnected("kept"), "22/2") << Log();
    EXPECT_GE(cutter_->connections(), 2);
    const std::string log = Log();
    EXPECT_NE(log.find("database unreachable"), std::string::npos) << log;
    EXPECT_EQ(log.find("requests refused"), std::string::npos) << log;
    EXPECT_EQ(log.find("requests not committed"), std::string::npos) << log;
    EXPECT_EQ(keeper_.Stop(), 0);
}

// The connection broke with the COMMIT's answer on its way: the server
// committed, the keeper cannot know it. Code 5 (not known to be done), the
// log saying it may have been committed, and the row there.
TEST_F(KeeperCommitFate, CutBeforeTheCommitAnswerIsInDoubt) {
    cutter_->Arm(CommitCutter::Cut::kBeforeCommitAnswer);
    EXPECT_EQ(Ask(keeper_.port(), Reg("doubt")), "22/5") << Log();
    ASSERT_EQ(cutter_->cuts(), 1) << "the relay saw no COMMIT answer";
    EXPECT_TRUE(LogSays("refused with code 5, its commit unconfirmed (it may have been committed)"))
        << Log();
    EXPECT_EQ(Registry("doubt"), "2|2|true");
    EXPECT_EQ(RegisterOnceReconnected("doubt"), "22/2") << Log();
    EXPECT_EQ(keeper_.Stop(), 0);
}

}  // namespace
