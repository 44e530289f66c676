// The built quorvane program against the built keeper: exit statuses and
// output lines, and its argument decoding on its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "outcome.h"
#include "payload.h"
#include "process_util.h"

namespace {

// Each test gets its own keeper started with "--memory" on a port the kernel chooses, logging to a
// fresh temporary directory.
class QuorvaneCli : public ::testing::Test {
  protected:
    void SetUp() override {
        // An assertion in SetUp ends the test before its body runs, and error() carries the
        // keeper's log.
        ASSERT_TRUE(keeper_.Start({"--memory"}, dir_.path() + "/keeper.log")) << keeper_.error();
        keeper_arg_ = "--keeper=127.0.0.1:" + std::to_string(keeper_.port());
    }
    // Expects the keeper to exit with status 0 after SIGTERM.
    void TearDown() override { EXPECT_EQ(keeper_.Stop(), 0); }

    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines;  // each must appear in the output
        // Extra environment changes for RunProcess, in its "NAME=value" and "NAME=" forms.
        std::vector<std::string> env = {};
    };

    // Runs each case's arguments through the program (or, without
    // `program_first`, as a command line of their own).
    void Run(const std::vector<Case>& cases, bool program_first = true) {
        // Cases run one after another against the same keeper, so each one sees what earlier cases
        // registered.
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            std::vector<std::string> argv;
            if (program_first) argv.push_back(QUORVANE_CLI_PATH);
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            std::string shown;
            for (const auto& a : c.args) shown += " " + a;
            // Labels every failure with the case index and its arguments.
            SCOPED_TRACE("case " + std::to_string(i) + ":" + shown);
            // A run over 15 s is killed and reports -1, which then fails the status check.
            const auto result = testutil::RunProcess(argv, c.env, 15000);
            EXPECT_EQ(result.exit_status, c.status) << result.output;
            for (const auto& line : c.lines) {
                // Each expected text is a substring and may span lines. Their order is not
                // checked.
                EXPECT_NE(result.output.find(line), std::string::npos)
                    << "missing '" << line << "' in:\n"
                    << result.output;
            }
        }
    }

    std::string WriteFile(const std::string& name, const std::string& bytes) {
        const std::string path = dir_.path() + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Declared before keeper_, so it is destroyed after it: the keeper is gone before its log
    // directory is removed.
    testutil::TempDir dir_;
    testutil::KeeperProcess keeper_;
    std::string keeper_arg_;
};

// The cases build on one another. The second "reg cli-a" is refused with code 2 because the first
// succeeded, and the later "unreg cli-a" gets code 3 because the record file already removed it.
TEST_F(QuorvaneCli, OperationsAndTheirExitStatuses) {
    const std::string k = keeper_arg_;
    // Seven bytes, "cli-a" followed by two zero bytes, read through "@" as the ARG of the first
    // unreg.
    const std::string record_file = WriteFile("record", std::string("cli-a\0\0", 7));
    // The library's line comes through unchanged, at the start of the
    // output; the exit status and "code: N" tell the outcome.
    Run({
        {{k, "reg", "cli-a"}, 0, {"<- ACK_REG_MCU_ENDPOINT\n"}},
        {{k, "reg", "cli-a"}, 1, {"<- NAK_REG_MCU_ENDPOINT (2)\ncode: 2\n", "already registered"}},
        {{k, "reg", "hex:636c692d62"}, 0, {"<- ACK_REG_MCU_ENDPOINT\n"}},
        {{k, "get", "cli-"}, 0, {"<- ACK_GET_MCU_ENDPOINT:  (ID cli-a)\nid: cli-a\n"}},
        {{k, "get", "text:cli-"}, 0, {"id: cli-b\n"}},
        {{k, "--timeout", "3", "get", "hex:636c692d62"}, 0, {"id: cli-b\n"}},
        {{k, "get", "nothing"}, 1, {"<- NAK_GET_MCU_ENDPOINT: Code (4)\ncode: 4\n"}},
        {{k, "unreg", "@" + record_file}, 0, {"<- ACK_UNREG_MCU_ENDPOINT\n"}},
        {{k, "unreg", "cli-a"}, 1, {"<- NAK_REG_MCU_ENDPOINT: Code (3)\ncode: 3\n"}},
        {{k, "reg", "hex:00"}, 1, {"<- NAK_REG_MCU_ENDPOINT (1)\ncode: 1\n"}},
        {{k, "reg", std::string(24, 'x')}, 1, {"code: 1\n", "malformed request"}},
        {{k, "unreg", "cli-b"}, 0, {"<- ACK_UNREG_MCU_ENDPOINT\n"}},
        {{k, "get", ""}, 1, {"<- NAK_GET_MCU_ENDPOINT: Code (4)\n"}},
        // Options after the command, and ARGs that start with '-'.
        {{"reg", "--", "-x", k}, 64, {"too many arguments"}},
        {{"reg", k, "--", "-x"}, 0, {"<- ACK_REG_MCU_ENDPOINT\n"}},
        {{k, "reg", "text:--help"}, 0, {"<- ACK_REG_MCU_ENDPOINT\n"}},
        {{k, "--", "get", "--he"}, 0, {"id: --help\n"}},
        {{k, "unreg", "--", "-"}, 1, {"code: 3\n"}},
    });
}

