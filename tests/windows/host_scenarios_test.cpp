// Runs the host scenarios of dll_host.exe, each in a process of its own, with
// standard output going to a pipe or a file, and checks what arrives.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

enum class Output { kPipe, kFile };

struct HostRun {
    // Stays all ones when the host cannot be started, so the exit-code expectation fails rather
    // than passing on a default zero.
    DWORD exitCode = 0xFFFFFFFF;
    std::string output;  // bytes exactly as written
};

std::string DllHostPath() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path, n);
    // When the path has no separator, find_last_of gives npos, npos + 1 wraps to 0, and the result
    // is the bare "dll_host.exe".
    return dir.substr(0, dir.find_last_of("\\/") + 1) + "dll_host.exe";
}

std::string ReadAll(HANDLE h) {
    std::string all;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) all.append(buf, n);
    return all;
}

HostRun RunHost(const std::string& scenario, Output output) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    char filePath[MAX_PATH] = {};
    if (output == Output::kPipe) {
        CreatePipe(&readEnd, &writeEnd, &inherit, 0);
        // The child inherits only the write end.
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    } else {
        char dir[MAX_PATH];
        GetTempPathA(MAX_PATH, dir);
        // With 0 as the unique number the call creates the file, and CREATE_ALWAYS then truncates
        // it, so the child always starts writing into an empty file.
        GetTempFileNameA(dir, "qvo", 0, filePath);
        writeEnd = CreateFileA(filePath, GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdOutput = writeEnd;
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    std::string command = "\"" + DllHostPath() + "\" " + scenario;
    HostRun run;
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                        &process)) {
        run.output = "CreateProcess failed";
        return run;
    }
    // The parent's copy of the write end must be closed first: ReadAll sees end-of-file only when
    // every write end is closed, which then happens when the child exits.
    CloseHandle(writeEnd);
    if (output == Output::kPipe) {
        // The pipe is read to the end before waiting, so a child that fills the pipe buffer is not
        // left blocked on a parent that is waiting for it to exit.
        run.output = ReadAll(readEnd);
        CloseHandle(readEnd);
    }
    WaitForSingleObject(process.hProcess, 60000);
    // If the 60-second wait ran out, this reports STILL_ACTIVE, which is not 0, so the scenario
    // fails.
    GetExitCodeProcess(process.hProcess, &run.exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    if (output == Output::kFile) {
        HANDLE f = CreateFileA(filePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        // The file is read only after the child has exited, so it holds everything the child
        // wrote, including anything flushed at unload.
        run.output = ReadAll(f);
        CloseHandle(f);
        DeleteFileA(filePath);
    }
    return run;
}

class HostScenario : public ::testing::TestWithParam<const char*> {};

TEST_P(HostScenario, Passes) {
    const HostRun run = RunHost(GetParam(), Output::kPipe);
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_NE(run.output.find("PASS"), std::string::npos) << run.output;
}

const char* const kLoaderScenarios[] = {
    "fresh-host",
    "thread-after-load",
    "preexisting-thread",
    "refused-connect",
#if defined(__i386__)
    // 32-bit only: there host and DLL must agree on who pops the arguments.
    "caller-pops-arguments",
#endif
};

// Test names may hold only letters, digits and underscores, so "fresh-host" becomes "fresh_host".
INSTANTIATE_TEST_SUITE_P(Loader, HostScenario, ::testing::ValuesIn(kLoaderScenarios),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             std::string name = p.param;
                             for (char& c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

TEST(HostScenario, RefusedConnectLineShowsTheUntouchedLimit) {
    const HostRun run = RunHost("refused-connect", Output::kPipe);
    const std::size_t at = run.output.find("port ");
    ASSERT_NE(at, std::string::npos) << run.output;
    // For output "port 51234\r\n" found at 0, this takes the characters from 5 up to the CR,
    // giving "51234".
    const std::string port = run.output.substr(at + 5, run.output.find('\r', at) - at - 5);
    // Checks that the library's message keeps the limit of 5 given to setKeeper, even though the
    // connection was refused well before that limit.
    EXPECT_NE(run.output.find("can't connect to mcuKeeper (127.0.0.1:" + port + ":5)\r\n"),
              std::string::npos)
        << run.output;
}

// What reaches a pipe and a file, whole: the stream is in text mode, so each
// line ends in CR LF; and a host that unloads the library and ends with
// TerminateProcess (which flushes nothing) still gets the library's line,
// before its own.
TEST(HostScenario, LinesReachAPipeAndAFileWhole) {
    // The log-lines scenario calls reg and then unreg, so it expects two identical lines;
    // unload-then-terminate expects the library's line before the host's own.
    const struct {
        const char* scenario;
        const char* expected;
    } cases[] = {
        {"log-lines",
         "can't connect to mcuKeeper (255.255.255.255:7:3)\r\n"
         "can't connect to mcuKeeper (255.255.255.255:7:3)\r\n"},
        {"unload-then-terminate",
         "can't connect to mcuKeeper (255.255.255.255:7:3)\r\n"
         "host line\r\n"},
    };
    for (const auto& c : cases) {
        for (Output output : {Output::kPipe, Output::kFile}) {
            SCOPED_TRACE(std::string(c.scenario) +
                         (output == Output::kPipe ? " to a pipe" : " to a file"));
            const HostRun run = RunHost(c.scenario, output);
            EXPECT_EQ(run.exitCode, 0u);
            // Comparing for exact equality checks the CR LF endings, the order of the lines, and
            // that nothing else was written.
            EXPECT_EQ(run.output, c.expected);
        }
    }
}

}  // namespace
