// The keeper's command line: usage and start-up errors with their exit
// statuses, the default port, the port bound before the store is opened,
// and the port file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "keeper_test_util.h"

namespace {

using keepertest::StartFails;
using testutil::KeeperProcess;

class KeeperCommandLine : public keepertest::KeeperTest {};

TEST_F(KeeperCommandLine, PortFileHoldsTheChosenPort) {
    const std::string port_file = dir_.path() + "/port";
    StartKeeper({"--memory", "--port-file", port_file});
    EXPECT_EQ(testutil::ReadFile(port_file), std::to_string(keeper_.port()) + "\n");
    EXPECT_EQ(keeper_.Stop(), 0);
}

// Without --port the keeper takes its well-known port: it listens there, or,
// when something else holds the port, says so and exits.
TEST_F(KeeperCommandLine, DefaultPortIs7340) {
    testutil::TempDir dir;
    KeeperProcess keeper;
    if (keeper.Start({"--memory", "--port", "7340"}, dir.path() + "/probe.log")) {
        keeper.Stop();  // the port is free: now try it without naming it
        KeeperProcess by_default;
        ASSERT_TRUE(by_default.Start({"--memory"}, dir.path() + "/keeper.log", false) ||
                    by_default.error().find("7340") != std::string::npos)
            << by_default.error();
        if (by_default.port() != 0) {
            EXPECT_EQ(by_default.port(), 7340);
            EXPECT_EQ(by_default.Stop(), 0);
        }
    } else {
        EXPECT_NE(keeper.error().find("cannot listen on 127.0.0.1:7340"), std::string::npos)
            << keeper.error();
    }
}

TEST_F(KeeperCommandLine, UsageAndStartupErrors) {
    testutil::TempDir dir;
    const struct {
        std::vector<std::string> args;
        int status;
        const char* output;
    } cases[] = {
        {{"--help"}, 0, "Usage: mcukeeper"},
        {{"--port", "70000"}, 64, "--port needs a port number"},
        {{"--deadline-ms", "0"}, 64, "--deadline-ms needs"},
        {{"--max-connections"}, 64, "--max-connections needs"},
        {{"--bogus"}, 64, "unknown argument '--bogus'"},
        // A malformed value is a usage error; a well-formed one that cannot
        // be used (an address not on this machine, a port in use) is not.
        {{"--memory", "--address", "localhost"}, 64, "--address needs a dotted IPv4 address"},
        {{"--memory", "--address", "127.0.0.1 "}, 64, "--address needs"},
        {{"--memory", "--port", "0", "--address", "192.0.2.1"}, 1, "cannot listen on 192.0.2.1:0"},
        {{"--db", "a.db", "--db", "b.db"}, 64, "--db given more than once"},
        {{"--memory", "--port", "0", "--port", "1"}, 64, "--port given more than once"},
        {{"--quiet", "--memory", "--quiet"}, 64, "--quiet given more than once"},
        {{"--db", "a.db", "--memory"}, 64, "--db and --memory exclude each other"},
        {{"--memory", "--db", "a.db"}, 64, "--db and --memory exclude each other"},
        {{"--port", "0", "--db", dir.path() + "/missing/k.db"}, 1, "/missing/k.db: cannot open"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{MCUKEEPER_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv.back());
        const auto result = testutil::RunProcess(argv, {}, 5000);
        EXPECT_EQ(result.exit_status, c.status);
        EXPECT_NE(result.output.find(c.output), std::string::npos) << result.output;
    }
}

TEST_F(KeeperCommandLine, PortIsBoundBeforeTheStoreIsOpened) {
    testutil::TempDir dir;
    KeeperProcess holder;
    ASSERT_TRUE(holder.Start({"--memory"}, dir.path() + "/holder.log")) << holder.error();
    const std::string db = dir.path() + "/never.db";
    const auto result = StartFails({"--port", std::to_string(holder.port()), "--db", db});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.output.find("cannot listen on 127.0.0.1:" + std::to_string(holder.port()) +
                                 ": Address already in use"),
              std::string::npos)
        << result.output;
    EXPECT_FALSE(std::filesystem::exists(db)) << "store created by a keeper that could not listen";
    EXPECT_EQ(holder.Stop(), 0);
}

}  // namespace
