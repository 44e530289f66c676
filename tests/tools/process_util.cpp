/*
 * Starts and supervises child processes and opens raw loopback TCP connections for the integration
 * tests. RunProcess and KeeperProcess both start children with posix_spawnp and read their output
 * from a close-on-exec pipe, polling it against a deadline taken from the monotonic clock in
 * NowMs. WaitChild then polls waitpid until a deadline, and a child still running after it is
 * killed with SIGKILL and reaped. RawClient wraps one socket whose descriptor is -1 after a failed
 * connect or a close, and each of its methods checks that first. FullTmpfsLauncher and UnusedPort
 * prepare what a KeeperProcess later runs with.
 */
#include "process_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// The parent's environment, which KeeperProcess passes to its child unchanged.
extern char** environ;

namespace testutil {

namespace {

long long NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The monotonic clock is unaffected by changes to the wall clock, so deadlines never jump.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The pointers point into `strings`, so that vector must outlive the result and stay unchanged.
// The trailing nullptr ends the array as argv and envp require.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Waits up to timeout_ms for a child; returns its exit status, -1 when it
// died of a signal, -2 when it is still running.
int WaitChild(pid_t pid, int timeout_ms) {
    // Checks every 2 ms without blocking. A timeout of 0 still checks once before returning -2.
    const long long end = NowMs() + timeout_ms;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Any error other than EINTR, such as a child already reaped, is reported as -1.
        if (r < 0 && errno != EINTR) return -1;
        if (NowMs() >= end) return -2;
        usleep(2000);
    }
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. If mkdtemp fails, path_ stays empty and the
    // destructor removes nothing.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/keeper-test-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

KeeperProcess::~KeeperProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // Reaps the killed child so it does not linger as a zombie.
        WaitChild(pid_, 5000);
    }
    if (stdout_fd_ >= 0) close(stdout_fd_);
}

