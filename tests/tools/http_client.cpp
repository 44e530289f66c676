/*
 * Opens a loopback TCP connection, sends one HTTP/1.0 request, and collects the reply until the
 * server closes the connection or the time runs out. Status and body are parsed only after that
 * close. MetricsSeries reads one value from a text metrics page.
 */
#include "http_client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "process_util.h"

namespace testutil {

int ConnectLoopback(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

HttpAnswer HttpGet(std::uint16_t port, const std::string& target, int timeout_ms,
                   const std::string& method) {
    HttpAnswer answer;
    const int fd = ConnectLoopback(port);
    if (fd < 0) return answer;
    const std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        close(fd);
        return answer;
    }
    std::string raw;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // One deadline covers the whole read; the time left is recomputed before each poll.
        const long long left = timeout_ms - MsSince(start);
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            const std::size_t end = raw.find("\r\n\r\n");
            // Only an orderly close after a status line and a blank line counts, e.g. "HTTP/1.0
            // 200 OK\r\n\r\nok" gives 200 and "ok". An error or timeout leaves status -1.
            if (n == 0 && raw.rfind("HTTP/1.", 0) == 0 && end != std::string::npos) {
                answer.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
                answer.body = raw.substr(end + 4);
            }
            break;
        }
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer;
}

double MetricsSeries(const std::string& page, const std::string& series) {
    std::size_t at = 0;
    while ((at = page.find(series + " ", at)) != std::string::npos) {
        // Matches must start a line: for "up" in "a_up 1\nup 2", the first hit is skipped and 2 is
        // returned.
        if (at == 0 || page[at - 1] == '\n') {
            return std::atof(page.c_str() + at + series.size() + 1);
        }
        at += series.size();
    }
    return -1;
}

}  // namespace testutil
