// The keeper under a service manager: the notifications it sends to the
// socket named in NOTIFY_SOCKET (systemd's Type=notify), in the order a
// service manager relies on: ready only once it serves, stopping once a stop
// has begun.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "keeper_load.h"
#include "process_util.h"

namespace {

using testutil::KeeperProcess;

// A datagram socket standing for the service manager's.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~NotifySocket() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // The next notification, or "" when none comes within `timeout_ms`.
    std::string Next(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return "";
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }

  private:
    std::string path_;
    int fd_ = -1;
};

bool Has(const std::string& notification, const std::string& line) {
    return ("\n" + notification + "\n").find("\n" + line + "\n") != std::string::npos;
}

TEST(KeeperService, NotifiesReadyOnceServingAndStoppingAtTheStop) {
#if !MCUKEEPER_WITH_SYSTEMD
    GTEST_SKIP() << "keeper built without libsystemd: it sends no notifications";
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

}  // namespace
