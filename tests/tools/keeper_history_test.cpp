// Keepers under faults, judged by their recorded history: client threads
// register, unregister and look up ids of a small id space (with a capacity
// limit, so that "keeper full" comes up too) while keepers are killed or
// lose their database; every outcome is recorded with its invocation and
// completion time, and the history is checked per id against a sequential
// registry (history.h). Ids that clients only ever register must all be
// there at the end if any registration of them was acknowledged. A keeper
// killed (SIGKILL) is started again at once on its port, and no connection
// may end in an orderly close without a whole reply, which a client library
// takes for success: a keeper that dies resets them.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "history.h"
#include "keeper_load.h"
#include "keeper_test_util.h"
#include "pg_server.h"
#include "process_util.h"
#include "protocol_test_util.h"

namespace {

using history::Kind;
using history::Operation;
using keepertest::SleepMs;
using testutil::KeeperProcess;
using Clock = std::chrono::steady_clock;

// Shorthand for hand-written histories: times in ms.
Operation Op(Kind kind, const std::string& subject, std::int64_t invoked, std::int64_t completed,
             int code, const std::string& handed_out = "") {
    return {kind, subject, invoked, completed, code, handed_out};
}

TEST(HistoryChecker, AcceptsWhatARegistryMayDoAndRejectsWhatItMayNot) {
    const std::vector<std::string> ids = {"a1", "a2", "b1"};
    const auto R = Kind::kRegister, U = Kind::kUnregister, G = Kind::kLookUp;
    const struct {
        const char* name;
        std::vector<Operation> history;
        bool passes;
    } cases[] = {
        {"sequential round trip",
         {Op(R, "a1", 0, 1, 0), Op(G, "a", 2, 3, 0, "a1"), Op(R, "a1", 4, 5, 2),
          Op(U, "a1", 6, 7, 0), Op(U, "a1", 8, 9, 3), Op(G, "a", 10, 11, 4)},
         true},
        {"a look-up overlapping a registration may see it or not",
         {Op(R, "a1", 0, 10, 0), Op(G, "a1", 1, 2, 4), Op(G, "", 3, 4, 0, "a1"),
          Op(G, "a1", 11, 12, 0, "a1")},
         true},
        {"no reply and code 5 may or may not have happened",
         {Op(R, "a1", 0, 1, -1), Op(G, "a1", 2, 3, 4), Op(G, "a1", 4, 5, 0, "a1"),
          Op(U, "a1", 6, 7, 5), Op(G, "a1", 8, 9, 0, "a1"), Op(R, "b1", 10, 11, 5),
          Op(G, "b", 12, 13, 4)},
         true},
        {"an outcome left open may take effect after its client gave up",
         {Op(R, "a2", 0, 1, -1), Op(G, "a2", 2, 3, 4), Op(G, "a2", 50, 51, 0, "a2")},
         true},
        {"keeper full means not registered", {Op(R, "a1", 0, 1, 6), Op(R, "a1", 2, 3, 0)}, true},
        {"two acknowledged registrations without a removal between",
         {Op(R, "a1", 0, 1, 0), Op(R, "a1", 2, 3, 0)},
         false},
        {"a stale look-up: an acknowledged removal not seen",
         {Op(R, "a1", 0, 1, 0), Op(U, "a1", 2, 3, 0), Op(G, "a", 4, 5, 0, "a1")},
         false},
        {"a lost registration: no match after an acknowledgement",
         {Op(R, "b1", 0, 1, 0), Op(G, "b", 2, 3, 4)},
         false},
        {"an id handed out that the filter does not match",
         {Op(R, "b1", 0, 1, 0), Op(G, "a", 2, 3, 0, "b1")},
         false},
        {"a refusal code a registration never gets", {Op(R, "a1", 0, 1, 3)}, false},
        {"keeper full for an id that is registered",
         {Op(R, "a1", 0, 1, 0), Op(R, "a1", 2, 3, 6)},
         false},
    };
    for (const auto& c : cases) {
        const auto problems = history::Check(c.history, ids);
        EXPECT_EQ(problems.empty(), c.passes)
            << c.name << (problems.empty() ? "" : ": " + problems[0]);
    }
}

// The id space: ids that come and go, and ids that are only ever registered.
const std::vector<std::string> kChurnIds = {"h00", "h01", "h02", "h03", "h04", "h05",
                                            "h06", "h07", "h10", "h11", "h12", "h13"};
const std::vector<std::string> kKeptIds = {"k0", "k1", "k2", "k3"};
constexpr int kCapacity = 10;

std::vector<std::string> AllIds() {
    std::vector<std::string> ids = kChurnIds;
    ids.insert(ids.end(), kKeptIds.begin(), kKeptIds.end());
    return ids;
}

// How a request's connection ended. Only an orderly close without a whole
// reply is a fault: a client library reads it as success.
enum class Ending { kReply, kReset, kOrderlyClose, kTimedOut, kNotSent, kCount };

Ending EndingOf(const keepertest::Exchange& e, const keeperload::Answer& answer) {
    if (!e.connected) return Ending::kNotSent;
    if (answer.reply.ok) return Ending::kReply;
    if (!e.closed) return Ending::kTimedOut;
    return e.reset ? Ending::kReset : Ending::kOrderlyClose;
}

class Recorder {
  public:
    std::int64_t Now() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
    }
    // Runs one request and records it, unless it never went out; returns
    // its code (see keeperload::Answer), -2 when it did not go out.
    int Run(std::uint16_t port, Kind kind, const std::string& subject, int timeout_ms = 2000) {
        const qtest::bytes::Bytes request = kind == Kind::kRegister ? qtest::bytes::Reg(subject)
                                            : kind == Kind::kUnregister
                                                ? qtest::bytes::Unreg(subject)
                                                : qtest::bytes::Get(subject);
        Operation o{kind, subject, Now(), 0, -1, ""};
        const auto exchange = keepertest::Exchanged(port, request, nullptr, timeout_ms);
        o.completed = Now();
        const keeperload::Answer answer{exchange.connected, qtest::bytes::Parse(exchange.reply)};
        ++endings_[static_cast<int>(EndingOf(exchange, answer))];
        if (!answer.sent) return -2;  // refused, or reset before it went out: it did not happen
        o.code = answer.code();
        if (o.code == 0 && kind == Kind::kLookUp)
            o.handed_out = qtest::bytes::IdText(answer.reply.payload);
        std::lock_guard<std::mutex> lock(mutex_);
        operations_.push_back(o);
        return o.code;
    }
    std::vector<Operation> operations() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return operations_;
    }
    long count(Ending ending) const { return endings_[static_cast<int>(ending)]; }

  private:
    const Clock::time_point start_ = Clock::now();
    mutable std::mutex mutex_;
    std::vector<Operation> operations_;
    std::atomic<long> endings_[static_cast<int>(Ending::kCount)] = {};
};

