// The built quorvane program against the built keeper: exit statuses and
// output lines, and its argument decoding on its own.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "payload.h"
#include "process_util.h"

namespace {

class QuorvaneCli : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(keeper_.Start({"--memory"}, dir_.path() + "/keeper.log")) << keeper_.error();
        keeper_arg_ = "--keeper=127.0.0.1:" + std::to_string(keeper_.port());
    }
    void TearDown() override { EXPECT_EQ(keeper_.Stop(), 0); }

    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines;  // each must appear in the output
        std::vector<std::string> env = {};
    };

    void Run(const std::vector<Case>& cases) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            std::vector<std::string> argv{QUORVANE_CLI_PATH};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            std::string shown;
            for (const auto& a : c.args) shown += " " + a;
            SCOPED_TRACE("case " + std::to_string(i) + ":" + shown);
            const auto result = testutil::RunProcess(argv, c.env, 15000);
            EXPECT_EQ(result.exit_status, c.status) << result.output;
            for (const auto& line : c.lines) {
                EXPECT_NE(result.output.find(line), std::string::npos)
                    << "missing '" << line << "' in:\n"
                    << result.output;
            }
        }
    }

    std::string WriteFile(const std::string& name, const std::string& bytes) {
        const std::string path = dir_.path() + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    testutil::TempDir dir_;
    testutil::KeeperProcess keeper_;
    std::string keeper_arg_;
};

TEST_F(QuorvaneCli, OperationsAndTheirExitStatuses) {
    const std::string k = keeper_arg_;
    const std::string record_file = WriteFile("record", std::string("cli-a\0\0", 7));
    Run({
        {{k, "reg", "cli-a"}, 0, {"<- ACK_REG_MCU_ENDPOINT\n"}},
        {{k, "reg", "cli-a"}, 0, {"<- NAK_REG_MCU_ENDPOINT (2)\n"}},
        {{k, "reg", "hex:636c692d62"}, 0, {"<- ACK_REG_MCU_ENDPOINT\n"}},
        {{k, "get", "cli-"}, 0, {"<- ACK_GET_MCU_ENDPOINT:  (ID cli-a)\n", "id: cli-a\n"}},
        {{k, "get", "text:cli-"}, 0, {"id: cli-b\n"}},
        {{k, "--timeout", "3", "get", "hex:636c692d62"}, 0, {"id: cli-b\n"}},
        {{k, "get", "nothing"}, 4, {"<- NAK_GET_MCU_ENDPOINT: Code (4)\n", "GetMCU returned 4"}},
        {{k, "unreg", "@" + record_file}, 0, {"<- ACK_UNREG_MCU_ENDPOINT\n"}},
        {{k, "unreg", "cli-a"}, 0, {"<- NAK_REG_MCU_ENDPOINT: Code (3)\n"}},
        {{k, "reg", "hex:00"}, 0, {"<- NAK_REG_MCU_ENDPOINT (1)\n"}},
        {{k, "reg", std::string(24, 'x')}, 0, {"<- NAK_REG_MCU_ENDPOINT (1)\n"}},
        {{k, "unreg", "cli-b"}, 0, {"<- ACK_UNREG_MCU_ENDPOINT\n"}},
        {{k, "get", ""}, 4, {"<- NAK_GET_MCU_ENDPOINT: Code (4)\n"}},
    });
}

TEST_F(QuorvaneCli, UsageAndInputErrors) {
    const std::string k = keeper_arg_;
    Run({
        {{"--help"}, 0, {"usage: quorvane", "exit status:"}},
        {{}, 64, {"no command"}},
        {{k, "reg"}, 64, {"no ARG"}},
        {{k, "frob", "x"}, 64, {"unknown command 'frob'"}},
        {{"--colour", "reg", "x"}, 64, {"unknown option --colour"}},
        {{"--keeper", "127.0.0.1", "reg", "x"}, 64, {"--keeper needs HOST:PORT"}},
        {{"--keeper", "127.0.0.1:0", "reg", "x"}, 64, {"--keeper needs HOST:PORT"}},
        {{"--timeout", "soon", "reg", "x"}, 64, {"--timeout needs"}},
        {{k, "reg", "a", "b"}, 64, {"too many arguments"}},
        {{k, "reg", std::string(25, 'x')}, 64, {"longer than 24 bytes"}},
        {{k, "get", std::string(162, 'x')}, 64, {"longer than 161 bytes"}},
        {{k, "reg", "hex:abc"}, 64, {"odd number of digits"}},
        {{k, "reg", "hex:zz"}, 64, {"not a hex digit"}},
        {{k, "reg", "hex:" + std::string(50, '0')}, 64, {"longer than 24 bytes"}},
        {{k, "reg", "@" + dir_.path() + "/missing"}, 66, {"cannot open"}},
        {{k, "reg", "@" + WriteFile("big", std::string(25, 'x'))}, 64, {"longer than 24 bytes"}},
    });
}

