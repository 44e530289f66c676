// A host program that loads Quorvane.dll the way hosts do (LoadLibrary and
// GetProcAddress by the plain names) and runs one scenario per process, so
// each starts from a process whose socket layer nobody has touched yet.
// Prints "PASS" or "FAIL: why" as its last line; exit status 0 on pass.
// winsock2.h must come before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "protocol_test_util.h"
#include "quorvane.h"

namespace {

using SetMCUKeeperFn = int(QUORVANE_CALL*)(const char*, unsigned short, int);
using RecordFn = int(QUORVANE_CALL*)(const void*);
using GetMCUFn = int(QUORVANE_CALL*)(const void*, void*);

struct Library {
    HMODULE module = nullptr;
    SetMCUKeeperFn setKeeper = nullptr;
    RecordFn reg = nullptr;
    RecordFn unreg = nullptr;
    GetMCUFn get = nullptr;
};

bool LoadQuorvane(Library* lib) {
    lib->module = LoadLibraryA("Quorvane.dll");
    if (lib->module == nullptr) return false;
    lib->setKeeper = reinterpret_cast<SetMCUKeeperFn>(
        reinterpret_cast<void*>(GetProcAddress(lib->module, "SetMCUKeeper")));
    lib->reg =
        reinterpret_cast<RecordFn>(reinterpret_cast<void*>(GetProcAddress(lib->module, "RegMCU")));
    lib->unreg = reinterpret_cast<RecordFn>(
        reinterpret_cast<void*>(GetProcAddress(lib->module, "UnRegMCU")));
    lib->get =
        reinterpret_cast<GetMCUFn>(reinterpret_cast<void*>(GetProcAddress(lib->module, "GetMCU")));
    return lib->setKeeper && lib->reg && lib->unreg && lib->get;
}

int Fail(const char* why) {
    std::fflush(stdout);
    std::printf("FAIL: %s (WSA error %d)\n", why, WSAGetLastError());
    return 1;
}

int Pass() {
    std::printf("PASS\n");
    return 0;
}

bool CanCreateSocket() {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return false;
    closesocket(s);
    return true;
}

SOCKET BindLoopback(bool listening, unsigned short* port) {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (listening) listen(s, 4);
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// Accepts one connection, reads the registration request and acknowledges it.
void AnswerOneRegistration(SOCKET listener) {
    const SOCKET c = accept(listener, nullptr, nullptr);
    if (c == INVALID_SOCKET) return;
    const int size = static_cast<int>(qtest::RequestSize(qtest::Op::kRegister));
    char request[qtest::kHeaderSize + qtest::kRecordSize];
    int got = 0;
    while (got < size) {
        const int n = recv(c, request + got, size - got, 0);
        if (n <= 0) break;
        got += n;
    }
    const std::string ack = qtest::Frame(qtest::kAckReg, "");
    send(c, ack.data(), static_cast<int>(ack.size()), 0);
    recv(c, request, 1, 0);  // until the client resets
    closesocket(c);
}

// Registers once against a keeper run on a thread of this process.
bool RegisterAgainstLocalKeeper(const Library& lib) {
    unsigned short port = 0;
    const SOCKET listener = BindLoopback(true, &port);
    if (listener == INVALID_SOCKET) return false;
    std::thread keeper(AnswerOneRegistration, listener);
    lib.setKeeper("127.0.0.1", port, 5);
    const char record[QUORVANE_ENDPOINT_RECORD_SIZE] = "windows-host";
    const int result = lib.reg(record);
    keeper.join();
    closesocket(listener);
    return result == 0;
}

// The host never starts the socket layer itself: loading the library does.
int FreshHost() {
    if (CanCreateSocket()) return Fail("sockets worked before any start");
    Library lib;
    if (!LoadQuorvane(&lib)) return Fail("Quorvane.dll not loaded");
    if (!RegisterAgainstLocalKeeper(lib)) return Fail("registration failed");
    return Pass();
}

// A thread created after the load starts the socket layer and releases it
// when it ends; the host's sockets keep working.
int ThreadAfterLoad() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return Fail("host start");
    Library lib;
    if (!LoadQuorvane(&lib)) return Fail("Quorvane.dll not loaded");
    unsigned short port = 0;
    const SOCKET hostSocket = BindLoopback(true, &port);
    std::thread([] {}).join();
    std::thread([] {}).join();
    if (!CanCreateSocket()) return Fail("socket after threads ended");
    if (!RegisterAgainstLocalKeeper(lib)) return Fail("registration after threads ended");
    if (closesocket(hostSocket) != 0) return Fail("host socket no longer valid");
    FreeLibrary(lib.module);
    if (!CanCreateSocket()) return Fail("socket after unload");
    return Pass();
}

// The host started the socket layer and has a thread from before the load.
// That thread's end notice must not release a start the library never made,
// or after the unload the host's own start would be gone.
int PreexistingThread() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return Fail("host start");
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread early([go] { WaitForSingleObject(go, INFINITE); });
    Library lib;
    if (!LoadQuorvane(&lib)) return Fail("Quorvane.dll not loaded");
    SetEvent(go);
    early.join();
    FreeLibrary(lib.module);
    if (!CanCreateSocket()) return Fail("host socket layer released by the library");
    CloseHandle(go);
    return Pass();
}

