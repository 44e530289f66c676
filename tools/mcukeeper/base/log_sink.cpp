#include "base/log_sink.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/clock.h"

namespace mcukeeper {

LogSink::LogSink(int fd) : fd_(fd) {
    struct stat st {};
    const bool known = fstat(fd, &st) == 0;
    // A log file has no other source of time; journald and terminals do.
    stamped_ = known && S_ISREG(st.st_mode);
    if (!known || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) ||
        (S_ISCHR(st.st_mode) && !isatty(fd))) {
        direct_ = true;
        return;
    }
    if (S_ISSOCK(st.st_mode)) {
        is_socket_ = true;
        return;
    }
    // Pipes, FIFOs and terminals: a fresh open file description of our own,
    // so that making it non-blocking does not change the descriptor other
    // processes (a shell, the terminal) share with us.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own >= 0) {
        fd_ = own;
        own_fd_ = true;
        return;
    }
    // No /proc: make the shared description non-blocking while we run.
    restore_flags_ = fcntl(fd, F_GETFL);
    if (restore_flags_ < 0 || fcntl(fd, F_SETFL, restore_flags_ | O_NONBLOCK) != 0) {
        restore_flags_ = -1;
        direct_ = true;
    }
}

LogSink::~LogSink() {
    if (own_fd_) close(fd_);
    if (restore_flags_ >= 0) fcntl(fd_, F_SETFL, restore_flags_);
}

void LogSink::Printf(const char* format, ...) {
    char line[kMaxLine];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    Line(line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
}

// "2026-12-13T09:27:01.123Z ": UTC, to the millisecond.
std::size_t LogSink::WriteTimeStamp(char* out) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &parts);
    const int n = std::snprintf(out, kTimeStampSize + 1, "%s.%03dZ ", date,
                                static_cast<int>(now.tv_nsec / 1000000));
    return n > 0 ? std::min(static_cast<std::size_t>(n), kTimeStampSize) : 0;
}

void LogSink::Line(const char* text, std::size_t size) {
    char line[kTimeStampSize + 1 + kMaxLine + 1];
    const std::size_t stamp = stamped_ ? WriteTimeStamp(line) : 0;
    size = std::min(size, kMaxLine);
    std::memcpy(line + stamp, text, size);
    size += stamp;
    line[size++] = '\n';
    if (direct_) {
        WriteDirect(line, size);
        return;
    }
    if (broken_ || !Append(line, size)) {
        CountDropped();
        return;
    }
    Flush();
}

void LogSink::WriteDirect(const char* line, std::size_t size) {
    // A regular file can refuse too (a full disk, a file size limit, an I/O
    // error): such lines are counted, and the first line that goes out
    // afterwards is preceded by the count. A line cut short by the failure
    // is ended first, so that the next one starts on a line of its own.
    if (!ReportDropped() || !WriteWhole(line, size)) CountDropped();
}

bool LogSink::ReportDropped() {
    if (cut_short_ && !WriteWhole("\n", 1)) return false;
    cut_short_ = false;
    if (dropped_ == 0) return true;
    char report[kTimeStampSize + 128];
    const std::size_t stamp = stamped_ ? WriteTimeStamp(report) : 0;
    const int m = std::snprintf(
        report + stamp, sizeof report - stamp,
        "mcukeeper: %llu log lines dropped while standard error was not writable\n",
        static_cast<unsigned long long>(dropped_));
    if (!WriteWhole(report, stamp + static_cast<std::size_t>(m))) return false;
    dropped_ = 0;
    return true;
}

bool LogSink::WriteWhole(const char* data, std::size_t size) {
    // One write per line, so lines never interleave with other writers.
    for (;;) {
        const ssize_t n = write(fd_, data, size);
        if (n == static_cast<ssize_t>(size)) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) cut_short_ = true;
        return false;
    }
}

void LogSink::CountDropped() {
    ++dropped_;
    ++dropped_total_;
}

bool LogSink::Append(const char* text, std::size_t size) {
    if (used_ - head_ + size > kCapacity) return false;
    if (used_ + size > kCapacity) {
        std::memmove(buffer_, buffer_ + head_, used_ - head_);
        used_ -= head_;
        head_ = 0;
    }
    std::memcpy(buffer_ + used_, text, size);
    used_ += size;
    return true;
}

ssize_t LogSink::WriteSome(const char* data, std::size_t size) {
    if (is_socket_) return send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    return write(fd_, data, size);
}

void LogSink::Flush() {
    if (direct_) {
        ReportDropped();
        return;
    }
    while (!broken_ && head_ < used_) {
        const ssize_t n = WriteSome(buffer_ + head_, used_ - head_);
        if (n > 0) {
            head_ += static_cast<std::size_t>(n);
            if (head_ == used_) head_ = used_ = 0;
            if (head_ == used_ && dropped_ > 0) {
                // Drained: say what was lost while the reader lagged.
                char report[128];
                const int m = std::snprintf(
                    report, sizeof report,
                    "mcukeeper: %llu log lines dropped while standard error was not writable\n",
                    static_cast<unsigned long long>(dropped_));
                dropped_ = 0;
                Append(report, static_cast<std::size_t>(m));
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // The reader is gone (EPIPE) or the descriptor failed: nothing will
        // ever take these lines.
        broken_ = true;
        head_ = used_ = 0;
    }
}

void LogSink::Drain(int timeout_ms) {
    const std::int64_t end = NowMs() + timeout_ms;
    Flush();
    while (pending()) {
        const std::int64_t left = end - NowMs();
        if (left <= 0) return;
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return;
        Flush();
    }
}

}  // namespace mcukeeper
