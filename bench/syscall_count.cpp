/*
 * Counts system calls per exchange by running this same program twice in its child mode under perf
 * stat, 200 and then 1200 exchanges, and dividing each event's difference by the 1000 exchanges in
 * between. CountSystemCalls builds the child's arguments, RunUnderPerf spawns perf with the event
 * list and reads its CSV back through ParsePerfCsv, and RunCountChild is what the child runs once
 * IsCountChild sees the flag. The two runs take consecutive id ranges, so no id repeats, and both
 * write their files into the same work_dir, the second run replacing the first run's.
 */
#include "syscall_count.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "loopback.h"
#include "process_util.h"
#include "quorvane.h"
#include "test_socket.h"

extern char** environ;

namespace bench {

namespace {

constexpr const char* kChildFlag = "--count-child";
constexpr int kShortRun = 200;
constexpr int kLongRun = 1200;
// Both runs draw ids from one block of kIdsPerSystemCallCount, the long run starting where the
// short run's 200 end.
static_assert(kShortRun + kLongRun <= kIdsPerSystemCallCount, "ids for both runs");

// The total, and the calls an exchange may make by name (x86-64 and most
// other Linux ports; send and recv reach the kernel as sendto and recvfrom).
constexpr const char* kTotalEvent = "raw_syscalls:sys_enter";
constexpr const char* kNamedCalls[] = {
    "socket",  "setsockopt", "connect", "sendto", "recvfrom",    "poll",
    "ppoll",   "getsockopt", "ioctl",   "fcntl",  "getsockname", "getpeername",
    "sendmsg", "recvmsg",    "read",    "write",  "close",
};

std::string EventList() {
    std::string events = kTotalEvent;
    // Builds a single -e argument of 18 events: the total, then "syscalls:sys_enter_socket" and so
    // on for each named call.
    for (const char* name : kNamedCalls) events += std::string(",syscalls:sys_enter_") + name;
    return events;
}

std::string SelfPath() {
    char path[4096];
    // readlink does not terminate the path, so one byte is kept for the '\0'; a failure gives an
    // empty path, which the caller reports.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    path[n] = '\0';
    return path;
}

// Counts of one perf run by event name, or why there are none.
struct PerfRun {
    bool ok = false;
    std::string error;
    std::map<std::string, double> counts;
};

// perf stat -x, writes "value,unit,event,..." lines; a value that is no
// number ("<not counted>", "<not supported>") leaves the event out.
std::map<std::string, double> ParsePerfCsv(const std::string& text) {
    std::map<std::string, double> counts;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // Blank lines and perf's '#' comment lines carry no count.
        if (line.empty() || line[0] == '#') continue;
        const std::size_t first = line.find(',');
        const std::size_t second = first == std::string::npos ? first : line.find(',', first + 1);
        const std::size_t third = second == std::string::npos ? second : line.find(',', second + 1);
        // A line needs at least three commas; the event name is the field between the second and
        // the third, e.g. "1234,,raw_syscalls:sys_enter,..." stores 1234 under that name.
        if (third == std::string::npos) continue;
        char* number_end = nullptr;
        const std::string value = line.substr(0, first);
        const double n = std::strtod(value.c_str(), &number_end);
        // strtod stops at the first character of "<not counted>", so number_end is not at the end
        // and the event is skipped.
        if (value.empty() || *number_end != '\0') continue;
        counts[line.substr(second + 1, third - second - 1)] = n;
    }
    return counts;
}

// The first line of a file, for an error message.
std::string FirstLine(const std::string& path) {
    const std::string text = testutil::ReadFile(path);
    return text.substr(0, text.find('\n'));
}

PerfRun RunUnderPerf(const std::vector<std::string>& child_args, const std::string& work_dir) {
    PerfRun run;
    const std::string out_path = work_dir + "/perf-stat.csv";
    const std::string err_path = work_dir + "/perf-stat.err";
    // Removing the previous CSV keeps an earlier run's counts from being read as this run's if
    // perf writes nothing.
    std::remove(out_path.c_str());
    std::vector<std::string> args = {"perf",   "stat", "-x",        ",", "-o",
                                     out_path, "-e",   EventList(), "--"};
    args.insert(args.end(), child_args.begin(), child_args.end());
    std::vector<char*> argv;
    // argv points into the strings of `args`, so `args` must stay unchanged until the spawn is
    // done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // perf's standard output, and with it the child's, goes to /dev/null; standard error goes to
    // err_path, which is the only source of the error messages below.
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawnp searches PATH for perf and returns the error number instead of setting errno.
    const int spawn_error = posix_spawnp(&pid, "perf", &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawn_error != 0) {
        run.error = std::string("cannot run perf: ") + std::strerror(spawn_error);
        return run;
    }
    int status = 0;
    // Waits again only when a signal interrupted the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // perf stat ends with the status of the program it ran.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string why = FirstLine(err_path);
        // Exit status 1 with an empty error file is taken as the child's own result, since
        // RunCountChild returns 1 when an exchange failed; any other status, or a message, is
        // reported as perf failing.
        run.error = WIFEXITED(status) && WEXITSTATUS(status) == 1 && why.empty()
                        ? "an exchange of the counted run failed"
                        : "perf stat failed (reading tracepoints takes root or "
                          "kernel.perf_event_paranoid = -1): " +
                              (why.empty() ? std::string("no message") : why);
        return run;
    }
    run.counts = ParsePerfCsv(testutil::ReadFile(out_path));
    // The run fails without the total event even when perf exited with 0; named events may each be
    // missing and then count as 0 later.
    if (run.counts.count(kTotalEvent) == 0) {
        run.error = "perf counted nothing: " + FirstLine(err_path);
        return run;
    }
    run.ok = true;
    return run;
}