// Expected statuses are 0 for help, 64 for a usage or argument error, and 66 for an "@" file that
// cannot be opened. Several cases give no --keeper at all and still expect these statuses. The
// limits tested are 24 bytes for reg and 161 for get.
TEST_F(QuorvaneCli, UsageAndInputErrors) {
    const std::string k = keeper_arg_;
    Run({
        {{"--help"}, 0, {"Usage: quorvane", "Exit status:"}},
        {{"help"},
         0,
         {"Usage: quorvane", "Exit status:", "the limit for the connect and for each wait",
          "0 to 2147483647"}},
        {{k, "reg", "--help"}, 0, {"Usage: quorvane"}},
        {{k, "reg", "-x"}, 64, {"unknown option -x (an ARG that starts with '-' goes after '--'"}},
        {{k, "reg", "-"}, 64, {"unknown option -"}},
        {{k, "reg", "--", "a", "b"}, 64, {"too many arguments"}},
        {{"--timeout", "-1", "reg", "x"}, 64, {"--timeout needs a number of seconds, 0 to"}},
        {{"--timeout", "2147483648", "reg", "x"}, 64, {"--timeout needs"}},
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
    // Nothing listens on this port, so every operation ends with status 75.
    const std::string k = "--keeper=127.0.0.1:" + std::to_string(testutil::UnusedPort());
    const std::string line = "can't connect to mcuKeeper (127.0.0.1:";
    Run({
        {{k, "reg", "x"}, 75, {line, "keeper not reached"}},
        {{k, "unreg", "x"}, 75, {line, "keeper not reached"}},
        {{k, "get", "x"}, 75, {line, "keeper not reached"}},
    });
}

// A stand-in keeper on 127.0.0.1 that answers every connection with the same
// bytes (none: it closes at once) after reading the request, or, with
// `silent`, holds it open without a word.
class FakeKeeper {
  public:
    FakeKeeper(std::vector<unsigned char> reply, bool silent)
        : reply_(std::move(reply)), silent_(silent) {
        // Binds loopback port 0, so the kernel chooses a free port, then reads that port back with
        // getsockname.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd_, 8);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, after fd_, port_, reply_ and silent_ are set, because Serve reads them
        // all.
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeKeeper() {
        // Shutting down the listening socket makes the blocked accept fail, so Serve returns and
        // join can finish. The descriptor is closed only after the thread is done with it.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::string keeper_arg() const { return "--keeper=127.0.0.1:" + std::to_string(port_); }

  private:
    void Serve() {
        for (;;) {
            // Serves one connection at a time and returns on the first accept failure.
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            unsigned char request[256];
            // A single recv of up to 256 bytes stands for the request. The reply does not wait for
            // any more of it.
            recv(c, request, sizeof request, 0);
            if (silent_) {
                // Blocks until the client closes the connection or sends more.
                recv(c, request, sizeof request, 0);  // until the client gives up
            } else if (!reply_.empty()) {
                // An empty reply sends nothing, so the client sees the connection close with no
                // reply.
                send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            }
            close(c);
        }
    }
    std::vector<unsigned char> reply_;
    bool silent_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// What the program makes of replies the reference keeper never sends: no
// reply at all, a refusal with code 0, an unknown type, no reply in time.
TEST_F(QuorvaneCli, EveryOutcomeHasItsOwnStatus) {
    // Each reply is sent byte for byte. Status 2 means no usable reply and 1 a refusal.
    const struct {
        const char* name;
        std::vector<unsigned char> reply;
        bool silent;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines;
    } cases[] = {
        {"closed without reply", {}, false, {"reg", "x"}, 2, {"no reply from the keeper"}},
        {"closed without reply", {}, false, {"unreg", "x"}, 2, {"no reply"}},
        {"closed without reply", {}, false, {"get", "x"}, 2, {"no reply"}},
        {"refusal code 0",
         {1, 0, 42, 0, 0},
         false,
         {"get", "x"},
         1,
         {"<- NAK_GET_MCU_ENDPOINT: Code (0)\ncode: 0\n"}},
        {"refusal code 200",
         {1, 0, 22, 0, 200},
         false,
         {"reg", "x"},
         1,
         {"code: 200\n", "a code this program does not know"}},
        {"a reply of another type", {0, 0, 99, 0}, false, {"reg", "x"}, 2, {"no reply"}},
        {"no reply in time", {}, true, {"--timeout", "1", "get", "x"}, 2, {"no reply"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case, torn down at the end of the iteration. The fixture's own keeper
        // is started by SetUp but not used.
        FakeKeeper fake(c.reply, c.silent);
        std::vector<std::string> args{fake.keeper_arg()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Run({{args, c.status, c.lines}});
    }
}

// A write error on standard output is an error exit, not a silent success.
TEST_F(QuorvaneCli, WriteErrorOnStandardOutputIsAnErrorExit) {
    const std::string k = keeper_arg_;
    // Under sh -c, $0 is the program path and $@ the rest. Writes to /dev/full fail, and the
    // program must report that with status 74. program_first is false because the command line
    // already starts with sh.
    const std::string to_full = "exec \"$0\" \"$@\" > /dev/full";
    Run(
        {
            {{"sh", "-c", to_full, QUORVANE_CLI_PATH, k, "reg", "full-a"},
             74,
             {"cannot write to standard output"}},
            {{"sh", "-c", to_full, QUORVANE_CLI_PATH, "--help"},
             74,
             {"cannot write to standard output"}},
        },
        false);
}

TEST_F(QuorvaneCli, FindsTheLibraryOrSaysWhy) {
    const std::string k = keeper_arg_;
    // "QUORVANE_LIBRARY=" removes the variable, so the program must find the library on its own.
    // The first case registers "found", which the second looks up.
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
    // Three bytes with a zero byte in the middle, to show an "@" file is taken byte for byte.
    std::ofstream(file, std::ios::binary) << std::string("\x01\x00\xff", 3);
    const struct {
        std::string argument;
        std::size_t size;
        host::PayloadStatus status;
        // Only the start is listed. Every byte after it must be zero up to the field size.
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
        // Filled with 0x5A so any byte the function leaves unwritten, padding included, shows up
        // as a mismatch.
        std::vector<unsigned char> out(c.size, 0x5A);
        std::string message;
        EXPECT_EQ(host::BuildPayload(c.argument, c.size, out.data(), message), c.status);
        // On failure only a non-empty message is required. The buffer's contents are not checked.
        if (c.status != host::PayloadStatus::kOk) {
            EXPECT_FALSE(message.empty());
            continue;
        }
        std::string expected = c.bytes;
        // Pads the expected bytes with zeros to the full field size, e.g. "node-a" to 24 bytes.
        expected.resize(c.size, '\0');
        EXPECT_EQ(std::string(out.begin(), out.end()), expected);
    }
}

// The outcome from the library's line, as Linux (LF) and Windows (CR LF)
// write it.
TEST(QuorvaneOutcome, ReadsTheLibraryLine) {
    using host::Operation;
    using host::Outcome;
    const struct {
        Operation operation;
        int result;
        const char* output;
        // Per the cases below, a look-up counts as acknowledged only when an ID was written. The
        // same ACK line without it is judged as no reply.
        bool id_written;
        Outcome outcome;
        int code;
    } cases[] = {
        {Operation::kRegister, 0, "<- ACK_REG_MCU_ENDPOINT\n", false, Outcome::kAcknowledged, 0},
        {Operation::kRegister, 0, "<- ACK_REG_MCU_ENDPOINT\r\n", false, Outcome::kAcknowledged, 0},
        {Operation::kRegister, 0, "<- NAK_REG_MCU_ENDPOINT (6)\r\n", false, Outcome::kRefused, 6},
        {Operation::kRegister, 0, "", false, Outcome::kNoReply, 0},
        {Operation::kRegister, 1, "", false, Outcome::kNoReply, 0},
        {Operation::kRegister, 1, "can't connect to mcuKeeper (h:1:5)\n", false,
         Outcome::kNotReached, 0},
        {Operation::kUnregister, 0, "<- ACK_UNREG_MCU_ENDPOINT\n", false, Outcome::kAcknowledged,
         0},
        {Operation::kUnregister, 0, "<- ACK_REG_MCU_ENDPOINT\n", false, Outcome::kNoReply, 0},
        {Operation::kUnregister, 0, "<- NAK_REG_MCU_ENDPOINT: Code (3)\n", false, Outcome::kRefused,
         3},
        {Operation::kUnregister, 0, "<- NAK_REG_MCU_ENDPOINT: Code (7)\n", false, Outcome::kRefused,
         7},
        {Operation::kUnregister, 0, "can't connect to mcuKeeper (h:1:-1)\r\n", false,
         Outcome::kNotReached, 0},
        {Operation::kLookUp, 0, "<- ACK_GET_MCU_ENDPOINT:  (ID a)\r\n", true,
         Outcome::kAcknowledged, 0},
        {Operation::kLookUp, 0, "<- ACK_GET_MCU_ENDPOINT:  (ID a)\n", false, Outcome::kNoReply, 0},
        {Operation::kLookUp, 0, "<- NAK_GET_MCU_ENDPOINT: Code (0)\n", false, Outcome::kRefused, 0},
        {Operation::kLookUp, 255, "<- NAK_GET_MCU_ENDPOINT: Code (255)\n", false, Outcome::kRefused,
         255},
        {Operation::kLookUp, 1, "", false, Outcome::kNoReply, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        // Preset to -1 so a refusal that leaves code unset fails the check. Only refusals check
        // it.
        int code = -1;
        EXPECT_EQ(host::JudgeOutcome(c.operation, c.result, c.output, c.id_written, code),
                  c.outcome);
        if (c.outcome == Outcome::kRefused) {
            EXPECT_EQ(code, c.code);
        }
    }
}

// Codes 1 through 7 have names. 0 and 8 fall outside and get the generic text.
TEST(QuorvaneOutcome, NamesEveryRefusalCode) {
    const struct {
        int code;
        const char* meaning;
    } cases[] = {
        {1, "malformed request"},
        {2, "already registered"},
        {3, "not registered"},
        {4, "no endpoint available"},
        {5, "storage failure"},
        {6, "keeper full"},
        {7, "not permitted"},
        {0, "a code this program does not know"},
        {8, "a code this program does not know"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(host::RefusalMeaning(c.code), c.meaning) << c.code;
    }
}

// A keeper that takes changes only from another address: the program's
// registration and unregistration (from 127.0.0.1) are refused with code 7,
// its look-up is served.
TEST(QuorvaneCliAccess, ChangeFromAnAddressNotAllowedIsCode7) {
    testutil::TempDir dir;
    testutil::KeeperProcess keeper;
    ASSERT_TRUE(
        keeper.Start({"--memory", "--allow-changes", "127.0.0.2/32"}, dir.path() + "/keeper.log"))
        << keeper.error();
    const std::string k = "--keeper=127.0.0.1:" + std::to_string(keeper.port());
    const struct {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines;
    } cases[] = {
        {{k, "reg", "cli-a"},
         1,
         {"<- NAK_REG_MCU_ENDPOINT (7)\ncode: 7\n", "code 7 (not permitted)"}},
        {{k, "unreg", "cli-a"}, 1, {"<- NAK_REG_MCU_ENDPOINT: Code (7)\ncode: 7\n"}},
        {{k, "get", "cli-"}, 1, {"<- NAK_GET_MCU_ENDPOINT: Code (4)\ncode: 4\n"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {QUORVANE_CLI_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Index 1 is the command name, since index 0 is the --keeper option.
        SCOPED_TRACE(c.args[1]);
        const auto result = testutil::RunProcess(argv, {}, 15000);
        EXPECT_EQ(result.exit_status, c.status) << result.output;
        for (const auto& line : c.lines) {
            EXPECT_NE(result.output.find(line), std::string::npos) << result.output;
        }
    }
    EXPECT_EQ(keeper.Stop(), 0);
}

TEST(QuorvanePayload, ShowsIdsAsTextOrHex) {
    const struct {
        // Per the cases, a printable ID is shown as text without its zero padding. An empty ID or
        // one holding a control or zero byte is shown as hex of all 24 bytes, i.e. 48 digits.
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
        // Zero-initialised, so the bytes past c.id are the padding.
        unsigned char id[24] = {};
        std::memcpy(id, c.id.data(), c.id.size());
        std::string text, hex;
        EXPECT_EQ(host::IdAsText(id, sizeof id, text, hex), c.as_text);
        EXPECT_EQ(c.as_text ? text : hex, c.shown);
    }
}

}  // namespace