TEST_F(QuorvaneCli, KeeperOutOfReach) {
    const std::string k = "--keeper=127.0.0.1:" + std::to_string(testutil::UnusedPort());
    const std::string line = "can't connect to mcuKeeper (127.0.0.1:";
    Run({
        {{k, "reg", "x"}, 1, {line, "RegMCU returned 1"}},
        {{k, "unreg", "x"}, 0, {line}},
        {{k, "get", "x"}, 75, {line, "keeper not reached"}},
    });
}

TEST_F(QuorvaneCli, FindsTheLibraryOrSaysWhy) {
    const std::string k = keeper_arg_;
    Run({
        // by itself: beside the program or through its run path
        {{k, "reg", "found"}, 0, {"<- ACK_REG_MCU_ENDPOINT\n"}, {"QUORVANE_LIBRARY="}},
        {{k, "get", "found"}, 0, {"id: found\n"}, {"QUORVANE_LIBRARY=" QUORVANE_LIBRARY_PATH}},
        {{k, "get", "found"},
         69,
         {"cannot load the Quorvane library", "/no/such/libQuorvane.so"},
         {"QUORVANE_LIBRARY=/no/such/libQuorvane.so"}},
        {{k, "get", "found"},
         69,
         {"lacks one of SetMCUKeeper"},
         {"QUORVANE_LIBRARY=" SQLITE_LIBRARY_PATH}},
    });
}

// Argument decoding on its own: what lands in the record or query.
TEST(QuorvanePayload, FillsTheFieldAndPadsWithZeros) {
    testutil::TempDir dir;
    const std::string file = dir.path() + "/raw";
    std::ofstream(file, std::ios::binary) << std::string("\x01\x00\xff", 3);
    const struct {
        std::string argument;
        std::size_t size;
        host::PayloadStatus status;
        std::string bytes;  // the start of the field; the rest must be zero
    } cases[] = {
        {"node-a", 24, host::PayloadStatus::kOk, "node-a"},
        {"", 24, host::PayloadStatus::kOk, ""},
        {"text:hex:1", 24, host::PayloadStatus::kOk, "hex:1"},
        {"text:@x", 24, host::PayloadStatus::kOk, "@x"},
        {"hex:00ff7F", 24, host::PayloadStatus::kOk, std::string("\x00\xff\x7f", 3)},
        {"hex:", 24, host::PayloadStatus::kOk, ""},
        {"hex:" + std::string(48, 'a'), 24, host::PayloadStatus::kOk, std::string(24, '\xaa')},
        {"hex:" + std::string(50, 'a'), 24, host::PayloadStatus::kBadArgument, ""},
        {"hex:0g", 24, host::PayloadStatus::kBadArgument, ""},
        {"@" + file, 24, host::PayloadStatus::kOk, std::string("\x01\x00\xff", 3)},
        {"@" + dir.path() + "/none", 24, host::PayloadStatus::kUnreadable, ""},
        {std::string(24, 'x'), 24, host::PayloadStatus::kOk, std::string(24, 'x')},
        {std::string(25, 'x'), 24, host::PayloadStatus::kBadArgument, ""},
        {std::string(161, 'q'), 161, host::PayloadStatus::kOk, std::string(161, 'q')},
        {std::string(162, 'q'), 161, host::PayloadStatus::kBadArgument, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument.substr(0, 40));
        std::vector<unsigned char> out(c.size, 0x5A);
        std::string message;
        EXPECT_EQ(host::BuildPayload(c.argument, c.size, out.data(), message), c.status);
        if (c.status != host::PayloadStatus::kOk) {
            EXPECT_FALSE(message.empty());
            continue;
        }
        std::string expected = c.bytes;
        expected.resize(c.size, '\0');
        EXPECT_EQ(std::string(out.begin(), out.end()), expected);
    }
}

TEST(QuorvanePayload, ShowsIdsAsTextOrHex) {
    const struct {
        std::string id;  // padded with zeros to 24 bytes
        bool as_text;
        std::string shown;
    } cases[] = {
        {"node-a", true, "node-a"},
        {"with space", true, "with space"},
        {std::string(24, 'z'), true, std::string(24, 'z')},
        {"", false, std::string(48, '0')},
        {"a\x01", false, "6101" + std::string(44, '0')},
        {std::string("a\0b", 3), false, "610062" + std::string(42, '0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        unsigned char id[24] = {};
        std::memcpy(id, c.id.data(), c.id.size());
        std::string text, hex;
        EXPECT_EQ(host::IdAsText(id, sizeof id, text, hex), c.as_text);
        EXPECT_EQ(c.as_text ? text : hex, c.shown);
    }
}

}  // namespace