// A refused connect is reported as soon as the refusal arrives, not at the
// end of the limit; the limit stays as set.
int RefusedConnect() {
    Library lib;
    if (!LoadQuorvane(&lib)) return Fail("Quorvane.dll not loaded");
    unsigned short port = 0;
    const SOCKET bound = BindLoopback(false, &port);
    lib.setKeeper("127.0.0.1", port, 5);
    const char record[QUORVANE_ENDPOINT_RECORD_SIZE] = "refused";
    const auto start = std::chrono::steady_clock::now();
    const int result = lib.reg(record);
    const auto took = std::chrono::steady_clock::now() - start;
    closesocket(bound);
    if (result != 1) return Fail("result not 1");
    if (took > std::chrono::seconds(2)) return Fail("refusal took as long as the limit");
    std::fflush(stdout);
    std::printf("port %u\n", port);
    return Pass();
}

// Writes log lines only; the parent checks how they reached its pipe or file.
int LogLines() {
    Library lib;
    if (!LoadQuorvane(&lib)) return Fail("Quorvane.dll not loaded");
    lib.setKeeper("255.255.255.255", 7, 3);
    const char record[QUORVANE_ENDPOINT_RECORD_SIZE] = "x";
    lib.reg(record);
    lib.unreg(record);
    return 0;
}

// Makes one call whose line the library writes, unloads the library, writes
// a line of its own straight to the standard output handle and ends with
// TerminateProcess, which flushes nothing: the library's line must already
// be out, written at the latest when the library was unloaded.
int UnloadThenTerminate() {
    Library lib;
    if (!LoadQuorvane(&lib)) return Fail("Quorvane.dll not loaded");
    lib.setKeeper("255.255.255.255", 7, 3);
    const char record[QUORVANE_ENDPOINT_RECORD_SIZE] = "x";
    lib.reg(record);
    FreeLibrary(lib.module);
    const char line[] = "host line\r\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, sizeof line - 1, &written, nullptr);
    TerminateProcess(GetCurrentProcess(), 0);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string scenario = argc > 1 ? argv[1] : "";
    if (scenario == "fresh-host") return FreshHost();
    if (scenario == "thread-after-load") return ThreadAfterLoad();
    if (scenario == "preexisting-thread") return PreexistingThread();
    if (scenario == "refused-connect") return RefusedConnect();
    if (scenario == "log-lines") return LogLines();
    if (scenario == "unload-then-terminate") return UnloadThenTerminate();
    std::printf(
        "usage: dll_host fresh-host|thread-after-load|preexisting-thread|"
        "refused-connect|log-lines|unload-then-terminate\n");
    return 2;
}
