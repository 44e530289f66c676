// Settings files read as an operator writes them: one table of files, each
// run three ways — checked (--check-config), at start, and on SIGHUP into a
// running keeper — which must agree: a good file is taken whole (no line
// cut, no comment read as a setting), a bad one is refused at once with its
// FILE:LINE, and a running keeper that reloads a bad one (a FIFO, a device
// included) keeps its settings, keeps serving and still stops on SIGTERM.
// And a reload compares the file with the values in force: under a
// descriptor limit that lowered max-connections, an unchanged file names
// nothing as needing a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "keeper_load.h"
#include "keeper_test_util.h"
#include "process_util.h"

namespace {

using testutil::KeeperProcess;
using testutil::MsSince;
using Clock = std::chrono::steady_clock;

// Waits up to 5 s for `text` in the log at `path`, from `from` on; where it
// starts, or npos.
std::size_t WaitForLog(const std::string& path, const std::string& text, std::size_t from) {
    for (int i = 0; i < 250; ++i) {
        const std::size_t at = testutil::ReadFile(path).find(text, from);
        if (at != std::string::npos) return at;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::string::npos;
}

// What stands at the settings file's path.
enum class Form { kText, kDevZero, kFifo, kDirectory };

struct SettingsCase {
    const char* name;
    Form form;
    std::string text;
    // Null for a good file; else what the refusal says after the file's
    // path (":2: a NUL byte").
    const char* problem;
    // A good file: in the log after the start, and again after a reload.
    std::vector<std::string> in_log;
    // A good file: never in the log (a setting read from a comment's tail).
    std::string never_in_log;
    // A good file: the port file it names, which must hold the port.
    std::string port_file;
};

// Puts the case's file at `path` (replacing what was there).
void Place(const SettingsCase& c, const std::string& path) {
    unlink(path.c_str());
    rmdir(path.c_str());
    switch (c.form) {
        case Form::kText:
            std::ofstream(path, std::ios::binary) << c.text;
            break;
        case Form::kDevZero:
            ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
            break;
        case Form::kFifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            break;
        case Form::kDirectory:
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            break;
    }
}

// Comment lines of `cut` bytes and more: the part from byte `cut` on reads
// as a setting, which a reader that cuts lines there would take.
std::string CommentsWithTails() {
    std::string text = "memory = true\n";
    int n = 0;
    for (const std::size_t cut : {199, 255, 511, 1023, 4095}) {
        text += "#" + std::string(cut - 1, 'c') + "allow-changes = 10.9." + std::to_string(++n) +
                ".0/24\n";
    }
    return text + "deadline-ms = 1234\n";
}

SettingsCase Bad(const char* name, Form form, std::string text, const char* problem) {
    return {name, form, std::move(text), problem, {}, "", ""};
}

// A NUL byte inside a value, which a reader of C strings would cut at.
const char kNulInValue[] = "memory = true\ndeadline-ms = 10\0 00\n";

std::vector<SettingsCase> Cases(const std::string& dir) {
    // A value of 250 bytes: a port file's path.
    std::string long_path = dir + "/";
    long_path += std::string(250 - long_path.size(), 'v');
    std::string too_large = "memory = true\n";
    while (too_large.size() <= 1024 * 1024) too_large += "#" + std::string(1022, 'x') + "\n";
    return {
        {"long comments",
         Form::kText,
         CommentsWithTails(),
         nullptr,
         {"deadline 1234 ms"},
         "10.9.",
         ""},
        {"a 250-byte value",
         Form::kText,
         "memory = true\nport-file = " + long_path + "\n",
         nullptr,
         {},
         "",
         long_path},
        {"CR LF",
         Form::kText,
         "memory = true\r\ndeadline-ms = 1235\r\nmax-connections-per-source = 9\r\n",
         nullptr,
         {"deadline 1235 ms", "at most 9 connections per source"},
         "",
         ""},
        {"byte order mark",
         Form::kText,
         "\xEF\xBB\xBF"
         "deadline-ms = 1236\nmemory = true\n",
         nullptr,
         {"deadline 1236 ms"},
         "",
         ""},
        {"indented lines",
         Form::kText,
         "memory = true\nallow-changes = 10.1.0.0/16\n  allow-changes = 10.2.0.0/16\n"
         "\tdeadline-ms = 1237\n",
         nullptr,
         {"registrations and unregistrations from 10.1.0.0/16, 10.2.0.0/16", "deadline 1237 ms"},
         "",
         ""},
        {"quotes",
         Form::kText,
         "memory = true\ndeadline-ms = \"1238\"\nport-file = \"" + dir + "/my port # 1\"\n",
         nullptr,
         {"deadline 1238 ms"},
         "",
         dir + "/my port # 1"},
        {"comment characters inside a value",
         Form::kText,
         "  # an indented comment\nmemory = true\n; another\nport-file = " + dir + "/a#b;c\n",
         nullptr,
         {},
         "",
         dir + "/a#b;c"},
        Bad("NUL", Form::kText, std::string(kNulInValue, sizeof kNulInValue - 1), ":2: a NUL byte"),
        Bad("control character", Form::kText, "memory = true\ndeadline-ms = 10\x1b\n",
            ":2: a control character (0x1b)"),
        Bad("an indented line is no continuation", Form::kText,
            "memory = true\ndeadline-ms = 10\n  00\n", ":3: not a setting"),
        Bad("inline # comment", Form::kText, "memory = true\ndeadline-ms = 100 # ms\n",
            ":2: '#' after a blank in a value"),
        Bad("inline ; comment", Form::kText,
            "memory = true\nport-file = " + dir + "/p ; the port\n",
            ":2: ';' after a blank in a value"),
        Bad("a comment for a value", Form::kText, "memory = true\nport-file = # none\n",
            ":2: '#' opening a value"),
        Bad("quote not closed", Form::kText, "memory = true\nport-file = \"" + dir + "/p\n",
            ":2: a quote opened and not closed"),
        Bad("text after a quote", Form::kText, "memory = true\nport-file = \"a\" \"b\"\n",
            ":2: text after the closing quote"),
        Bad("stores that conflict", Form::kText, "memory = true\n\ndb = k.db\n",
            ":3: db and memory exclude each other"),
        Bad("logging settings that conflict", Form::kText,
            "memory = true\nlog-requests = true\nquiet = true\n",
            ":3: quiet and log-requests exclude each other"),
        Bad("a file the command line alone names", Form::kText,
            "memory = true\ncheck-config = true\n", ":2: unknown setting 'check-config'"),
        Bad("larger than 1 MiB", Form::kText, too_large, ": larger than 1 MiB"),
        Bad("/dev/zero", Form::kDevZero, "", ": not a regular file (a character device)"),
        Bad("a FIFO", Form::kFifo, "", ": not a regular file (a FIFO)"),
        Bad("a directory", Form::kDirectory, "", ": not a regular file (a directory)"),
    };
}

class KeeperSettings : public ::testing::Test {
  protected:
    testutil::TempDir dir_;
};

// A good file: it checks, the keeper starts with it, and a reload of the
// same file takes it again and names nothing as needing a restart.
void RunGood(const SettingsCase& c, const std::string& config, const std::string& log) {
    const testutil::ProcessResult checked =
        testutil::RunProcess({MCUKEEPER_PATH, "--check-config", "--config", config}, {}, 5000);
    EXPECT_EQ(checked.exit_status, 0) << checked.output;
    EXPECT_EQ(checked.output, "mcukeeper: settings OK in " + config + "\n");

    KeeperProcess keeper;
    ASSERT_TRUE(keeper.Start({"--config", config}, log))
        << keeper.error() << testutil::ReadFile(log);
    if (!c.port_file.empty()) {
        EXPECT_EQ(testutil::ReadFile(c.port_file), std::to_string(keeper.port()) + "\n");
    }
    for (const std::string& line : c.in_log) EXPECT_NE(WaitForLog(log, line, 0), std::string::npos);
    ASSERT_NE(WaitForLog(log, "mcukeeper: access: ", 0), std::string::npos);
    ASSERT_EQ(kill(keeper.pid(), SIGHUP), 0);
    const std::size_t reloading = WaitForLog(log, "mcukeeper: reloading the settings from", 0);
    ASSERT_NE(WaitForLog(log, "mcukeeper: reloaded", reloading), std::string::npos)
        << testutil::ReadFile(log);
    // What the reload logged: the access line as it took it.
    const std::string after = testutil::ReadFile(log).substr(reloading);
    for (const std::string& line : c.in_log) EXPECT_NE(after.find(line), std::string::npos) << line;
    EXPECT_EQ(after.find("only change at a restart"), std::string::npos) << after;
    if (!c.never_in_log.empty()) {
        EXPECT_EQ(testutil::ReadFile(log).find(c.never_in_log), std::string::npos)
            << testutil::ReadFile(log);
    }
    EXPECT_EQ(keeper.Stop(), 0);
}

// A bad file: refused at once by the check and at start, with its line;
// reloaded into a running keeper, it changes nothing, and the keeper goes
// on serving and stops on SIGTERM.
void RunBad(const SettingsCase& c, const std::string& config, const std::string& dir) {
    const auto start = Clock::now();
    const testutil::ProcessResult checked =
        testutil::RunProcess({MCUKEEPER_PATH, "--check-config", "--config", config}, {}, 5000);
    EXPECT_EQ(checked.exit_status, 64) << checked.output;
    EXPECT_NE(checked.output.find(config + c.problem), std::string::npos) << checked.output;
    const testutil::ProcessResult started = keepertest::StartFails({"--config", config});
    EXPECT_EQ(started.exit_status, 64) << started.output;
    EXPECT_NE(started.output.find(config + c.problem), std::string::npos) << started.output;
    EXPECT_LT(MsSince(start), 2000) << "refused only after a wait";

    const std::string live = dir + "/live.conf", log = dir + "/live.log";
    Place(Bad("", Form::kText, "memory = true\ndeadline-ms = 4321\n", ""), live);
    KeeperProcess keeper;
    ASSERT_TRUE(keeper.Start({"--config", live}, log)) << keeper.error();
    Place(c, live);
    ASSERT_EQ(kill(keeper.pid(), SIGHUP), 0);
    const std::size_t refused = WaitForLog(log, "mcukeeper: reload: " + live + c.problem, 0);
    EXPECT_NE(refused, std::string::npos) << testutil::ReadFile(log);
    EXPECT_NE(WaitForLog(log, "; the running settings stay", refused), std::string::npos);
    EXPECT_EQ(testutil::ReadFile(log).find("mcukeeper: reloaded"), std::string::npos);
    EXPECT_EQ(keeperload::Register(keeper.port(), "still-served"), 0);
    int status = -1;
    EXPECT_LT(keepertest::StopWith(keeper, SIGTERM, status), 3000);
    EXPECT_EQ(status, 0);
    // The deadline it ran with throughout.
    EXPECT_NE(testutil::ReadFile(log).find("deadline 4321 ms"), std::string::npos);
    unlink(log.c_str());
}

TEST_F(KeeperSettings, EachFileReadAlikeByTheCheckTheStartAndAReload) {
    int n = 0;
    for (const SettingsCase& c : Cases(dir_.path())) {
        SCOPED_TRACE(c.name);
        const std::string config = dir_.path() + "/case" + std::to_string(++n) + ".conf";
        Place(c, config);
        if (c.problem == nullptr) {
            RunGood(c, config, dir_.path() + "/case" + std::to_string(n) + ".log");
        } else {
            RunBad(c, config, dir_.path());
        }
    }
}

// Under a descriptor limit that leaves room for fewer connections than the
// file asks for, the value in force is the lowered one: a reload of the
// same file finds nothing changed, while a real change is still named.
TEST_F(KeeperSettings, ReloadUnderALoweredDescriptorLimitNamesOnlyRealChanges) {
    const std::string config = dir_.path() + "/keeper.conf";
    const std::string log = dir_.path() + "/keeper.log";
    std::ofstream(config) << "memory = true\nmax-connections = 1024\n";
    KeeperProcess keeper;
    keeper.set_launcher({"/bin/sh", "-c", "ulimit -n 120 && exec \"$0\" \"$@\""});
    ASSERT_TRUE(keeper.Start({"--config", config}, log)) << keeper.error();
    ASSERT_NE(testutil::ReadFile(log).find("descriptor limit 120 allows 88 connections"),
              std::string::npos)
        << testutil::ReadFile(log);

    ASSERT_EQ(kill(keeper.pid(), SIGHUP), 0);
    const std::size_t first = WaitForLog(log, "mcukeeper: reloaded", 0);
    ASSERT_NE(first, std::string::npos) << testutil::ReadFile(log);
    EXPECT_EQ(testutil::ReadFile(log).find("only change at a restart"), std::string::npos)
        << testutil::ReadFile(log);

    std::ofstream(config) << "memory = true\nmax-connections = 50\n";
    ASSERT_EQ(kill(keeper.pid(), SIGHUP), 0);
    EXPECT_NE(WaitForLog(log,
                         "reload: max-connections only change at a restart; the running values "
                         "stay",
                         first),
              std::string::npos)
        << testutil::ReadFile(log);
    EXPECT_EQ(keeper.Stop(), 0);
}

}  // namespace