bool KeeperProcess::Start(const std::vector<std::string>& args, const std::string& log_path,
                          bool free_port) {
    // MCUKEEPER_BINARY runs another build of the keeper (for comparisons).
    const char* binary = std::getenv("MCUKEEPER_BINARY");
    std::vector<std::string> argv = launcher_;
    // Order: launcher prefix, keeper binary, then args. posix_spawnp searches PATH for whichever
    // comes first.
    argv.push_back(binary && *binary ? binary : MCUKEEPER_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    bool has_port = false;
    // Only an argument that is exactly "--port" counts as giving a port.
    for (const auto& a : args) has_port = has_port || a == "--port";
    if (free_port && !has_port) argv.insert(argv.end(), {"--port", "0"});

    int out[2];
    // Close-on-exec keeps other children from inheriting the write end, which would keep read from
    // ever seeing end of file. The dup2 onto standard output is not close-on-exec.
    if (pipe2(out, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (stderr_fd_ >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stderr_fd_, STDERR_FILENO);
    } else {
        // The child opens the log itself in append mode, so several keepers in one test add to the
        // same file.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    auto c_argv = CStrings(argv);
    const int rc = posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, c_argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, read returns 0 once the child's side is closed.
    close(out[1]);
    // Kept even when the spawn fails, so the destructor closes it.
    stdout_fd_ = out[0];
    if (rc != 0) {
        pid_ = -1;
        error_ = std::string("posix_spawn: ") + std::strerror(rc);
        return false;
    }

    // Waits at most 5 s in all for a whole first line, reading 256-byte chunks. Whatever follows
    // the newline is dropped by the erase below.
    const long long end = NowMs() + 5000;
    while (first_line_.find('\n') == std::string::npos) {
        const long long left = end - NowMs();
        pollfd p{stdout_fd_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            error_ = "no listening line in time; log: " + ReadFile(log_path);
            return false;
        }
        char buffer[256];
        const ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
        if (n <= 0) {
            error_ = "keeper exited before listening; log: " + ReadFile(log_path);
            return false;
        }
        first_line_.append(buffer, static_cast<std::size_t>(n));
    }
    first_line_.erase(first_line_.find('\n'));
    const auto colon = first_line_.rfind(':');
    const int port = colon == std::string::npos ? 0 : std::atoi(first_line_.c_str() + colon + 1);
    // rfind at position 0 is a prefix test.
    if (first_line_.rfind("mcukeeper listening on ", 0) != 0 || port <= 0 || port > 65535) {
        error_ = "unexpected first line: " + first_line_;
        return false;
    }
    port_ = static_cast<std::uint16_t>(port);
    return true;
}

int KeeperProcess::Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    return Wait(5000);
}

int KeeperProcess::Wait(int timeout_ms) {
    if (pid_ <= 0) return -1;
    int status = WaitChild(pid_, timeout_ms);
    if (status == -2) {
        kill(pid_, SIGKILL);
        // A child that ignored the wait is killed and reaped, and the call reports -1.
        WaitChild(pid_, 5000);
        status = -1;
    }
    // Cleared so a later Stop or the destructor never signals a process ID that may have been
    // reused.
    pid_ = -1;
    return status;
}

ProcessResult RunProcess(const std::vector<std::string>& argv_in,
                         const std::vector<std::string>& env_changes, int timeout_ms) {
    ProcessResult result;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& change : env_changes) {
        // The name keeps its '=', so "A=" does not match "AB=...". A change without '=' gives an
        // empty prefix that every entry matches, clearing the whole environment before the change
        // itself is added.
        const std::string name = change.substr(0, change.find('=') + 1);
        for (auto it = env.begin(); it != env.end();) {
            it = it->rfind(name, 0) == 0 ? env.erase(it) : it + 1;
        }
        // "NAME=" alone only removes, while "NAME=value" replaces.
        if (change.size() > name.size()) env.push_back(change);
    }
    std::vector<std::string> argv = argv_in;
    int out[2];
    // A pipe failure returns exit_status -1 with no output.
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    // With standard input on /dev/null, a child that reads input gets end of file instead of
    // waiting.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    auto c_argv = CStrings(argv);
    auto c_env = CStrings(env);
    pid_t pid = -1;
    const int rc =
        posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, c_argv.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        result.output = std::string("posix_spawn: ") + std::strerror(rc);
        return result;
    }
    // Output is drained before waiting, so a child writing more than the pipe holds cannot block.
    // The loop stops at end of file or at the deadline.
    const long long end = NowMs() + timeout_ms;
    for (;;) {
        const long long left = end - NowMs();
        pollfd p{out[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buffer[4096];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    // Uses what is left of the same deadline. Once it has passed, this becomes a single check.
    result.exit_status = WaitChild(pid, static_cast<int>(std::max(end - NowMs(), 0LL)));
    if (result.exit_status == -2) {
        kill(pid, SIGKILL);
        WaitChild(pid, 5000);
        result.exit_status = -1;
    }
    return result;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened streams nothing, giving an empty string.
    text << in.rdbuf();
    return text.str();
}

RawClient::RawClient(std::uint16_t port, const char* source, int connect_ms) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // On Linux the send timeout also bounds connect. Example: 1500 ms gives {1 s, 500000 us}.
    const timeval limit{connect_ms / 1000, (connect_ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // Without a source no bind happens. Otherwise the kernel picks the local port, and a source
    // that is not an IPv4 address fails the connect.
    const bool bound =
        source == nullptr || (inet_pton(AF_INET, source, &from.sin_addr) == 1 &&
                              bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!bound || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) close(fd_);
}

bool RawClient::Send(const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error rather than a SIGPIPE that would
        // end the test. The loop continues after partial sends.
        const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    // False when the connection was never made.
    return fd_ >= 0;
}

std::vector<std::uint8_t> RawClient::ReadAll(int timeout_ms, bool& closed) {
    std::vector<std::uint8_t> data;
    closed = false;
    const long long end = NowMs() + timeout_ms;
    while (fd_ >= 0) {
        const long long left = end - NowMs();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        std::uint8_t buffer[1024];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closed = true;
            // errno is read right after recv, so reset_ is true only for ECONNRESET.
            reset_ = n < 0 && errno == ECONNRESET;
            break;
        }
        data.insert(data.end(), buffer, buffer + n);
    }
    return data;
}

void RawClient::Abort() {
    if (fd_ < 0) return;
    // A zero linger time makes close send a reset instead of a FIN.
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    fd_ = -1;
}

std::vector<std::string> FullTmpfsLauncher(const std::string& stage_dir,
                                           const std::string& mount_point, const std::string& size,
                                           const std::string& block) {
    // A probe in a throwaway mount namespace. If mounting is not allowed, no launcher is returned.
    if (RunProcess({"unshare", "-m", "sh", "-c", "mount -t tmpfs none " + mount_point})
            .exit_status != 0) {
        return {};
    }
    // dd stops when the tmpfs is full and fails, and "; true" keeps that failure from stopping the
    // script. The paths are spliced into shell text unquoted, so they must hold no spaces or shell
    // characters.
    const std::string script = "mount -t tmpfs -o size=" + size + " none " + mount_point +
                               " && cp " + stage_dir + "/k.db* " + mount_point +
                               "/ && { dd if=/dev/zero of=" + mount_point + "/fill bs=" + block +
                               " 2>/dev/null; true; }";
    // Under sh -c, $0 and $@ are the keeper path and its arguments that follow the script, and
    // exec replaces the shell with the keeper inside the same namespace.
    return {"unshare", "-m", "sh", "-c", script + " && exec \"$0\" \"$@\""};
}

std::uint16_t UnusedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 lets the kernel choose. After close nothing listens, though another process could
    // take the port before the test uses it.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

}  // namespace testutil
