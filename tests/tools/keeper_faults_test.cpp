// The built mcukeeper under faults met from outside: a disk that is full or
// slow, a log file that cannot grow, and clients that stream bytes after a
// frame the keeper refused.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "frames.h"
#include "http_client.h"
#include "keeper_load.h"
#include "process_util.h"

namespace {

using frames::Bytes;
using testutil::KeeperProcess;
using Clock = std::chrono::steady_clock;
using testutil::MsSince;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The type and first payload byte of a reply, e.g. "21" or "22/5", the id of
// an acknowledged look-up ("41 kept"); "none" without a reply.
std::string Outcome(const keeperload::Answer& answer) {
    const auto& reply = answer.reply;
    if (!reply.ok) return "none";
    std::string text = std::to_string(reply.type);
    if (reply.payload.size() == 1) text += "/" + std::to_string(reply.payload[0]);
    if (reply.payload.size() == 24) text += " " + frames::IdText(reply.payload);
    return text;
}

std::string Ask(std::uint16_t port, const Bytes& request) {
    return Outcome(keeperload::Ask(port, request, 3000));
}

// Makes a store holding "kept" in `dir`/k.db with a keeper of its own.
void MakeStoreWithKept(const std::string& dir, const std::string& log) {
    KeeperProcess keeper;
    ASSERT_TRUE(keeper.Start({"--db", dir + "/k.db"}, log)) << keeper.error();
    EXPECT_EQ(Ask(keeper.port(), frames::Reg("kept")), "21");
    EXPECT_EQ(keeper.Stop(), 0);
}

// A store that cannot write, under group commit: clients registering fresh
// ids (each refused with code 5) share batches with clients looking up a
// stored id, and every look-up is answered. "Cannot write" two ways: a file
// size limit put on the running keeper, and a small filesystem filled up (a
// tmpfs in a mount namespace of the keeper's own, where the machine allows
// one).
TEST(KeeperFullDisk, LookUpsAreAnsweredWhileRegistrationsFail) {
    testutil::TempDir dir;
    const std::string stage = dir.path() + "/stage";
    const std::string mount_point = dir.path() + "/full";
    std::filesystem::create_directory(stage);
    std::filesystem::create_directory(mount_point);
    MakeStoreWithKept(stage, dir.path() + "/setup.log");
    const std::vector<std::string> full_tmpfs =
        testutil::FullTmpfsLauncher(stage, mount_point, "16m", "64k");
    const bool can_mount = !full_tmpfs.empty();
    const struct {
        const char* name;
        bool tmpfs;
    } cases[] = {{"file size limit", false}, {"full filesystem", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.tmpfs && !can_mount) {
            std::fprintf(stderr,
                         "(cannot mount a tmpfs here, not root: the full filesystem "
                         "case is left out)\n");
            continue;
        }
        KeeperProcess keeper;
        if (c.tmpfs) keeper.set_launcher(full_tmpfs);
        const std::string db = (c.tmpfs ? mount_point : stage) + "/k.db";
        ASSERT_TRUE(keeper.Start({"--db", db, "--quiet"}, dir.path() + "/keeper.log"))
            << keeper.error();
        const std::uint16_t port = keeper.port();
        if (!c.tmpfs) {
            rlimit none{0, RLIM_INFINITY};
            ASSERT_EQ(prlimit(keeper.pid(), RLIMIT_FSIZE, &none, nullptr), 0);
        }
        std::mutex mutex;
        std::map<std::string, int> outcomes;  // "reg 22/5", "get 41 kept", ...
        std::vector<std::thread> clients;
        for (int t = 0; t < 8; ++t) {
            clients.emplace_back([&, t] {
                for (int i = 0; i < 60; ++i) {
                    const bool look_up = t % 2 == 0;
                    const std::string outcome =
                        look_up ? "get " + Ask(port, frames::Get("kep"))
                                : "reg " + Ask(port, frames::Reg("new-" + std::to_string(t) + "-" +
                                                                 std::to_string(i)));
                    std::lock_guard<std::mutex> lock(mutex);
                    ++outcomes[outcome];
                }
            });
        }
        for (auto& client : clients) client.join();
        std::ostringstream seen;
        for (const auto& [outcome, count] : outcomes) seen << outcome << ": " << count << "; ";
        EXPECT_EQ(outcomes["get 41 kept"], 240) << seen.str();
        EXPECT_EQ(outcomes["reg 22/5"], 240) << seen.str();
        EXPECT_EQ(keeper.Stop(), 0);
    }
}

// Lines of a log file that the keeper cannot write (a file size limit on the
// running keeper) are counted, and the count is reported by the first line
// that goes out once the file takes lines again; a line cut short by the
// limit is ended first. With --quiet the lost lines are the storage failures,
// which are logged whatever --quiet says: each request's, each batch's with
// the store's reason, and the one saying that the keeper is not ready.
TEST(KeeperLog, LinesAFileRefusesAreCountedAndReported) {
    const struct {
        const char* name;
        bool quiet;
        int cut;  // bytes the limit leaves for the next line
        Bytes (*request)(int);
        const char* outcome;
        int dropped;  // lines lost to the limit
    } cases[] = {
        {"acknowledgements", false, 0, [](int i) { return frames::Reg("id-" + std::to_string(i)); },
         "21", 20},
        {"a line cut short", false, 10,
         [](int i) { return frames::Reg("id-" + std::to_string(i)); }, "21", 20},
        {"storage failures with --quiet", true, 0,
         [](int i) { return frames::Reg("id-" + std::to_string(i)); }, "22/5", 2 * 20 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const std::string log_path = dir.path() + "/keeper.log";
        // The store shares the limit: in memory unless its failures are
        // what the case is about.
        std::vector<std::string> args = {"--memory"};
        if (c.quiet) args = {"--db", dir.path() + "/k.db", "--quiet"};
        KeeperProcess keeper;
        ASSERT_TRUE(keeper.Start(args, log_path)) << keeper.error();
        const std::uint16_t port = keeper.port();
        ASSERT_EQ(Ask(port, frames::Reg("before")), "21");
        SleepMs(50);
        const auto size = static_cast<rlim_t>(std::filesystem::file_size(log_path));
        rlimit limit{size + static_cast<rlim_t>(c.cut), RLIM_INFINITY};
        ASSERT_EQ(prlimit(keeper.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
        for (int i = 0; i < 20; ++i) EXPECT_EQ(Ask(port, c.request(i)), c.outcome);
        EXPECT_EQ(std::filesystem::file_size(log_path), size + static_cast<rlim_t>(c.cut));

        rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ASSERT_EQ(prlimit(keeper.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
        EXPECT_EQ(Ask(port, frames::Unreg("before")), "31");
        EXPECT_EQ(keeper.Stop(), 0);
        const std::string log = testutil::ReadFile(log_path);
        EXPECT_NE(log.find("\nmcukeeper: " + std::to_string(c.dropped) +
                           " log lines dropped while standard error was not writable\n"),
                  std::string::npos)
            << log;
        // Every line is whole: a peer's line or the keeper's own.
        std::istringstream lines(log);
        std::string line;
        while (std::getline(lines, line)) {
            EXPECT_TRUE(line.rfind("127.0.0.1:", 0) == 0 || line.rfind("mcukeeper: ", 0) == 0)
                << "line: " << line;
        }
    }
}

// A socket to the keeper, sending without waiting more than a moment.
int Connect(std::uint16_t port) {
    const int fd = testutil::ConnectLoopback(port);
    if (fd < 0) return -1;
    timeval timeout{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return fd;
}

// Sends `first`, then streams bytes until the keeper closes the connection
// or `limit_ms` passes; returns the milliseconds until the close (-1: still
// open at the limit) and how many bytes went out after `first`.
long long StreamUntilClosed(std::uint16_t port, const Bytes& first, int limit_ms,
                            std::size_t& streamed) {
    streamed = 0;
    const int fd = Connect(port);
    if (fd < 0) return -2;
    const auto start = Clock::now();
    long long closed_after = -1;
    if (send(fd, first.data(), first.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(first.size())) {
        const std::vector<char> chunk(4096, 'x');
        while (MsSince(start) < limit_ms) {
            const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n > 0) {
                streamed += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            closed_after = MsSince(start);  // reset or broken pipe: the keeper closed
            break;
        }
    }
    close(fd);
    return closed_after;
}

// After a refused length (or bytes past a complete frame), the keeper drops
// at most what the frame could still carry and closes then, long before the
// deadline, instead of reading a stream until the deadline.
TEST(KeeperConnections, AStreamAfterARefusedFrameIsClosedPromptly) {
    KeeperProcess keeper;
    testutil::TempDir dir;
    ASSERT_TRUE(keeper.Start({"--memory", "--deadline-ms", "20000"}, dir.path() + "/keeper.log"))
        << keeper.error();
    Bytes after_complete = frames::Reg("streamer");
    after_complete.push_back('x');
    const struct {
        const char* name;
        Bytes first;
        std::size_t most;  // bytes the keeper may take after `first`
    } cases[] = {
        {"length 0", frames::Frame(frames::kGet, {}, 0), 0},
        {"length 10", frames::Frame(frames::kReg, {}, 10), 10},
        {"length 65535", frames::Frame(frames::kGet, {}, 65535), 65535},
        {"bytes past a complete frame", after_complete, 4 + 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t streamed = 0;
        const long long closed_after = StreamUntilClosed(keeper.port(), c.first, 5000, streamed);
        EXPECT_GE(closed_after, 0) << "still open after 5 s, " << streamed << " bytes taken";
        EXPECT_LT(closed_after, 2000);
        // What went out before the reset was noticed includes the socket
        // buffers on both sides; far less than 5 s of streaming.
        EXPECT_LT(streamed, c.most + 8u * 1024 * 1024);
    }
    EXPECT_EQ(keeper.Stop(), 0);
}

// Several such streamers, each starting again as soon as it is closed, leave
// a well-behaved client's exchanges about as quick as without them.
TEST(KeeperConnections, StreamersDoNotSlowOtherClients) {
    KeeperProcess keeper;
    testutil::TempDir dir;
    ASSERT_TRUE(
        keeper.Start({"--memory", "--quiet", "--deadline-ms", "20000"}, dir.path() + "/keeper.log"))
        << keeper.error();
    const std::uint16_t port = keeper.port();
    // Median and slowest of a client's exchanges over `ms` milliseconds.
    auto measure = [&](int ms, long long& median, long long& slowest, int& count) {
        std::vector<long long> times;
        const auto start = Clock::now();
        for (int i = 0; MsSince(start) < ms; ++i) {
            const auto t = Clock::now();
            const bool ok =
                Ask(port, i % 2 ? frames::Get("") : frames::Reg("c" + std::to_string(i))) != "none";
            if (ok) times.push_back(MsSince(t));
        }
        std::sort(times.begin(), times.end());
        count = static_cast<int>(times.size());
        median = times.empty() ? -1 : times[times.size() / 2];
        slowest = times.empty() ? -1 : times.back();
    };
    long long base_median = 0, base_slowest = 0;
    int base_count = 0;
    measure(700, base_median, base_slowest, base_count);

    std::atomic<bool> stop{false};
    std::atomic<long> closes{0};
    std::vector<std::thread> streamers;
    for (int s = 0; s < 6; ++s) {
        streamers.emplace_back([&] {
            while (!stop) {
                std::size_t streamed = 0;
                if (StreamUntilClosed(port, frames::Frame(frames::kGet, {}, 65535), 3000,
                                      streamed) >= 0) {
                    ++closes;
                }
            }
        });
    }
    SleepMs(100);
    long long median = 0, slowest = 0;
    int count = 0;
    measure(1500, median, slowest, count);
    stop = true;
    for (auto& s : streamers) s.join();
    std::fprintf(stderr,
                 "alone: %d exchanges in 0.7 s, median %lld ms; with 6 streamers: %d in "
                 "1.5 s, median %lld ms, slowest %lld ms; streamers closed %ld times\n",
                 base_count, base_median, count, median, slowest, closes.load());
    EXPECT_GT(closes.load(), 6) << "streamers were not closed";
    EXPECT_LE(median, base_median + 20);
    EXPECT_LT(slowest, 3000);
    EXPECT_GT(count, 20);
    EXPECT_EQ(keeper.Stop(), 0);
}

// A stop while the disk takes long over a sync: the keeper answers the batch
// being synced, then stops within about a second after that sync ends (no
// closing checkpoint, which would sync twice more), and what it acknowledged
// is there at the next start, read from the write-ahead log.
TEST(KeeperStop, AStopOnASlowDiskWaitsOnlyForTheSyncUnderWay) {
    constexpr int kSyncMs = 1500;
    testutil::TempDir dir;
    const std::string flag = dir.path() + "/slow";
    const std::string db = dir.path() + "/k.db";
    KeeperProcess keeper;
    keeper.set_launcher({"env", std::string("LD_PRELOAD=") + SLOW_SYNC_PATH,
                         "SLOW_SYNC_MS=" + std::to_string(kSyncMs), "SLOW_SYNC_WHILE=" + flag});
    ASSERT_TRUE(keeper.Start({"--db", db}, dir.path() + "/keeper.log")) << keeper.error();
    const std::uint16_t port = keeper.port();
    ASSERT_EQ(Ask(port, frames::Reg("fast")), "21");

    std::ofstream(flag).put('1');
    std::string slow_outcome;
    const auto sent = Clock::now();
    std::thread client([&] { slow_outcome = Ask(port, frames::Reg("slow")); });
    SleepMs(300);  // the sync of its commit is under way
    const auto signalled = Clock::now();
    kill(keeper.pid(), SIGTERM);
    const int status = keeper.Wait(10000);
    const long long stop_ms = MsSince(signalled);
    client.join();
    std::filesystem::remove(flag);
    EXPECT_EQ(status, 0);
    // The batch whose sync was under way is answered before the stop.
    EXPECT_EQ(slow_outcome, "21");
    const long long sync_left =
        kSyncMs - std::chrono::duration_cast<std::chrono::milliseconds>(signalled - sent).count();
    std::fprintf(stderr, "stopped %lld ms after SIGTERM, the sync had about %lld ms left\n",
                 stop_ms, sync_left);
    EXPECT_LT(stop_ms, sync_left + 1000);

    ASSERT_TRUE(keeper.Start({"--db", db}, dir.path() + "/keeper.log")) << keeper.error();
    EXPECT_EQ(Ask(keeper.port(), frames::Unreg("fast")), "31");
    EXPECT_EQ(Ask(keeper.port(), frames::Unreg("slow")), "31");
    EXPECT_EQ(keeper.Stop(), 0);
}

}  // namespace