// Client threads doing random operations on the id space until stopped;
// `port_of(thread, n)` names the keeper for a thread's n-th request.
class Clients {
  public:
    Clients(Recorder& recorder, int threads, std::function<std::uint16_t(int, int)> port_of)
        : recorder_(recorder), port_of_(std::move(port_of)) {
        for (int t = 0; t < threads; ++t) workers_.emplace_back([this, t] { Run(t); });
    }
    ~Clients() { Stop(); }
    void Stop() {
        stop_ = true;
        for (auto& w : workers_) w.join();
        workers_.clear();
    }

  private:
    void Run(int thread) {
        std::mt19937 random(static_cast<unsigned>(thread * 7919 + 17));
        auto pick = [&](const std::vector<std::string>& from) {
            return from[random() % from.size()];
        };
        const std::vector<std::string> filters = {"", "h0", "h1", "k", "h"};
        for (int n = 0; !stop_; ++n) {
            const std::uint16_t port = port_of_(thread, n);
            const auto r = random() % 100;
            int code = 0;
            if (r < 30) {
                code = recorder_.Run(port, Kind::kRegister, pick(kChurnIds));
            } else if (r < 50) {
                code = recorder_.Run(port, Kind::kUnregister, pick(kChurnIds));
            } else if (r < 58) {
                code = recorder_.Run(port, Kind::kRegister, pick(kKeptIds));
            } else if (r < 80) {
                code = recorder_.Run(port, Kind::kLookUp,
                                     random() % 2 ? pick(kChurnIds) : pick(kKeptIds));
            } else {
                code = recorder_.Run(port, Kind::kLookUp, pick(filters));
            }
            // Nobody listening, or no database: a client waits a moment.
            if (code == -2 || code == 5) SleepMs(20);
        }
    }

    Recorder& recorder_;
    std::function<std::uint16_t(int, int)> port_of_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
};

