// quorvane: runs one keeper operation through the Quorvane library, loaded
// by name at run time exactly as a host application loads it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host_platform.h"
#include "payload.h"
#include "quorvane.h"

namespace {

// Exit statuses of the tool itself; 0..255 otherwise carry the result of
// the library call.
constexpr int kUsageError = 64;
constexpr int kInputUnreadable = 66;
constexpr int kLibraryUnavailable = 69;
constexpr int kKeeperNotReached = 75;

constexpr const char* kDefaultHost = "127.0.0.1";
constexpr unsigned short kDefaultPort = 7340;
constexpr int kDefaultTimeout = 5;

const char kUsage[] =
    "usage: quorvane [--keeper HOST:PORT] [--timeout SECONDS] reg|unreg|get ARG\n"
    "\n"
    "Loads the Quorvane library and runs one operation against an MCU keeper.\n"
    "  reg ARG     RegMCU: register the 24-byte endpoint record ARG\n"
    "  unreg ARG   UnRegMCU: remove the registration of record ARG\n"
    "  get ARG     GetMCU: look an endpoint up with the 161-byte query ARG and\n"
    "              print the id handed out (\"id: TEXT\", or \"id (hex): ...\" when\n"
    "              it is not printable)\n"
    "\n"
    "ARG fills the start of the record or query; the rest is zero bytes:\n"
    "  TEXT        the characters of TEXT (text:TEXT when TEXT starts with\n"
    "              \"hex:\", \"text:\" or \"@\")\n"
    "  hex:HEX     the bytes given as hex digits, two per byte\n"
    "  @FILE       the bytes of FILE (@- reads standard input)\n"
    "Longer than the record (24 bytes) or query (161 bytes) is an error.\n"
    "\n"
    "options:\n"
    "  --keeper HOST:PORT  the keeper (default 127.0.0.1:7340)\n"
    "  --timeout SECONDS   time limit of the exchange, 0 = none (default 5)\n"
    "  --help              show this text\n"
    "\n"
    "The library loaded is $QUORVANE_LIBRARY when set, else the one beside this\n"
    "program, else the first libQuorvane.so (Quorvane.dll) in the directories a\n"
    "load by name searches: the run path, LD_LIBRARY_PATH, the system's.\n"
    "The library's own log lines (\"<- ACK_REG_MCU_ENDPOINT\", ...) go to\n"
    "standard output; for reg and unreg they alone tell ACK from NAK.\n"
    "\n"
    "exit status:\n"
    "  0       the call returned 0: reg and unreg got a reply (ACK or NAK),\n"
    "          unreg also when the keeper could not be reached; get received\n"
    "          an id\n"
    "  1..255  the call's own non-zero result: reg 1 = keeper not reached,\n"
    "          send/receive failed or timed out; unreg 1 = send/receive\n"
    "          failed or timed out; get = the keeper's refusal code, or 1 for\n"
    "          a failure, time-out or unusable reply\n"
    "  75      get: the keeper could not be reached (the call returned 0\n"
    "          without an id)\n"
    "  64      usage error: bad option, command or ARG\n"
    "  66      the @FILE of ARG cannot be read\n"
    "  69      the library cannot be loaded or lacks a function\n";

using SetKeeperFunction = int(QUORVANE_CALL*)(const char*, unsigned short, int);
using RecordFunction = int(QUORVANE_CALL*)(const void*);
using QueryFunction = int(QUORVANE_CALL*)(const void*, void*);

int Usage(const std::string& problem) {
    std::fprintf(stderr, "quorvane: %s\n%s", problem.c_str(), kUsage);
    return kUsageError;
}

bool ParseKeeper(const std::string& text, std::string& host, unsigned short& port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    const std::string digits = text.substr(colon + 1);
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
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    seconds = static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = kDefaultHost;
    unsigned short port = kDefaultPort;
    int timeout = kDefaultTimeout;
    std::string command;
    std::string argument;
    int positional = 0;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
            value = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
            has_value = true;
        }
        auto take_value = [&]() {
            if (has_value) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        if (positional == 0 && (arg == "--help" || arg == "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (positional == 0 && arg == "--keeper") {
            if (!take_value() || !ParseKeeper(value, host, port)) {
                return Usage("--keeper needs HOST:PORT with a port 1..65535");
            }
        } else if (positional == 0 && arg == "--timeout") {
            if (!take_value() || !ParseSeconds(value, timeout)) {
                return Usage("--timeout needs a number of seconds");
            }
        } else if (positional == 0 && arg.rfind("--", 0) == 0 && arg.size() > 2) {
            return Usage("unknown option " + arg);
        } else if (positional == 0) {
            command = argv[i];
            ++positional;
        } else if (positional == 1) {
            argument = argv[i];
            ++positional;
        } else {
            return Usage("too many arguments");
        }
    }
    if (positional < 2) return Usage(positional == 0 ? "no command" : "no ARG");
    const bool lookup = command == "get";
    if (!lookup && command != "reg" && command != "unreg") {
        return Usage("unknown command '" + command + "'");
    }
    if (host.size() > QUORVANE_MAX_HOST_LENGTH) return Usage("keeper host name too long");

    unsigned char request[QUORVANE_ENDPOINT_QUERY_SIZE];
    std::string problem;
    const std::size_t size = lookup ? QUORVANE_ENDPOINT_QUERY_SIZE : QUORVANE_ENDPOINT_RECORD_SIZE;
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
    if (set_keeper == nullptr || reg == nullptr || unreg == nullptr || get == nullptr) {
        std::fprintf(stderr, "quorvane: %s lacks one of SetMCUKeeper, RegMCU, UnRegMCU, GetMCU\n",
                     loaded.c_str());
        return kLibraryUnavailable;
    }

    if (set_keeper(host.c_str(), port, timeout) != 0) {
        return Usage("the library refused keeper host '" + host + "'");
    }
    // The library writes through its own C runtime on some systems: flush
    // around each call so its lines and ours come out in order.
    std::fflush(stdout);
    int result = 0;
    if (command == "reg") {
        result = reg(request);
    } else if (command == "unreg") {
        result = unreg(request);
    } else {
        // The library writes the id only on an acknowledgement; a filler
        // that no id can be shows whether it did.
        unsigned char id[QUORVANE_ENDPOINT_ID_SIZE];
        std::memset(id, 0xA5, sizeof id);
        result = get(request, id);
        std::fflush(stdout);
        bool filled = false;
        for (unsigned char byte : id) filled = filled || byte != 0xA5;
        if (result == 0 && !filled) {
            std::fprintf(stderr, "quorvane: GetMCU returned 0 without an id: keeper not reached\n");
            return kKeeperNotReached;
        }
        if (result == 0) {
            std::string text;
            std::string hex;
            if (host::IdAsText(id, sizeof id, text, hex)) {
                std::printf("id: %s\n", text.c_str());
            } else {
                std::printf("id (hex): %s\n", hex.c_str());
            }
        }
    }
    std::fflush(stdout);
    if (result != 0) {
        const char* name = command == "reg" ? "RegMCU" : command == "unreg" ? "UnRegMCU" : "GetMCU";
        std::fprintf(stderr, "quorvane: %s returned %d\n", name, result);
    }
    return result & 0xFF;
}
