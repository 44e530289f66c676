// quorvane: runs one keeper operation through the Quorvane library, loaded
// by name at run time exactly as a host application loads it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_platform.h"
#include "keeper_port.h"
#include "outcome.h"
#include "payload.h"
#include "quorvane.h"
#include "quorvane_version.h"

namespace {

// Exit statuses.
constexpr int kAcknowledged = 0;
// The statuses from 64 up follow the values in the BSD sysexits.h (usage, no input, unavailable,
// I/O error, temporary failure).
constexpr int kRefused = 1;
constexpr int kNoReply = 2;
constexpr int kUsageError = 64;
constexpr int kInputUnreadable = 66;
constexpr int kLibraryUnavailable = 69;
constexpr int kOutputError = 74;
constexpr int kKeeperNotReached = 75;

constexpr const char* kDefaultHost = "127.0.0.1";
constexpr unsigned short kDefaultPort = quorvane_tools::kKeeperPort;
// Seconds; passed as the third argument to SetMCUKeeper.
constexpr int kDefaultTimeout = 5;

// Where the library is looked for, in this platform's terms.
#ifdef _WIN32
#define QUORVANE_LIBRARY_SEARCH                                                 \
    "Library:\n"                                                                \
    "  The library loaded is %QUORVANE_LIBRARY% when set, else Quorvane.dll\n"  \
    "  beside this program, else the first Quorvane.dll Windows finds when a\n" \
    "  program loads it by name (the system folders, the current folder, the\n" \
    "  folders on PATH). Use a Quorvane.dll of this program's bitness.\n"
#else
// Expands inside kUsageEnd by string literal concatenation, so the help text stays one constant
// per platform.
#define QUORVANE_LIBRARY_SEARCH                                                   \
    "Library:\n"                                                                  \
    "  The library loaded is $QUORVANE_LIBRARY when set, else libQuorvane.so\n"   \
    "  beside this program, else the first libQuorvane.so in the directories a\n" \
    "  load by name searches: the program's run path, LD_LIBRARY_PATH, the\n"     \
    "  system's.\n"
#endif

// The help text: the part before the options, the options (with the
// defaults filled in), the part after them. The manual page is made from
// it at build time (sections are the unindented lines ending in ':',
// options the lines starting with "  --"), so an option added here shows up
// there too.
const char kUsageIntro[] =
    "Usage: quorvane [OPTION]... reg|unreg|get [--] ARG\n"
    "  or:  quorvane --help | --version\n"
    "Loads the Quorvane library and runs one operation against an MCU keeper.\n"
    "\n"
    "Commands:\n"
    "  reg ARG     RegMCU: register the 24-byte endpoint record ARG\n"
    "  unreg ARG   UnRegMCU: remove the registration of record ARG\n"
    "  get ARG     GetMCU: look an endpoint up with the 161-byte query ARG and\n"
    "              print the id handed out (\"id: TEXT\", or \"id (hex): ...\" when\n"
    "              it is not printable)\n"
    "  help        show this text\n"
    "\n"
    "Arguments:\n"
    "  ARG fills the start of the record or query; the rest is zero bytes:\n"
    "  TEXT        the characters of TEXT (text:TEXT when TEXT starts with\n"
    "              \"hex:\", \"text:\" or \"@\")\n"
    "  hex:HEX     the bytes given as hex digits, two per byte\n"
    "  @FILE       the bytes of FILE (@- reads standard input)\n"
    "  Longer than the record (24 bytes) or query (161 bytes) is an error.\n"
    "  Options may come before or after the command; \"--\" ends them. An ARG\n"
    "  that starts with \"-\" goes after \"--\" or is written text:-...\n"
    "\n";
// A printf format whose %s, %u and %d take the default host, port and timeout in Help, so a
// literal percent sign here must be written %%.
const char kUsageOptions[] =
    "Options:\n"
    "  --keeper HOST:PORT  the keeper (default %s:%u)\n"
    "  --timeout SECONDS   the limit for the connect and for each wait for the\n"
    "                      keeper (sending, each part of the reply), not for\n"
    "                      the whole exchange, nor for a name look-up of HOST;\n"
    "                      0 to 2147483647, 0 = no limit (default %d)\n"
    "  --help              show this text and exit\n"
    "  --version           show the version and exit\n";
const char kUsageEnd[] =
    "\n" QUORVANE_LIBRARY_SEARCH
    "\n"
    "Output:\n"
    "  The library's own log line for the call (\"<- ACK_REG_MCU_ENDPOINT\", ...)\n"
    "  goes to standard output unchanged; this program reads it to tell the\n"
    "  outcome, and prints \"code: N\" after a refusal.\n"
    "\n"
    "Exit status:\n"
    "  0   acknowledged (get: an id was handed out)\n"
    "  1   refused by the keeper; the code is printed (\"code: N\")\n"
    "  2   no reply: connected, but the keeper closed without replying, the\n"
    "      reply was unusable, or sending or receiving failed or timed out;\n"
    "      the keeper may or may not have made the change\n"
    "  75  keeper not reached: no connection, nothing was sent\n"
    "  64  usage error: bad option, command or ARG\n"
    "  66  the @FILE of ARG cannot be read\n"
    "  69  the library cannot be loaded or lacks a function\n"
    "  74  standard output cannot be written\n";

// QUORVANE_VERSION_TEXT must expand to a string literal for this concatenation.
const char kVersion[] = "quorvane (Quorvane) " QUORVANE_VERSION_TEXT
                        "\n"
                        "Copyright (C) 2026 The Quorvane developers.\n"
                        "Released under the MIT licence.\n";

using SetKeeperFunction = int(QUORVANE_CALL*)(const char*, unsigned short, int);
using RecordFunction = int(QUORVANE_CALL*)(const void*);
using QueryFunction = int(QUORVANE_CALL*)(const void*, void*);

// A usage error: one line naming the problem and where the help is.
int Usage(const std::string& problem) {
    // Every usage error goes through here and gives status 64.
    std::fprintf(stderr, "quorvane: %s (quorvane --help shows how to call it)\n", problem.c_str());
    return kUsageError;
}

// Ends the program once everything meant for standard output is out: a
// write error there (a full disk, a closed pipe) is an error exit.
int Finish(int status) {
    // ferror also catches an earlier failed write that the final flush would not report, such as
    // output into a closed pipe.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "quorvane: cannot write to standard output: %s\n",
                     std::strerror(errno));
        return kOutputError;
    }
    return status;
}

