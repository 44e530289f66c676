// The keeper's command line: usage and start-up errors with their exit
// statuses, the default port, the port bound before the store is opened,
// the port file, and settings read from a file (--config) under the
// command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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
        {{"--quiet", "--memory", "--log-requests"},
         64,
         "--quiet and --log-requests exclude each other"},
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

// The PostgreSQL and HTTP sides are modules, loaded only for the options
// that need them: a keeper whose module does not load names the module and
// the reason and exits 1, and one that needs none never touches them.
TEST_F(KeeperCommandLine, ModulesAreLoadedOnlyWhenAskedForAndABrokenOneIsNamed) {
    namespace fs = std::filesystem;
    const fs::path built = fs::path(MCUKEEPER_PATH).parent_path();
    std::vector<std::pair<std::string, std::vector<std::string>>> modules;
    if (fs::exists(built / "mcukeeper-http.so")) {
        modules.push_back({"mcukeeper-http.so", {"--memory", "--http", "127.0.0.1:0"}});
    }
    if (fs::exists(built / "mcukeeper-postgres.so")) {
        modules.push_back({"mcukeeper-postgres.so", {"--postgres", "host=/nonexistent"}});
    }
    if (modules.empty()) GTEST_SKIP() << "keeper built without modules";
    // A copy of the keeper with a module beside it that is no shared object.
    testutil::TempDir dir;
    const std::string keeper = dir.path() + "/mcukeeper";
    fs::copy_file(MCUKEEPER_PATH, keeper);
    for (const auto& [file, args] : modules) {
        std::ofstream(dir.path() + "/" + file) << "not a shared object\n";
        std::vector<std::string> argv{keeper, "--port", "0"};
        argv.insert(argv.end(), args.begin(), args.end());
        SCOPED_TRACE(file);
        const auto result = testutil::RunProcess(argv, {}, 5000);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_NE(result.output.find("needs the module " + file + ": cannot load " + dir.path() +
                                     "/" + file),
                  std::string::npos)
            << result.output;
    }
    // Without those options the broken modules are never opened.
    KeeperProcess plain;
    // (The launcher runs the copy in place of the built keeper's path.)
    plain.set_launcher({"/bin/sh", "-c", "k=$1; shift 2; exec \"$k\" \"$@\"", "sh", keeper});
    ASSERT_TRUE(plain.Start({"--memory"}, dir.path() + "/keeper.log")) << plain.error();
    EXPECT_EQ(plain.Stop(), 0);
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

// A settings file gives what the command line leaves out; what the command
// line names (a repeatable option, a store) takes nothing from the file.
TEST_F(KeeperCommandLine, SettingsFileUnderTheCommandLine) {
    const std::string config = dir_.path() + "/keeper.conf";
    std::ofstream(config) << "# written out, as a packaged file is\n"
                             "deadline-ms = 1234\n"
                             "max-connections = 50\n"
                             "; another comment\n"
                             "allow-changes = 10.0.0.0/8\n"
                             "allow-changes = 192.168.0.0/16\n"
                             "max-connections-per-source = 9\n"
                             "quiet = false\n"
                             "db = "
                          << dir_.path() + "/from-file.db\n";
    StartKeeper({"--config", config, "--memory", "--deadline-ms", "2000",
                 "--max-connections-per-source", "7"});
    keeper_.Stop();
    const std::string log = Log();
    for (const char* line :
         {"0 registrations in memory, deadline 2000 ms, 50 connections",
          "registrations and unregistrations from 10.0.0.0/8, 192.168.0.0/16; at most 7 "
          "connections per source"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/from-file.db"));

    // The command line's allow list replaces the file's, not adds to it.
    StartKeeper({"--config", config, "--memory", "--allow-changes", "127.0.0.2"});
    keeper_.Stop();
    EXPECT_NE(Log().find("registrations and unregistrations from 127.0.0.2/32;"), std::string::npos)
        << Log();
}

TEST_F(KeeperCommandLine, SettingsFileProblemsNameTheirLine) {
    const struct {
        const char* text;
        const char* output;
    } cases[] = {
        {"port = 0\nbogus = 1\n", ":2: unknown setting 'bogus'"},
        {"port = x\n", ":1: port needs a port number"},
        {"deadline-ms = 5\ndeadline-ms = 6\n", ":2: deadline-ms given more than once"},
        {"quiet = maybe\n", ":1: quiet needs true or false"},
        {"port = 0\n[server]\nmemory = true\n", ":2: [server]: the file has no sections"},
        {"memory\n", ":1: not a setting"},
        {"config = other.conf\n", ":1: unknown setting 'config'"},
        {"help = true\n", ":1: unknown setting 'help'"},
        {"memory = true\ndb = k.db\n", ":2: db and memory exclude each other"},
        {"log-requests = true\nquiet = true\n", ":2: quiet and log-requests exclude each other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string config = dir_.path() + "/bad.conf";
        std::ofstream(config) << c.text;
        const auto result = testutil::RunProcess({MCUKEEPER_PATH, "--config", config}, {}, 5000);
        EXPECT_EQ(result.exit_status, 64);
        EXPECT_NE(result.output.find(c.output), std::string::npos) << result.output;
        EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
    }
    const auto missing =
        testutil::RunProcess({MCUKEEPER_PATH, "--config", dir_.path() + "/missing.conf"}, {}, 5000);
    EXPECT_EQ(missing.exit_status, 64);
    EXPECT_NE(missing.output.find("missing.conf: No such file or directory"), std::string::npos)
        << missing.output;
}

// Links planted where the port file goes, each pointing at a file of someone
// else's: at the temporary name the keeper used to write (the port file's
// name, ".tmp." and the keeper's process id: the launcher's shell keeps its
// id when it runs the keeper) and at the port file's own name. The keeper
// writes neither target; the port file ends up a plain file of its own.
TEST_F(KeeperCommandLine, PortFileFollowsNoPlantedLink) {
    const struct {
        const char* name;
        const char* link;  // appended to the port file's path
    } cases[] = {{"link at the temporary name", ".tmp.$$"}, {"link at the port file", ""}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string port_file = dir_.path() + "/port" + std::to_string(++round);
        const std::string target = dir_.path() + "/precious" + std::to_string(round);
        std::ofstream(target) << "precious\n";
        KeeperProcess keeper;
        keeper.set_launcher(
            {"/bin/sh", "-c",
             "ln -s '" + target + "' \"" + port_file + c.link + "\" && exec \"$0\" \"$@\""});
        ASSERT_TRUE(keeper.Start({"--memory", "--port-file", port_file}, dir_.path() + "/link.log"))
            << keeper.error();
        EXPECT_EQ(testutil::ReadFile(target), "precious\n");
        struct stat st {};
        ASSERT_EQ(lstat(port_file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(testutil::ReadFile(port_file), std::to_string(keeper.port()) + "\n");
        EXPECT_EQ(keeper.Stop(), 0);
    }
}

}  // namespace
