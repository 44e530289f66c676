/*
 * Implements the benchmark's loopback pieces with bare system calls: a prebuilt registration frame
 * whose id digits are rewritten in place, a one-shot floor exchange, a blocking multi-threaded
 * responder, a listener that accepts and stays silent, and CPU and TIME_WAIT probes read from
 * /proc. Both servers follow one pattern: Start binds a close-on-exec loopback listener and starts
 * threads blocked in accept4, and Stop raises stopping_, shuts the listener down so accept fails,
 * and joins before closing descriptors. The CPU probes turn per-thread schedstat run times or
 * machine-wide tick counts into seconds and return a negative value when a read fails.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "test_socket.h"

namespace bench {

namespace {

// Reads exactly `count` bytes; false on end of stream or error.
bool ReadExactly(int fd, unsigned char* buffer, int count) {
    // Loops because recv on a stream may return fewer bytes than asked. A count of 0 returns true
    // at once without calling recv, which an empty reply payload relies on.
    int got = 0;
    while (got < count) {
        const ssize_t n = recv(fd, buffer + got, static_cast<std::size_t>(count - got), 0);
        if (n > 0) {
            got += static_cast<int>(n);
            continue;
        }
        // An interrupted call is retried; 0 (the peer closed) or any other error ends the read as
        // a failure.
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
    return true;
}

// A TCP socket listening on 127.0.0.1 at a free port, not inherited by the
// processes the bench starts later.
int ListenLoopback(int backlog, std::uint16_t* port, std::string& error) {
    const auto fd = static_cast<int>(testnet::BindLoopback(backlog, port));
    if (fd < 0) {
        error = std::string("bind/listen: ") + std::strerror(errno);
        return -1;
    }
    // Close-on-exec means a process the bench later execs does not keep this listener open.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// Nanoseconds on CPU from a schedstat file (its first field); -1 if unreadable.
long long ScheduledNanoseconds(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return -1;
    long long ns = -1;
    // Only the first field is read; a file that does not start with a number gives -1.
    if (std::fscanf(file, "%lld", &ns) != 1) ns = -1;
    std::fclose(file);
    return ns;
}

// Wakes threads blocked in accept on `fd` (accept then fails with EINVAL).
void StopListening(int fd) { shutdown(fd, SHUT_RDWR); }

}  // namespace

Registration::Registration() {
    // Copies the one frame the shared protocol helpers build; the static_assert keeps the buffer
    // exactly one request long, so the memcpy neither overruns nor leaves bytes unset.
    const std::string frame =
        qtest::RequestFrame(qtest::Op::kRegister, qtest::Field("qb", qtest::kRecordSize));
    static_assert(sizeof bytes_ == kRequestSize, "one whole request");
    std::memcpy(bytes_, frame.data(), kRequestSize);
}

void Registration::SetId(std::uint64_t id) {
    // Digits go into record bytes 2 to 15, least significant at 15, and the other bytes stay as
    // built. For example, id 42 leaves bytes 2-13 as '0', byte 14 '4' and byte 15 '2'. Only the
    // low 14 decimal digits are kept, so ids that differ by a multiple of 10^14 write the same
    // record.
    unsigned char* const record = bytes_ + qtest::kHeaderSize;
    for (int i = 15; i >= 2; --i) {
        record[i] = static_cast<unsigned char>('0' + id % 10);
        id /= 10;
    }
}

int FloorExchange(const sockaddr_in& to, const unsigned char* request) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    // Linger on with a zero time makes close send a reset instead of a FIN, so this side leaves no
    // TIME_WAIT socket.
    const linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    int result = 1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        send(fd, request, kRequestSize, MSG_NOSIGNAL) == static_cast<ssize_t>(kRequestSize)) {
        // The buffer holds one header plus the largest payload the protocol helpers allow; a
        // longer announced length counts as a failure rather than being read.
        constexpr int kHeader = static_cast<int>(qtest::kHeaderSize);
        unsigned char reply[kHeader + qtest::kMaxKeptPayload];
        if (ReadExactly(fd, reply, kHeader)) {
            // Length is header bytes 0 and 1, low byte first, so 0x10, 0x01 announces 272 bytes. A
            // length of 0 reads nothing more and still counts as a whole reply.
            const int length = reply[0] | (reply[1] << 8);
            if (length <= static_cast<int>(sizeof reply) - kHeader &&
                ReadExactly(fd, reply + kHeader, length)) {
                result = 0;
            }
        }
    }
    // Closed on every path, so a failed exchange leaks no descriptor.
    close(fd);
    return result;
}

bool MinimalResponder::Start(int threads, std::string& error) {
    listen_fd_ = ListenLoopback(SOMAXCONN, &port_, error);
    if (listen_fd_ < 0) return false;
    stopping_ = false;
    started_ = 0;
    // Sized before any thread starts, so each Serve writes its own slot without the vector
    // reallocating.
    thread_ids_.assign(threads, 0);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this, i] { Serve(i); });
    while (started_.load() < threads) std::this_thread::yield();
    return true;
}

double MinimalResponder::CpuSeconds() const {
    long long total = 0;
    for (int tid : thread_ids_) {
        const long long ns =
            ScheduledNanoseconds("/proc/self/task/" + std::to_string(tid) + "/schedstat");
        // One unreadable thread makes the whole figure -1 rather than an undercount.
        if (ns < 0) return -1;
        total += ns;
    }
    return static_cast<double>(total) * 1e-9;
}

void MinimalResponder::Serve(int index) {
    // Built once per thread, outside the loop, so serving a connection allocates nothing.
    const std::string ack = qtest::Header(qtest::kAckReg, 0);
    thread_ids_[index] = static_cast<int>(gettid());
    started_.fetch_add(1);
    for (;;) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A failed accept ends the thread only once Stop has set stopping_; any other failure
            // tries again.
            if (stopping_.load()) return;
            continue;  // EINTR, ECONNABORTED and the like
        }
        unsigned char request[kRequestSize];
        // A connection that closes before a whole request arrives gets only the close, no reply.
        if (ReadExactly(fd, request, static_cast<int>(kRequestSize))) {
            const ssize_t sent = send(fd, ack.data(), ack.size(), MSG_NOSIGNAL);
            (void)sent;
        }
        close(fd);
    }
}

void MinimalResponder::Stop() {
    // Returns early when no listener is bound or Stop already ran, so the destructor can call it
    // unconditionally.
    if (listen_fd_ < 0) return;
    // Set before the shutdown, so a thread woken by the failing accept returns at once instead of
    // retrying.
    stopping_ = true;
    StopListening(listen_fd_);
    for (auto& t : threads_) t.join();
    threads_.clear();
    // Closed only after every thread has joined, so no accept4 runs on a closed descriptor.
    close(listen_fd_);
    listen_fd_ = -1;
}

bool SilentAcceptor::Start(std::string& error) {
    listen_fd_ = ListenLoopback(16, &port_, error);
    if (listen_fd_ < 0) return false;
    stopping_ = false;
    thread_ = std::thread([this] {
        for (;;) {
            const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Accepted connections are kept and never read or answered while the acceptor
                // runs.
                held_.push_back(fd);
            } else if (stopping_.load()) {
                return;
            }
        }
    });
    return true;
}

void SilentAcceptor::Stop() {
    if (listen_fd_ < 0) return;
    stopping_ = true;
    StopListening(listen_fd_);
    // held_ is touched here only after the join, when the accepting thread no longer uses it.
    thread_.join();
    for (int fd : held_) close(fd);
    held_.clear();
    close(listen_fd_);
    listen_fd_ = -1;
}

double ProcessCpuSeconds(int pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return -1;
    long long total = 0;
    bool ok = true;
    while (const dirent* entry = readdir(dir)) {
        // Skips "." and ".." (and any dot name); the other entries name threads.
        if (entry->d_name[0] == '.') continue;
        const long long ns = ScheduledNanoseconds(tasks + "/" + entry->d_name + "/schedstat");
        // A thread that ended between readdir and the read makes the whole result -1.
        if (ns < 0) ok = false;
        total += ns;
    }
    closedir(dir);
    return ok ? static_cast<double>(total) * 1e-9 : -1;
}

double MachineTaskCpuSeconds() {
    FILE* file = std::fopen("/proc/stat", "r");
    if (file == nullptr) return -1;
    unsigned long long user = 0;
    unsigned long long nice = 0;
    unsigned long long system = 0;
    // Only the aggregate first line is parsed, and its values are clock ticks: at 100 ticks per
    // second, a user+nice+system total of 12345 gives 123.45 s.
    const int fields = std::fscanf(file, "cpu %llu %llu %llu", &user, &nice, &system);
    std::fclose(file);
    const long ticks = sysconf(_SC_CLK_TCK);
    if (fields != 3 || ticks <= 0) return -1;
    return static_cast<double>(user + nice + system) / static_cast<double>(ticks);
}

double OwnCpuSeconds() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TimeWaitCount CountTimeWait(std::uint16_t port) {
    TimeWaitCount count;
    FILE* file = std::fopen("/proc/net/tcp", "r");
    if (file == nullptr) return count;
    char line[512];
    // The first line holds column titles; an empty file gives zero counts.
    if (std::fgets(line, sizeof line, file) == nullptr) {  // column titles
        std::fclose(file);
        return count;
    }
    while (std::fgets(line, sizeof line, file) != nullptr) {
        unsigned local_port = 0;
        unsigned remote_port = 0;
        unsigned state = 0;
        // Skips the slot and both addresses and reads the local port, remote port and state as
        // hex, so port 8080 appears as 1F90 and compares equal after %x. Lines that don't match
        // are skipped.
        if (std::sscanf(line, " %*u: %*x:%x %*x:%x %x", &local_port, &remote_port, &state) != 3) {
            continue;
        }
        if (state != 0x06) continue;
        if (remote_port == port) ++count.client_side;
        // One line raises both counters when its local and remote ports are both `port`.
        if (local_port == port) ++count.server_side;
    }
    std::fclose(file);
    return count;
}

}  // namespace bench