int Help() {
    std::fputs(kUsageIntro, stdout);
    // The port is widened to unsigned to match %u.
    std::printf(kUsageOptions, kDefaultHost, static_cast<unsigned>(kDefaultPort), kDefaultTimeout);
    std::fputs(kUsageEnd, stdout);
    return Finish(0);
}

int Version() {
    std::fputs(kVersion, stdout);
    return Finish(0);
}

bool ParseKeeper(const std::string& text, std::string& host, unsigned short& port) {
    // The last colon splits host from port, so the host may contain colons: "::1:7000" gives host
    // "::1" and port 7000; an empty host or empty port is rejected.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    const std::string digits = text.substr(colon + 1);
    // Digits only and at most five of them, so strtol cannot overflow; "0" and "65536" then fail
    // the range check.
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5) {
        return false;
    }
    const long value = std::strtol(digits.c_str(), nullptr, 10);
    if (value < 1 || value > 65535) return false;
    host = text.substr(0, colon);
    port = static_cast<unsigned short>(value);
    return true;
}

bool ParseSeconds(const std::string& text, int& seconds) {
    // At most ten digits with no sign, so strtoll stays in range and the value cannot be negative;
    // "2147483648" passes the length test and fails the bound.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > 2147483647LL) return false;
    seconds = static_cast<int>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = kDefaultHost;
    unsigned short port = kDefaultPort;
    int timeout = kDefaultTimeout;
    std::vector<std::string> operands;
    bool options_ended = false;

    // Options and operands may be mixed; an empty argument, one not starting with '-', or any
    // argument after "--" is an operand.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (options_ended || arg.empty() || arg[0] != '-') {
            operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        std::string value;
        bool has_value = false;
        // Only the "--name=value" form is split, at the first '=': "--timeout=9" gives the name
        // "--timeout" and the value "9".
        if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
            value = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
            has_value = true;
        }
        // Without an '=' value, the next argv entry is taken and i advances past it, so "--keeper
        // h:1 reg x" leaves "reg" and "x" as operands.
        auto take_value = [&]() {
            if (has_value) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            // --help and --version exit at once; a bad option earlier on the line has already
            // returned a usage error.
            return Help();
        } else if (arg == "--version") {
            return Version();
        } else if (arg == "--keeper") {
            if (!take_value() || !ParseKeeper(value, host, port)) {
                return Usage("--keeper needs HOST:PORT with a port 1..65535");
            }
        } else if (arg == "--timeout") {
            if (!take_value() || !ParseSeconds(value, timeout)) {
                return Usage("--timeout needs a number of seconds, 0 to 2147483647");
            }
        } else {
            return Usage("unknown option " + arg + " (an ARG that starts with '-' goes after '--'" +
                         ", or is written text:" + arg + ")");
        }
    }
    // "help" is checked before the operand count, so "quorvane help" needs no ARG.
    if (!operands.empty() && operands[0] == "help") return Help();
    if (operands.size() < 2) return Usage(operands.empty() ? "no command" : "no ARG");
    if (operands.size() > 2) return Usage("too many arguments");
    const std::string& command = operands[0];
    const std::string& argument = operands[1];
    // The kLookUp default stands only for "get"; any other unknown command is rejected below.
    host::Operation operation = host::Operation::kLookUp;
    if (command == "reg") {
        operation = host::Operation::kRegister;
    } else if (command == "unreg") {
        operation = host::Operation::kUnregister;
    } else if (command != "get") {
        return Usage("unknown command '" + command + "'");
    }
    const bool lookup = operation == host::Operation::kLookUp;
    // Checked before the library is loaded, like every other usage error.
    if (host.size() > QUORVANE_MAX_HOST_LENGTH) return Usage("keeper host name too long");

    // Sized for the 161-byte query; record commands use only its first 24 bytes, as size below
    // selects.
    unsigned char request[QUORVANE_ENDPOINT_QUERY_SIZE];
    std::string problem;
    const std::size_t size = lookup ? QUORVANE_ENDPOINT_QUERY_SIZE : QUORVANE_ENDPOINT_RECORD_SIZE;
    // An unreadable file gets its own plain message and status 66 rather than the usage line.
    switch (host::BuildPayload(argument, size, request, problem)) {
        case host::PayloadStatus::kOk:
            break;
        case host::PayloadStatus::kBadArgument:
            return Usage(problem);
        case host::PayloadStatus::kUnreadable:
            std::fprintf(stderr, "quorvane: %s\n", problem.c_str());
            return kInputUnreadable;
    }

    std::string loaded;
    std::string error;
    // Loading comes after every argument check, so usage errors never need the library.
    void* library = host::LoadQuorvane(loaded, error);
    if (library == nullptr) {
        std::fprintf(stderr, "quorvane: cannot load the Quorvane library:\n%s", error.c_str());
        return kLibraryUnavailable;
    }
    const auto set_keeper =
        reinterpret_cast<SetKeeperFunction>(host::FindFunction(library, "SetMCUKeeper"));
    const auto reg = reinterpret_cast<RecordFunction>(host::FindFunction(library, "RegMCU"));
    const auto unreg = reinterpret_cast<RecordFunction>(host::FindFunction(library, "UnRegMCU"));
    const auto get = reinterpret_cast<QueryFunction>(host::FindFunction(library, "GetMCU"));
    // All four functions are required whatever the command, so a library lacking any of them is
    // rejected.
    if (set_keeper == nullptr || reg == nullptr || unreg == nullptr || get == nullptr) {
        std::fprintf(stderr, "quorvane: %s lacks one of SetMCUKeeper, RegMCU, UnRegMCU, GetMCU\n",
                     loaded.c_str());
        return kLibraryUnavailable;
    }

    if (set_keeper(host.c_str(), port, timeout) != 0) {
        return Usage("the library refused keeper host '" + host + "'");
    }

    // The library writes the id only on an acknowledgement; a filler that
    // no id can be shows whether it did.
    unsigned char id[QUORVANE_ENDPOINT_ID_SIZE];
    std::memset(id, 0xA5, sizeof id);
    // The capture starts after SetMCUKeeper, so only the operation's own output is captured.
    if (!host::BeginStdoutCapture(error)) {
        std::fprintf(stderr, "quorvane: %s\n", error.c_str());
        return kOutputError;
    }
    const int result = operation == host::Operation::kRegister     ? reg(request)
                       : operation == host::Operation::kUnregister ? unreg(request)
                                                                   : get(request, id);
    // Called whatever the result, so standard output is restored before anything else is printed.
    const std::string line = host::EndStdoutCapture();
    bool written = false;
    // The id counts as written once any byte differs from the filler.
    for (unsigned char byte : id) written = written || byte != 0xA5;
    // The captured log is echoed unchanged before the "id:" or "code:" line; a failed write ends
    // with status 74 via Finish.
    if (!host::WriteStdout(line)) return Finish(kOutputError);

    int code = 0;
    // code is set only when the outcome is kRefused.
    switch (host::JudgeOutcome(operation, result, line, written, code)) {
        case host::Outcome::kAcknowledged:
            if (lookup) {
                std::string text;
                std::string hex;
                if (host::IdAsText(id, sizeof id, text, hex)) {
                    std::printf("id: %s\n", text.c_str());
                } else {
                    std::printf("id (hex): %s\n", hex.c_str());
                }
            }
            return Finish(kAcknowledged);
        case host::Outcome::kRefused:
            std::printf("code: %d\n", code);
            std::fflush(stdout);  // the code before the words on a shared stream
            std::fprintf(stderr, "quorvane: refused by the keeper, code %d (%s)\n", code,
                         host::RefusalMeaning(code));
            return Finish(kRefused);
        case host::Outcome::kNoReply:
            std::fprintf(stderr,
                         "quorvane: no reply from the keeper (it closed without replying, the "
                         "reply was unusable, or the exchange failed or timed out); the change "
                         "may or may not have been made\n");
            return Finish(kNoReply);
        case host::Outcome::kNotReached:
            // Falls through to the not-reached message and status after the switch.
            break;
    }
    std::fprintf(stderr, "quorvane: keeper not reached; nothing was sent\n");
    return Finish(kKeeperNotReached);
}
