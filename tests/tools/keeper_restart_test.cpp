// Restarts that refuse no connect: the test holds the keeper's two listening
// sockets as a service manager does (LISTEN_FDS, LISTEN_PID,
// LISTEN_FDNAMES=protocol:http) and restarts the keeper under load, each
// stop followed at once by the next start. Clients and health probes that
// arrive in between wait in the sockets' queues: no refused connect, no
// reset, no orderly close without a reply, and nothing acknowledged lost.
// The same through the library: no UnRegMCU returns 0 while its
// registration stays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "keeper_test_util.h"
#include "quorvane.h"
#include "service_sockets.h"

namespace {

using keepertest::Exchange;
using keepertest::Exchanged;
using keepertest::SleepMs;
using testutil::KeeperProcess;
using testutil::ListeningSocket;

constexpr int kRestarts = 20;

// The service manager's part: it holds the sockets and starts each keeper
// with them as descriptors 3 and 4.
class ServiceSockets {
  public:
    ServiceSockets() {
        protocol_ = ListeningSocket(protocol_port_);
        http_ = ListeningSocket(http_port_);
    }
    ~ServiceSockets() {
        for (int fd : {protocol_, http_}) {
            if (fd >= 0) close(fd);
        }
    }
    bool ok() const { return protocol_ >= 0 && http_ >= 0; }
    std::uint16_t protocol_port() const { return protocol_port_; }
    std::uint16_t http_port() const { return http_port_; }

    // Starts a keeper with the sockets passed; its process in `keeper`.
    bool Start(KeeperProcess& keeper, std::vector<std::string> args, const std::string& log) {
        // The shell (bash: it takes descriptors past 9) moves the sockets to
        // 3 and 4 and names its own pid,
        // which the keeper keeps across exec.
        keeper.set_launcher({"/bin/bash", "-c",
                             "exec 3<&" + std::to_string(protocol_) + " 4<&" +
                                 std::to_string(http_) + " " + std::to_string(protocol_) + "<&- " +
                                 std::to_string(http_) +
                                 "<&-; LISTEN_PID=$$ LISTEN_FDS=2 LISTEN_FDNAMES=protocol:http "
                                 "exec \"$0\" \"$@\""});
        args.insert(args.end(), {"--http", "127.0.0.1:" + std::to_string(http_port_)});
        return keeper.Start(args, log, false);
    }

  private:
    int protocol_ = -1;
    int http_ = -1;
    std::uint16_t protocol_port_ = 0;
    std::uint16_t http_port_ = 0;
};

// What the clients saw, counted.
struct Outcomes {
    std::atomic<long> answered{0};
    std::atomic<long> refused{0};
    std::atomic<long> reset{0};
    std::atomic<long> closed_without_reply{0};
    std::atomic<long> probes{0};
    std::atomic<long> probes_failed{0};

