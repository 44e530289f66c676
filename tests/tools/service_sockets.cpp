#include "service_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace testutil {

namespace {

// Writes `value` in decimal at `out` (room for 20 digits and the NUL),
// without the allocator: between vfork and exec.
void WriteDecimal(char* out, long value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0) *out++ = digits[--n];
    *out = '\0';
}

}  // namespace

int ListeningSocket(std::uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 4096) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    const int high = fcntl(fd, F_DUPFD, 100);
    close(fd);
    return high;
}

pid_t SpawnWithSockets(const std::vector<std::string>& argv, const std::vector<int>& fds,
                       const std::string& names, int stdout_fd, int stderr_fd) {
    // Everything the child needs is made before the vfork: after it, only
    // plain system calls.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string listen_fds = "LISTEN_FDS=" + std::to_string(fds.size());
    const std::string listen_names = "LISTEN_FDNAMES=" + names;
    char listen_pid[40] = "LISTEN_PID=";
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LISTEN_", 7) != 0) env.push_back(*e);
    }
    env.push_back(const_cast<char*>(listen_fds.c_str()));
    env.push_back(const_cast<char*>(listen_names.c_str()));
    env.push_back(listen_pid);
    env.push_back(nullptr);
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);

    // vfork: the child borrows the parent's memory until its exec, so the
    // cost of starting it does not grow with the parent's size (a benchmark
    // that filled a large store, say). It writes only its own pid into the
    // buffer made for it.
    const pid_t pid = vfork();
    if (pid != 0) {
        if (null_fd >= 0) close(null_fd);
        return pid;
    }
    WriteDecimal(listen_pid + std::strlen("LISTEN_PID="), static_cast<long>(getpid()));
    dup2(stdout_fd >= 0 ? stdout_fd : null_fd, STDOUT_FILENO);
    dup2(stderr_fd >= 0 ? stderr_fd : null_fd, STDERR_FILENO);
    for (std::size_t i = 0; i < fds.size(); ++i) dup2(fds[i], static_cast<int>(3 + i));
    execve(args[0], args.data(), env.data());
    _exit(127);
}

}  // namespace testutil
