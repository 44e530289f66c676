// A connect to a local port that nobody listens on can reach the connecting
// socket itself (TCP simultaneous open) when the system picks that same port
// as the source. The library must see this (local address == peer address)
// and treat it as a refused connect; otherwise it would read its own request
// back as the reply.
#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "protocol_test_util.h"
#include "quorvane.h"
#include "test_socket.h"
#include "transport/transport.h"

namespace {

namespace platform = quorvane::platform;

using qtest::NetworkPort;

const std::uint32_t kLoopback = qtest::Ipv4(127, 0, 0, 1);
const std::uint32_t kAnyAddress = qtest::Ipv4(0, 0, 0, 0);

// The destinations a keeper's dotted address can give for this machine. A
// connect to 0.0.0.0 goes to the loopback address, so the socket's own
// address is not the one it was asked to connect to.
class SelfConnectionTo : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(SelfConnectionTo, TransportSeesASocketConnectedToItself) {
    testnet::Startup();
    const std::uint32_t destination = GetParam();
    std::uint16_t port = 0;
    const testnet::Handle self = testnet::ConnectedToItself(destination, &port);
    if (self == testnet::kNone) GTEST_SKIP() << "this system refuses to connect a socket to itself";
    EXPECT_TRUE(quorvane::IsConnectedToItself(self, {destination, NetworkPort(port)}));

    // Talking to itself: what it sends comes back.
    ASSERT_EQ(platform::Send(self, "ping", 4), 4);
    char echo[4] = {};
    ASSERT_EQ(platform::Recv(self, echo, 4), 4);
    EXPECT_EQ(std::string(echo, 4), "ping");
    testnet::Close(self);
}

INSTANTIATE_TEST_SUITE_P(Destinations, SelfConnectionTo, ::testing::Values(kLoopback, kAnyAddress),
                         [](const ::testing::TestParamInfo<std::uint32_t>& p) {
                             return std::string(p.param == kLoopback ? "Loopback" : "AnyAddress");
                         });

TEST(SelfConnection, TransportSeesOrdinaryAndUnconnectedSocketsAsNotSelf) {
    testnet::Startup();
    std::uint16_t listening = 0;
    const testnet::Handle listener = testnet::BindLoopback(1, &listening);
    const testnet::Handle ordinary = testnet::ConnectLoopback(listening);
    ASSERT_NE(ordinary, testnet::kNone);
    EXPECT_FALSE(quorvane::IsConnectedToItself(ordinary, {kLoopback, NetworkPort(listening)}));

    const testnet::Handle unconnected = testnet::Unconnected();
    EXPECT_FALSE(quorvane::IsConnectedToItself(unconnected, {kLoopback, NetworkPort(listening)}));
    testnet::Close(unconnected);
    testnet::Close(ordinary);
    testnet::Close(listener);
}

#ifndef _WIN32
// Exit codes of the child below.
enum ChildOutcome {
    kChildPassed = 0,
    kChildNoNamespace = 10,    // no private network namespace to be had
    kChildNoSelfConnect = 11,  // the namespace did not produce a self-connection
    kChildWrongResult = 12,
    kChildDescriptorLeft = 13,
    kChildIdWritten = 14,
};

bool BringLoopbackUp() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", sizeof request.ifr_name - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ok && ioctl(s, SIOCSIFFLAGS, &request) == 0;
    close(s);
    return ok;
}

// In a private network namespace whose only source port is `port`, every
// connect to 127.0.0.1:port reaches itself. Runs in a child process.
int RunInPrivateNamespace(std::uint16_t port) {
    if (unshare(CLONE_NEWNET) != 0 || !BringLoopbackUp()) return kChildNoNamespace;
    // The range belongs to the new namespace alone.
    FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "w");
    if (range == nullptr) return kChildNoNamespace;
    const bool written = std::fprintf(range, "%u %u\n", port, port) > 0;
    if (std::fclose(range) != 0 || !written) return kChildNoNamespace;

    // The environment does what it should: a plain connect meets itself.
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = testnet::LoopbackAddress(port);
    const bool reached = connect(probe, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                         quorvane::IsConnectedToItself(probe, {to.sin_addr.s_addr, to.sin_port});
    linger l{1, 0};
    setsockopt(probe, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(probe);
    if (!reached) return kChildNoSelfConnect;

    // To the loopback address and to 0.0.0.0 (which reaches it too), without
    // a time limit (blocking connect) and with one (non-blocking connect and
    // a wait), many times over. Undetected, a registration would read its own
    // request back and return 0, and a look-up would return 1.
    const int descriptors = qtest::OpenDescriptorCount();
    const char record[QUORVANE_ENDPOINT_RECORD_SIZE] = "self-connect-record";
    char query[QUORVANE_ENDPOINT_QUERY_SIZE] = "self";
    for (const char* host : {"127.0.0.1", "0.0.0.0"}) {
        for (const int limit : {0, 2}) {
            if (SetMCUKeeper(host, port, limit) != 0) return kChildWrongResult;
            for (int i = 0; i < 10; ++i) {
                unsigned char id[QUORVANE_ENDPOINT_ID_SIZE];
                std::memset(id, 0x5A, sizeof id);
                if (RegMCU(record) != 1 || UnRegMCU(record) != 0 || GetMCU(query, id) != 0) {
                    return kChildWrongResult;
                }
                for (unsigned char b : id) {
                    if (b != 0x5A) return kChildIdWritten;
                }
            }
        }
    }
    if (qtest::OpenDescriptorCount() != descriptors) return kChildDescriptorLeft;
    return kChildPassed;
}

TEST(SelfConnection, LibraryTreatsAConnectionToItselfAsRefused) {
    constexpr std::uint16_t kPort = 40123;
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The library's connect-failure lines are not checked here.
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        _exit(RunInPrivateNamespace(kPort));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    switch (WEXITSTATUS(status)) {
        case kChildPassed:
            break;
        case kChildNoNamespace:
            GTEST_SKIP() << "no private network namespace here (needs root and unshare)";
        case kChildNoSelfConnect:
            GTEST_SKIP() << "a one-port source range did not give a self-connection here";
        case kChildWrongResult:
            FAIL() << "a self-connection was not reported as a failed connect";
        case kChildDescriptorLeft:
            FAIL() << "a self-connected socket was left open";
        case kChildIdWritten:
            FAIL() << "idOut was written after a self-connection";
        default:
            FAIL() << "child exit status " << WEXITSTATUS(status);
    }
}

#else
TEST(SelfConnection, LibraryTreatsAConnectionToItselfAsRefused) {
    GTEST_SKIP() << "needs a private network namespace with a one-port source range (Linux)";
}
#endif

}  // namespace
