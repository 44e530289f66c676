// Helpers for the keeper's integration tests: start the built mcukeeper as a
// child process, run a program and collect its output, and talk raw TCP to
// 127.0.0.1.
#ifndef TESTS_TOOLS_PROCESS_UTIL_H
#define TESTS_TOOLS_PROCESS_UTIL_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testutil {

// A fresh directory under the system temporary directory, removed with its
// files when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The mcukeeper binary running as a child. Its first output line gives the
// port; its log (standard error) goes to a file in the test's directory.
class KeeperProcess {
  public:
    KeeperProcess() = default;
    ~KeeperProcess();
    KeeperProcess(const KeeperProcess&) = delete;
    KeeperProcess& operator=(const KeeperProcess&) = delete;

    // Starts the keeper with `args` (plus "--port 0" when `free_port` is set
    // and no port is given) and waits for its listening line. Returns false
    // (and the reason in error()) when it exits first or says nothing within
    // a few seconds.
    bool Start(const std::vector<std::string>& args, const std::string& log_path,
               bool free_port = true);
    // Runs the keeper through a launcher: `prefix` comes before the
    // keeper's path and arguments (e.g. {"/bin/sh", "-c", "ulimit -f 0;
    // exec \"$0\" \"$@\""}). Call before Start.
    void set_launcher(std::vector<std::string> prefix) { launcher_ = std::move(prefix); }
    // Gives the keeper `fd` as its standard error instead of the log file
    // (the log path is then unused). Call before Start.
    void set_stderr_fd(int fd) { stderr_fd_ = fd; }

    // Sends SIGTERM and returns the exit status (-1 if killed by a signal or
    // not stopped within a few seconds).
    int Stop();
    // Waits for the process to exit by itself; returns its exit status.
    int Wait(int timeout_ms);

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& first_line() const { return first_line_; }
    const std::string& error() const { return error_; }

  private:
    std::vector<std::string> launcher_;
    int stderr_fd_ = -1;
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::uint16_t port_ = 0;
    std::string first_line_;
    std::string error_;
};

struct ProcessResult {
    int exit_status = -1;  // -1: killed by a signal or timed out
    std::string output;    // standard output and standard error, interleaved
};

// Runs a program to its end (killed after timeout_ms) with extra environment
// settings ("NAME=value"; "NAME=" alone removes NAME).
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env_changes = {}, int timeout_ms = 10000);

// Reads a whole file; empty when it cannot.
std::string ReadFile(const std::string& path);

// A TCP connection to 127.0.0.1:port.
class RawClient {
  public:
    // Connects to 127.0.0.1:`port`, from the loopback address `source` when
    // given (127.0.0.2, ... to stand for other hosts). A connect not done
    // within `connect_ms` (the keeper's listen queue full, say) fails.
    explicit RawClient(std::uint16_t port, const char* source = nullptr, int connect_ms = 5000);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool Send(const std::vector<std::uint8_t>& bytes);
    // Reads until the keeper closes (end of stream or reset) or timeout_ms
    // passes; `closed` tells whether it closed.
    std::vector<std::uint8_t> ReadAll(int timeout_ms, bool& closed);
    // After ReadAll reported a close: whether it was a reset rather than an
    // orderly end of stream.
    bool reset() const { return reset_; }
    // Closes with a reset instead of an orderly shutdown.
    void Abort();

  private:
    int fd_ = -1;
    bool reset_ = false;
};

// For a store on a disk that is full: a launcher (KeeperProcess::
// set_launcher) that runs the keeper in a mount namespace of its own, where
// `mount_point` is a tmpfs of `size` ("16m") holding copies of the store
// files `stage_dir`/k.db*, filled up by a file "fill" written in pieces of
// `block` bytes ("64k") until no more fit. The write-ahead log copied there
// is as large as the staging keeper left it, so the keeper's first commit
// that makes it grow fails. Empty when the machine allows no mount
// namespace (not root).
std::vector<std::string> FullTmpfsLauncher(const std::string& stage_dir,
                                           const std::string& mount_point, const std::string& size,
                                           const std::string& block);

// A local port with nothing listening on it (bound once, then released).
std::uint16_t UnusedPort();

// Milliseconds of the steady clock since START.
inline long long MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

}  // namespace testutil

#endif  // TESTS_TOOLS_PROCESS_UTIL_H