// Looks up every kept id at the end (recorded too), checks the history, and
// checks that every kept id acknowledged once is there.
void CheckTheEnd(Recorder& recorder, std::uint16_t port) {
    // A keeper may still be reconnecting to its database: wait (up to its
    // backoff's cap and then some) until it reads again.
    const auto start = Clock::now();
    while (keeperload::Ask(port, qtest::bytes::Get("")).code() == 5 &&
           testutil::MsSince(start) < 10000) {
        SleepMs(100);
    }
    for (const auto& id : kKeptIds) recorder.Run(port, Kind::kLookUp, id, 5000);
    const auto operations = recorder.operations();
    long acked = 0, refused = 0, open = 0;
    for (const auto& o : operations) (o.code == 0 ? acked : o.code > 0 ? refused : open) += 1;
    std::fprintf(stderr, "%zu operations: %ld ACK, %ld refused, %ld without reply\n",
                 operations.size(), acked, refused, open);
    std::fprintf(stderr,
                 "connections: %ld replies, %ld resets, %ld orderly closes without a reply, %ld "
                 "timed out, %ld requests not sent\n",
                 recorder.count(Ending::kReply), recorder.count(Ending::kReset),
                 recorder.count(Ending::kOrderlyClose), recorder.count(Ending::kTimedOut),
                 recorder.count(Ending::kNotSent));
    EXPECT_GT(acked, 300) << "too little load to tell anything";
    EXPECT_EQ(recorder.count(Ending::kOrderlyClose), 0)
        << "connections closed in an orderly way without a whole reply";
    const auto problems = history::Check(operations, AllIds());
    EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems[0];
    for (const auto& id : kKeptIds) {
        bool registered = false;
        for (const auto& o : operations) {
            registered =
                registered || (o.subject == id && o.kind == Kind::kRegister && o.code == 0);
        }
        const auto last = std::find_if(operations.rbegin(), operations.rend(),
                                       [&](const Operation& o) { return o.subject == id; });
        const bool present =
            last != operations.rend() && last->kind == Kind::kLookUp && last->code == 0;
        if (registered) {
            EXPECT_TRUE(present) << id << " was acknowledged and is gone";
        }
    }
}

// Kills a keeper (SIGKILL) and starts it again at once on the port it had,
// as a service manager would: clients keep asking that port throughout.
void KillAndRestart(KeeperProcess& keeper, const std::vector<std::string>& args,
                    const std::string& log_path) {
    const std::uint16_t port = keeper.port();
    kill(keeper.pid(), SIGKILL);
    keeper.Wait(5000);
    std::vector<std::string> same_port = args;
    same_port.insert(same_port.end(), {"--port", std::to_string(port)});
    ASSERT_TRUE(keeper.Start(same_port, log_path)) << keeper.error();
    ASSERT_EQ(keeper.port(), port);
}

// One keeper on its SQLite file, killed (SIGKILL) and started again several
// times under the load.
TEST(KeeperHistory, OneKeeperOnSqliteKilledAndRestarted) {
    testutil::TempDir dir;
    const std::vector<std::string> args = {"--db", dir.path() + "/k.db", "--quiet",
                                           "--max-endpoints", std::to_string(kCapacity)};
    const std::string log_path = dir.path() + "/keeper.log";
    KeeperProcess keeper;
    ASSERT_TRUE(keeper.Start(args, log_path)) << keeper.error();
    const std::uint16_t port = keeper.port();
    Recorder recorder;
    {
        Clients clients(recorder, 12, [&](int, int) { return port; });
        for (int round = 0; round < 4; ++round) {
            SleepMs(900);
            KillAndRestart(keeper, args, log_path);
            if (HasFatalFailure()) return;
        }
        SleepMs(900);
    }
    CheckTheEnd(recorder, port);
    EXPECT_EQ(keeper.Stop(), 0);
}

// Two keepers on one PostgreSQL registry, clients going through both: the
// keepers' database connections are terminated twice, one keeper is killed
// and started again at once, then the server is stopped as in a crash and
// started again.
TEST(KeeperHistory, TwoKeepersOnPostgresThroughTerminationsAndARestart) {
    KEEPERTEST_REQUIRE_POSTGRES();
    testutil::PgServer server;
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    ASSERT_TRUE(server.CreateDatabase("history"));
    testutil::TempDir dir;
    const std::vector<std::string> args = {"--postgres", server.Conninfo("history"), "--quiet",
                                           "--max-endpoints", std::to_string(kCapacity)};
    const std::string log_path = dir.path() + "/keeper.log";
    KeeperProcess a, b;
    for (KeeperProcess* k : {&a, &b}) ASSERT_TRUE(k->Start(args, log_path)) << k->error();
    const std::uint16_t ports[2] = {a.port(), b.port()};
    auto terminate_backends = [&] {
        std::string ignored;
        server.Sql("postgres",
                   "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                   " WHERE datname = 'history' AND pid <> pg_backend_pid()",
                   ignored);
    };
    Recorder recorder;
    {
        Clients clients(recorder, 12, [&](int thread, int n) { return ports[(thread + n) % 2]; });
        SleepMs(800);
        terminate_backends();
        SleepMs(400);
        KillAndRestart(b, args, log_path);
        if (HasFatalFailure()) return;
        SleepMs(400);
        terminate_backends();
        SleepMs(800);
        ASSERT_TRUE(server.Stop("immediate"));
        SleepMs(300);
        ASSERT_TRUE(server.Start(error)) << error;
        SleepMs(2500);  // the keepers reconnect within their backoff
    }
    CheckTheEnd(recorder, ports[0]);
    EXPECT_EQ(a.Stop(), 0);
    EXPECT_EQ(b.Stop(), 0);
}

}  // namespace