    void Count(const Exchange& e) {
        if (!e.connected) {
            ++refused;
        } else if (!e.reply.empty()) {
            ++answered;
        } else if (e.reset) {
            ++reset;
        } else {
            ++closed_without_reply;
        }
    }
};

// Restarts the keeper kRestarts times: SIGTERM, wait for the exit, start
// the next at once.
void Restart(ServiceSockets& sockets, KeeperProcess& keeper, const std::vector<std::string>& args,
             const std::string& log) {
    for (int i = 0; i < kRestarts; ++i) {
        SleepMs(100);
        EXPECT_EQ(keeper.Stop(), 0);
        ASSERT_TRUE(sockets.Start(keeper, args, log)) << keeper.error();
    }
    SleepMs(100);
}

TEST(KeeperRestart, PassedSocketsRefuseNothingAcrossRestarts) {
    ServiceSockets sockets;
    ASSERT_TRUE(sockets.ok());
    testutil::TempDir dir;
    const std::string log = dir.path() + "/keeper.log";
    const std::vector<std::string> args = {"--db", dir.path() + "/k.db", "--quiet"};
    KeeperProcess keeper;
    ASSERT_TRUE(sockets.Start(keeper, args, log)) << keeper.error();
    const std::uint16_t port = sockets.protocol_port();
    ASSERT_EQ(keeper.port(), port);

    Outcomes outcomes;
    std::atomic<bool> stop{false};
    std::mutex kept_mutex;
    std::vector<std::string> kept;  // acknowledged and never unregistered
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&, t] {
            for (int n = 0; !stop; ++n) {
                const std::string id = "c" + std::to_string(t) + "-" + std::to_string(n);
                const Exchange reg = Exchanged(port, qtest::bytes::Reg(id));
                outcomes.Count(reg);
                if (keepertest::Outcome(qtest::bytes::Parse(reg.reply)) == "21" && n % 2 == 0) {
                    std::lock_guard<std::mutex> lock(kept_mutex);
                    kept.push_back(id);
                }
                outcomes.Count(Exchanged(port, qtest::bytes::Get(id)));
                if (n % 2 == 1) outcomes.Count(Exchanged(port, qtest::bytes::Unreg(id)));
            }
        });
    }
    // A client on a slow link: each look-up in two parts, 30 ms apart, so
    // that stops find it half read.
    clients.emplace_back([&] {
        while (!stop) {
            const qtest::bytes::Bytes request = qtest::bytes::Get("c0");
            testutil::RawClient client(port);
            Exchange e;
            e.connected = client.connected() &&
                          client.Send(qtest::bytes::Bytes(request.begin(), request.begin() + 3));
            SleepMs(30);
            e.connected =
                e.connected && client.Send(qtest::bytes::Bytes(request.begin() + 3, request.end()));
            if (e.connected) e.reply = client.ReadAll(3000, e.closed);
            e.reset = e.closed && client.reset();
            outcomes.Count(e);
        }
    });
    std::thread probe([&] {
        while (!stop) {
            const testutil::HttpAnswer a = testutil::HttpGet(sockets.http_port(), "/healthz", 3000);
            ++outcomes.probes;
            if (a.status != 200) ++outcomes.probes_failed;
            SleepMs(5);
        }
    });
    Restart(sockets, keeper, args, log);
    stop = true;
    for (auto& c : clients) c.join();
    probe.join();

    std::fprintf(stderr,
                 "%ld answered, %ld refused, %ld reset, %ld closed without a reply; %ld probes, "
                 "%ld failed\n",
                 outcomes.answered.load(), outcomes.refused.load(), outcomes.reset.load(),
                 outcomes.closed_without_reply.load(), outcomes.probes.load(),
                 outcomes.probes_failed.load());
    EXPECT_EQ(outcomes.refused, 0);
    EXPECT_EQ(outcomes.reset, 0);
    EXPECT_EQ(outcomes.closed_without_reply, 0);
    EXPECT_EQ(outcomes.probes_failed, 0);
    EXPECT_GT(outcomes.answered, 1000) << "too little load to tell anything";
    EXPECT_GT(outcomes.probes, 40);
    for (const std::string& id : kept) {
        ASSERT_EQ(keepertest::Ask(port, qtest::bytes::Get(id)), "41 " + id);
    }
    EXPECT_EQ(keeper.Stop(), 0);
}

// The library's standard output (a line per call) sent nowhere while the
// test runs.
class QuietStdout {
  public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

  private:
    int saved_ = -1;
};

int Unregister(const std::string& id) {
    unsigned char record[QUORVANE_ENDPOINT_RECORD_SIZE] = {};
    std::memcpy(record, id.data(), id.size());
    return UnRegMCU(record);
}

int Register(const std::string& id) {
    unsigned char record[QUORVANE_ENDPOINT_RECORD_SIZE] = {};
    std::memcpy(record, id.data(), id.size());
    return RegMCU(record);
}