std::vector<std::string> ChildArgs(const std::string& self, Client client, int limit,
                                   std::uint16_t port, int count, std::uint64_t first_id) {
    // The order must match what RunCountChild reads: client name, limit, port, count and first id
    // in argv[2] to argv[6], seven arguments in all.
    return {self,
            kChildFlag,
            ClientName(client),
            std::to_string(limit),
            std::to_string(port),
            std::to_string(count),
            std::to_string(first_id)};
}

}  // namespace

SystemCallCount CountSystemCalls(Client client, int limit, std::uint16_t port,
                                 std::uint64_t first_id, const std::string& work_dir) {
    SystemCallCount result{client, limit};
    const std::string self = SelfPath();
    if (self.empty()) {
        result.not_counted_why = "cannot find this program's path";
        return result;
    }
    const PerfRun short_run =
        RunUnderPerf(ChildArgs(self, client, limit, port, kShortRun, first_id), work_dir);
    if (!short_run.ok) {
        result.not_counted_why = short_run.error;
        return result;
    }
    const PerfRun long_run = RunUnderPerf(
        ChildArgs(self, client, limit, port, kLongRun, first_id + kShortRun), work_dir);
    if (!long_run.ok) {
        result.not_counted_why = long_run.error;
        return result;
    }
    // For example a total of 5200 in the short run and 9200 in the long one gives (9200 - 5200) /
    // 1000 = 4 calls per exchange; an event missing from either run gives 0.
    const auto per_exchange = [&](const std::string& event) {
        const auto s = short_run.counts.find(event);
        const auto l = long_run.counts.find(event);
        if (s == short_run.counts.end() || l == long_run.counts.end()) return 0.0;
        return (l->second - s->second) / (kLongRun - kShortRun);
    };
    result.counted = true;
    result.total = per_exchange(kTotalEvent);
    for (const char* name : kNamedCalls) {
        const double n = per_exchange(std::string("syscalls:sys_enter_") + name);
        // A call made fewer than 5 times over the 1000 extra exchanges is left out of by_name but
        // stays in the total.
        if (n >= 0.005) result.by_name.emplace_back(name, n);
    }
    return result;
}

bool IsCountChild(int argc, char** argv) {
    return argc >= 2 && std::strcmp(argv[1], kChildFlag) == 0;
}

int RunCountChild(int argc, char** argv) {
    // Any other argument count exits with 64 before a single exchange.
    if (argc != 7) return 64;
    // Every client name other than "library" runs the floor exchange.
    const bool library = std::strcmp(argv[2], ClientName(Client::kLibrary)) == 0;
    const int limit = std::atoi(argv[3]);
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[4]));
    const int count = std::atoi(argv[5]);
    const std::uint64_t first_id = std::strtoull(argv[6], nullptr, 10);

    // The library's log lines stay in a buffer that holds all of them, so the
    // one write at exit is the same in the short and the long run.
    static char log_buffer[1 << 20];
    std::setvbuf(stdout, log_buffer, _IOFBF, sizeof log_buffer);
    // Only the library client is given the keeper's address and limit up front; the floor exchange
    // receives the address `to` on every call.
    if (library) SetMCUKeeper("127.0.0.1", port, limit);
    const sockaddr_in to = testnet::LoopbackAddress(port);
    Registration request;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        // Each exchange registers a new id, so a run uses first_id up to first_id + count - 1.
        request.SetId(first_id + static_cast<std::uint64_t>(i));
        const int result =
            library ? RegMCU(request.record()) : FloorExchange(to, request.request());
        if (result != 0) ++failed;
    }
    // A single failed exchange makes the exit status 1, which RunUnderPerf reports as a failed
    // exchange rather than a perf failure.
    return failed == 0 ? 0 : 1;
}

}  // namespace bench
