// The keeper under a service manager: the notifications it sends to the
// socket named in NOTIFY_SOCKET (systemd's Type=notify), in the order a
// service manager relies on: ready only once it serves, stopping once a stop
// has begun; and a reload (SIGHUP) of its settings file, which changes the
// rules for the next request without a refused connect.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <signal.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "keeper_load.h"
#include "keeper_test_util.h"
#include "process_util.h"

namespace {

using testutil::KeeperProcess;

using keepertest::Has;
using keepertest::NotifySocket;
using keepertest::WaitForLog;

TEST(KeeperService, NotifiesReadyOnceServingAndStoppingAtTheStop) {
#if !MCUKEEPER_SENDS_NOTIFICATIONS
    GTEST_SKIP() << "keeper built without service manager notifications";
#endif
    testutil::TempDir dir;
    NotifySocket manager(dir.path() + "/notify");
    ASSERT_TRUE(manager.ok());
    KeeperProcess keeper;
    keeper.set_launcher({"env", "NOTIFY_SOCKET=" + manager.path()});
    ASSERT_TRUE(keeper.Start({"--db", dir.path() + "/k.db"}, dir.path() + "/keeper.log"))
        << keeper.error();
    const std::string ready = manager.Next(5000);
    EXPECT_TRUE(Has(ready, "READY=1")) << ready;
    // Ready means serving: a registration is acknowledged at once.
    EXPECT_EQ(keeperload::Register(keeper.port(), "after-ready"), 0);
    EXPECT_EQ(manager.Next(100), "") << "a notification before any stop";

    EXPECT_EQ(keeper.Stop(), 0);
    const std::string stopping = manager.Next(5000);
    EXPECT_TRUE(Has(stopping, "STOPPING=1")) << stopping;
}

// A manager's socket in the abstract namespace ('@' in NOTIFY_SOCKET) is
// reached as well, and each notification comes from the keeper's own
// process, which is what a manager that accepts only its main process
// checks.
TEST(KeeperService, NotifiesAnAbstractSocketFromTheKeepersOwnProcess) {
#if !MCUKEEPER_SENDS_NOTIFICATIONS
    GTEST_SKIP() << "keeper built without service manager notifications";
#endif
    testutil::TempDir dir;
    NotifySocket manager("@quorvane-notify-" + std::to_string(getpid()));
    ASSERT_TRUE(manager.ok());
    KeeperProcess keeper;
    keeper.set_launcher({"env", "NOTIFY_SOCKET=" + manager.path()});
    ASSERT_TRUE(keeper.Start({"--memory"}, dir.path() + "/keeper.log")) << keeper.error();
    const std::string ready = manager.Next(5000);
    EXPECT_TRUE(Has(ready, "READY=1")) << ready;
    EXPECT_EQ(manager.sender(), keeper.pid());
    const pid_t pid = keeper.pid();
    EXPECT_EQ(keeper.Stop(), 0);
    const std::string stopping = manager.Next(5000);
    EXPECT_TRUE(Has(stopping, "STOPPING=1")) << stopping;
    EXPECT_EQ(manager.sender(), pid);
}

// Changing who may register, by SIGHUP: the next request follows the new
// rule, the keeper (same process) never refuses a connect meanwhile, a file
// that does not read keeps the rules as they were, and what needs a restart
// is named and kept.
TEST(KeeperReload, SighupTakesTheSettingsFileForTheNextRequest) {
    testutil::TempDir dir;
    const std::string config = dir.path() + "/keeper.conf";
    const std::string log = dir.path() + "/keeper.log";
    std::ofstream(config) << "memory = true\nallow-changes = 10.0.0.0/8\n";
    NotifySocket manager(dir.path() + "/notify");
    ASSERT_TRUE(manager.ok());
    KeeperProcess keeper;
    keeper.set_launcher({"env", "NOTIFY_SOCKET=" + manager.path()});
    ASSERT_TRUE(keeper.Start({"--config", config}, log)) << keeper.error();
    const pid_t pid = keeper.pid();
    const std::uint16_t port = keeper.port();
    EXPECT_EQ(keeperload::Register(port, "before"), 7);  // not from 10.0.0.0/8

    // A client connecting every 10 ms throughout.
    std::atomic<bool> probing{true};
    std::atomic<int> connects{0}, refused{0};
    std::thread probe([&] {
        while (probing) {
            testutil::RawClient client(port, nullptr, 1000);
            (client.connected() ? connects : refused)++;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // Until the probe has connected `more` times past `from` (at most 2 s).
    auto probed = [&](int from, int more) {
        for (int i = 0; i < 200 && connects < from + more; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return connects >= from + more;
    };
    ASSERT_TRUE(probed(0, 3));

    std::ofstream(config) << "memory = true\nallow-changes = 127.0.0.0/8\n"
                             "max-connections = 10\naddress = 127.0.0.5\nlog-requests = true\n"
                             "source-prefix = 16\ndrain-ms = 700\n";
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    const std::size_t reloaded = WaitForLog(log, "mcukeeper: reloaded");
    ASSERT_NE(reloaded, std::string::npos) << testutil::ReadFile(log);
    EXPECT_EQ(keeperload::Register(port, "after"), 0);
    // The logging setting too: a line for that request, none for the first.
    EXPECT_NE(WaitForLog(log, "reg \"after\": ACK", reloaded), std::string::npos)
        << testutil::ReadFile(log);
    EXPECT_EQ(testutil::ReadFile(log).find("reg \"before\""), std::string::npos);
    EXPECT_NE(testutil::ReadFile(log).find(
                  "reload: address, max-connections, source-prefix only change at a restart; the "
                  "running values stay"),
              std::string::npos)
        << testutil::ReadFile(log);

    std::ofstream(config) << "memory = true\nallow-changes = nonsense\ndrain-ms = 9000\n";
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    EXPECT_NE(WaitForLog(log, "keeper.conf:2: allow-changes needs", reloaded), std::string::npos)
        << testutil::ReadFile(log);
    EXPECT_NE(WaitForLog(log, "the running settings stay", reloaded), std::string::npos);
    EXPECT_EQ(keeperload::Register(port, "after-broken"), 0);

    // The probe went on across both reloads and after them.
    EXPECT_TRUE(probed(connects, 3));
    probing = false;
    probe.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(keeper.pid(), pid);
    EXPECT_EQ(keeper.Stop(), 0);
    // The drain limit of the first reload, kept through the broken file.
    EXPECT_NE(testutil::ReadFile(log).find("up to 700 ms for the requests read"), std::string::npos)
        << testutil::ReadFile(log);

#if MCUKEEPER_SENDS_NOTIFICATIONS
    // READY=1 at start; RELOADING=1 and READY=1 around each reload.
    std::string seen;
    for (std::string n; !(n = manager.Next(500)).empty();) seen += n + "\n";
    std::size_t reloading = 0, ready = 0;
    for (std::size_t at = 0; (at = seen.find("RELOADING=1", at)) != std::string::npos; ++at)
        ++reloading;
    for (std::size_t at = 0; (at = seen.find("READY=1", at)) != std::string::npos; ++at) ++ready;
    EXPECT_EQ(reloading, 2u) << seen;
    EXPECT_EQ(ready, 3u) << seen;
#endif
}

// Without a settings file a SIGHUP changes nothing, and no longer stops the
// keeper.
TEST(KeeperReload, SighupWithoutASettingsFileChangesNothing) {
    testutil::TempDir dir;
    const std::string log = dir.path() + "/keeper.log";
    KeeperProcess keeper;
    ASSERT_TRUE(keeper.Start({"--memory"}, log)) << keeper.error();
    ASSERT_EQ(kill(keeper.pid(), SIGHUP), 0);
    EXPECT_NE(WaitForLog(log, "SIGHUP: no settings file (--config) to read again; nothing changed"),
              std::string::npos)
        << testutil::ReadFile(log);
    EXPECT_EQ(keeperload::Register(keeper.port(), "still-serving"), 0);
    EXPECT_EQ(keeper.Stop(), 0);
}

}  // namespace