// UnRegMCU returns 0 when no connection can be made; across restarts with
// the sockets held, every call reaches a keeper, so none returns 0 while
// its registration stays.
TEST(KeeperRestart, NoUnregistrationThroughTheLibraryIsLostAcrossRestarts) {
    ServiceSockets sockets;
    ASSERT_TRUE(sockets.ok());
    testutil::TempDir dir;
    const std::string log = dir.path() + "/keeper.log";
    const std::vector<std::string> args = {"--db", dir.path() + "/k.db", "--quiet"};
    KeeperProcess keeper;
    ASSERT_TRUE(sockets.Start(keeper, args, log)) << keeper.error();
    const std::uint16_t port = sockets.protocol_port();
    ASSERT_EQ(SetMCUKeeper("127.0.0.1", port, 5), 0);

    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<std::string> unregistered;  // UnRegMCU returned 0
    std::vector<std::thread> clients;
    {
        QuietStdout quiet;
        for (int t = 0; t < 4; ++t) {
            clients.emplace_back([&, t] {
                for (int n = 0; !stop; ++n) {
                    const std::string id = "l" + std::to_string(t) + "-" + std::to_string(n);
                    Register(id);
                    if (Unregister(id) == 0) {
                        std::lock_guard<std::mutex> lock(mutex);
                        unregistered.push_back(id);
                    }
                }
            });
        }
        Restart(sockets, keeper, args, log);
        stop = true;
        for (auto& c : clients) c.join();
    }
    SetMCUKeeper("127.0.0.1", 1, 5);
    std::fprintf(stderr, "%zu unregistrations returned 0\n", unregistered.size());
    EXPECT_GT(unregistered.size(), 200u) << "too little load to tell anything";
    long stayed = 0;
    for (const std::string& id : unregistered) {
        if (keepertest::Ask(port, qtest::bytes::Get(id)) != "42/4") ++stayed;
    }
    EXPECT_EQ(stayed, 0) << "unregistrations that returned 0 with the registration still there";
    EXPECT_EQ(keeper.Stop(), 0);
}

// A socket passed for the protocol and --port naming another port: the
// keeper would not listen where its operator believes, so it refuses to
// start.
TEST(KeeperRestart, AnOptionThatContradictsAPassedSocketIsAUsageError) {
    ServiceSockets sockets;
    ASSERT_TRUE(sockets.ok());
    testutil::TempDir dir;
    KeeperProcess keeper;
    const std::string other = std::to_string(sockets.protocol_port() + 1);
    EXPECT_FALSE(sockets.Start(keeper, {"--memory", "--port", other}, dir.path() + "/keeper.log"));
    EXPECT_EQ(keeper.Wait(5000), 64);
    const std::string text = testutil::ReadFile(dir.path() + "/keeper.log");
    EXPECT_NE(text.find("the passed socket 'protocol' listens on 127.0.0.1:" +
                        std::to_string(sockets.protocol_port())),
              std::string::npos)
        << text;
}

// A reload with passed sockets: a file that does not name the address or
// port changes nothing; one that names another port is told that the socket
// fixes it, and the keeper serves on.
TEST(KeeperRestart, PassedSocketsFixTheAddressAcrossReloads) {
    ServiceSockets sockets;
    ASSERT_TRUE(sockets.ok());
    testutil::TempDir dir;
    const std::string log = dir.path() + "/keeper.log";
    const std::string config = dir.path() + "/keeper.conf";
    std::ofstream(config) << "memory = true\n";
    KeeperProcess keeper;
    ASSERT_TRUE(sockets.Start(keeper, {"--config", config}, log)) << keeper.error();
    ASSERT_EQ(kill(keeper.pid(), SIGHUP), 0);
    const std::size_t first = keepertest::WaitForLog(log, "mcukeeper: reloaded");
    ASSERT_NE(first, std::string::npos) << testutil::ReadFile(log);

    std::ofstream(config) << "memory = true\nport = " << std::to_string(sockets.protocol_port() + 1)
                          << "\n";
    ASSERT_EQ(kill(keeper.pid(), SIGHUP), 0);
    ASSERT_NE(keepertest::WaitForLog(log, "mcukeeper: reloaded", first + 1), std::string::npos);
    const std::string text = testutil::ReadFile(log);
    EXPECT_EQ(text.find("only change at a restart"), std::string::npos) << text;
    EXPECT_NE(text.find("reload: port fixed by the listening sockets the service manager passed"),
              std::string::npos)
        << text;
    EXPECT_EQ(keepertest::Ask(sockets.protocol_port(), qtest::bytes::Reg("after")), "21");
    EXPECT_EQ(keeper.Stop(), 0);
}

}  // namespace
