// Keepers on a PostgreSQL registry, with real processes and a real server of
// the test's own: several keepers sharing one registry, hard kills, the
// database going away and coming back, and the schema rules; and the store
// itself, in this process, answering whole batches like the memory store.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "core/store_backend.h"
#include "keeper_load.h"
#include "keeper_test_util.h"
#include "pg_server.h"
#include "postgres/pg_backend.h"
#include "process_util.h"
#include "protocol_test_util.h"
#include "store_batch.h"

namespace {

using keeperload::Ask;
using keepertest::InCi;
using keepertest::SleepMs;
using testutil::KeeperProcess;
using testutil::PgServer;

// One server for the whole suite (creating a cluster takes seconds); each
// test works in a database of its own.
class KeeperPostgres : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        unavailable_ = PgServer::Unavailable();
        if (!unavailable_.empty()) return;
        server_ = new PgServer;
        std::string error;
        if (!server_->Start(error)) start_error_ = error;
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        if (!unavailable_.empty()) {
            // CI installs the server: there a missing one is a failure.
            if (InCi()) FAIL() << unavailable_;
            GTEST_SKIP() << "PostgreSQL tests skipped: " << unavailable_;
        }
        ASSERT_TRUE(start_error_.empty()) << "cannot start PostgreSQL: " << start_error_;
        std::string error;
        ASSERT_TRUE(server_->Start(error)) << error;  // a test may have stopped it
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        database_ = std::string("t_") + info->name();
        for (char& ch : database_) ch = static_cast<char>(std::tolower(ch));
        std::string ignored;
        server_->Sql("postgres", "DROP DATABASE IF EXISTS " + database_, ignored);
        ASSERT_TRUE(server_->CreateDatabase(database_));
    }

    std::string conninfo() const { return server_->Conninfo(database_); }
    std::string log(int n) const { return dir_.path() + "/keeper" + std::to_string(n) + ".log"; }

    void StartKeeper(KeeperProcess& keeper, int n, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--postgres", conninfo()};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(keeper.Start(args, log(n))) << keeper.error() << testutil::ReadFile(log(n));
    }

    std::string Sql(const std::string& sql) const {
        std::string output;
        EXPECT_TRUE(server_->Sql(database_, sql, output)) << sql << ": " << output;
        return output;
    }

    static PgServer* server_;
    static std::string unavailable_;
    static std::string start_error_;
    std::string database_;
    testutil::TempDir dir_;
};

PgServer* KeeperPostgres::server_ = nullptr;
std::string KeeperPostgres::unavailable_;
std::string KeeperPostgres::start_error_;

int Code(std::uint16_t port, const qtest::bytes::Bytes& request) {
    return Ask(port, request).code();
}

std::string Got(std::uint16_t port, const std::string& filter) {
    const auto answer = Ask(port, qtest::bytes::Get(filter));
    return answer.code() == 0 ? qtest::bytes::IdText(answer.reply.payload)
                              : "NAK " + std::to_string(answer.code());
}

TEST_F(KeeperPostgres, TwoKeepersServeOneRegistry) {
    KeeperProcess a, b;
    StartKeeper(a, 1, {"--max-endpoints", "4"});
    StartKeeper(b, 2, {"--max-endpoints", "4"});
    const std::uint16_t pa = a.port(), pb = b.port();
    using namespace qtest::bytes;

    EXPECT_EQ(Code(pa, Reg("dev-a")), 0);
    EXPECT_EQ(Got(pb, "dev"), "dev-a");
    EXPECT_EQ(Code(pb, Reg("dev-a")), 2);
    EXPECT_EQ(Code(pb, Reg("dev-b")), 0);
    EXPECT_EQ(Code(pa, Reg("dev-c")), 0);
    // Round-robin per keeper: each keeper has its own position.
    EXPECT_EQ(Got(pa, "dev"), "dev-a");
    EXPECT_EQ(Got(pa, "dev"), "dev-b");
    EXPECT_EQ(Got(pb, "dev"), "dev-b");
    EXPECT_EQ(Got(pa, "dev"), "dev-c");
    EXPECT_EQ(Got(pa, "dev"), "dev-a");
    EXPECT_EQ(Got(pa, "other"), "NAK 4");
    // The capacity holds for the registry, not per keeper.
    EXPECT_EQ(Code(pb, Reg("dev-d")), 0);
    EXPECT_EQ(Code(pa, Reg("dev-e")), 6);
    EXPECT_EQ(Code(pa, Reg("dev-d")), 2);  // already there beats full
    EXPECT_EQ(Code(pb, Unreg("dev-a")), 0);
    EXPECT_EQ(Code(pa, Unreg("dev-a")), 3);
    EXPECT_EQ(Code(pa, Reg("dev-e")), 0);
    EXPECT_EQ(Sql("SELECT registrations FROM mcukeeper_meta"), "4");
    EXPECT_EQ(Sql("SELECT string_agg(id, ',' ORDER BY id) FROM mcukeeper_endpoints"),
              "dev-b,dev-c,dev-d,dev-e");

    // A restarted keeper finds the registry as it was.
    EXPECT_EQ(a.Stop(), 0);
    StartKeeper(a, 3);
    const std::string line = "4 registrations in PostgreSQL database " + database_;
    for (int i = 0; i < 100 && testutil::ReadFile(log(3)).find(line) == std::string::npos; ++i) {
        SleepMs(20);  // the line follows the listening line
    }
    EXPECT_NE(testutil::ReadFile(log(3)).find(line), std::string::npos)
        << testutil::ReadFile(log(3));
    EXPECT_EQ(Got(a.port(), "dev-e"), "dev-e");
    EXPECT_EQ(a.Stop(), 0);
    EXPECT_EQ(b.Stop(), 0);
}

// Two keepers with the same --max-endpoints, their clients registering at
// once while the registry fills (and, in one case, unregistering too): the
// registry never holds more than the capacity, ends exactly full, and every
// id is acknowledged at most once. Each id is asked of both keepers, so the
// two meet on the same ids as well as on the room left.
TEST_F(KeeperPostgres, CapacityIsExactWithTwoKeepersRegisteringAtOnce) {
    using namespace qtest::bytes;
    struct Case {
        const char* name;
        int capacity;
        int filled;     // registered before the clients start
        int withdrawn;  // of those, unregistered while they run
    };
    const Case cases[] = {
        {"empty", 60, 0, 0},
        {"near", 60, 52, 0},
        {"full", 60, 60, 0},
        {"freed", 60, 58, 6},
    };
    constexpr int kThreadsPerKeeper = 6;
    constexpr int kFreshIds = 90;  // more than any case has room for
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string database = database_ + "_" + c.name;
        ASSERT_TRUE(server_->CreateDatabase(database));
        const std::vector<std::string> args{"--postgres", server_->Conninfo(database), "--quiet",
                                            "--max-endpoints", std::to_string(c.capacity)};
        KeeperProcess a, b;
        ASSERT_TRUE(a.Start(args, log(1))) << a.error() << testutil::ReadFile(log(1));
        ASSERT_TRUE(b.Start(args, log(2))) << b.error() << testutil::ReadFile(log(2));
        for (int i = 0; i < c.filled; ++i) {
            ASSERT_EQ(Code(i % 2 ? a.port() : b.port(), Reg("old-" + std::to_string(i))), 0);
        }
        // Each thread takes every id of its stripe, from both keepers in
        // turn: thread t of keeper k asks ids t, t + kThreadsPerKeeper, ...
        std::atomic<int> acked{0}, withdrawn{0}, wrong{0};
        std::vector<std::atomic<int>> acks(kFreshIds);
        std::vector<std::thread> threads;
        for (int keeper = 0; keeper < 2; ++keeper) {
            const std::uint16_t port = keeper == 0 ? a.port() : b.port();
            for (int t = 0; t < kThreadsPerKeeper; ++t) {
                threads.emplace_back([&, port, t] {
                    for (int id = t; id < kFreshIds; id += kThreadsPerKeeper) {
                        const int code = Code(port, Reg("new-" + std::to_string(id)));
                        if (code == 0) {
                            ++acked;
                            ++acks[id];
                        } else if (code != 2 && code != 6) {
                            ++wrong;
                        }
                    }
                });
            }
        }
        for (int i = 0; i < c.withdrawn; ++i) {
            const int code = Code(i % 2 ? a.port() : b.port(), Unreg("old-" + std::to_string(i)));
            if (code == 0) ++withdrawn;
        }
        for (auto& thread : threads) thread.join();
        // After the withdrawals, the room they freed goes to the ids the
        // clients still ask for: one more pass takes what is left.
        for (int id = 0; id < kFreshIds; ++id) {
            const int code = Code(id % 2 ? a.port() : b.port(), Reg("new-" + std::to_string(id)));
            if (code == 0) {
                ++acked;
                ++acks[id];
            } else if (code != 2 && code != 6) {
                ++wrong;
            }
        }
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(withdrawn.load(), c.withdrawn);
        EXPECT_EQ(acked.load(), c.capacity - c.filled + c.withdrawn);
        for (int id = 0; id < kFreshIds; ++id) EXPECT_LE(acks[id].load(), 1) << "new-" << id;
        std::string count, registrations, acked_rows;
        ASSERT_TRUE(server_->Sql(database, "SELECT count(*) FROM mcukeeper_endpoints", count));
        ASSERT_TRUE(
            server_->Sql(database, "SELECT registrations FROM mcukeeper_meta", registrations));
        ASSERT_TRUE(server_->Sql(database,
                                 "SELECT count(*) FROM mcukeeper_endpoints WHERE id LIKE 'new-%'",
                                 acked_rows));
        EXPECT_EQ(count, std::to_string(c.capacity));
        EXPECT_EQ(registrations, std::to_string(c.capacity));
        EXPECT_EQ(acked_rows, std::to_string(acked.load()));
        EXPECT_EQ(a.Stop(), 0);
        EXPECT_EQ(b.Stop(), 0);
    }
}

// Answers requests with the PostgreSQL store in as few batches as it takes
// them, the way the keeper's loop hands them over, as if they had all
// arrived in one pass: the backend takes what it will in one batch (never a
// look-up behind writes or behind a look-up in flight), and the next batch is
// offered while that one is in flight. Every batch in flight must be counted
// answered once, and never more batches than are in flight.
std::vector<std::string> AnswerWithPostgres(mcukeeper::PgBackend& backend,
                                            const std::vector<qtest::bytes::Bytes>& requests) {
    using mcukeeper::Backend;
    std::vector<mcukeeper::FrameReader> readers(requests.size());
    std::vector<mcukeeper::Reply> replies(requests.size());
    std::vector<Backend::Item> items;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        readers[i].Feed(requests[i].data(), requests[i].size());
        items.push_back({&readers[i], &replies[i]});
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto wait = [&](bool& ready) {
        std::uint32_t events = 0;
        std::uint64_t serial = 0;
        pollfd p{backend.Descriptor(events, serial), 0, 0};
        p.events = static_cast<short>(((events & EPOLLIN) ? POLLIN : 0) |
                                      ((events & EPOLLOUT) ? POLLOUT : 0));
        ready = poll(&p, p.fd < 0 ? 0 : 1, 10) > 0;
        return std::chrono::steady_clock::now() < deadline;
    };
    std::size_t offered = 0;
    std::size_t in_flight = 0;
    while (offered < items.size() || in_flight > 0) {
        if (offered < items.size() && in_flight < mcukeeper::kMaxBatchesInFlight) {
            const Backend::Started started =
                backend.Start(items.data() + offered, items.size() - offered);
            offered += started.taken;
            if (started.taken > 0) {
                if (started.in_flight) ++in_flight;
                continue;  // the next batch goes at once, behind this one
            }
        }
        // Nothing taken (the store gathers more, or waits for a look-up in
        // flight), or nothing left to offer: wait for the database.
        bool ready = false;
        if (!wait(ready)) break;
        const std::size_t answered = backend.Poll(mcukeeper::NowMs(), ready);
        EXPECT_LE(answered, in_flight) << "answered batches that were not in flight";
        in_flight -= std::min(answered, in_flight);
    }
    EXPECT_EQ(offered, items.size());
    EXPECT_EQ(in_flight, 0u);
    std::vector<std::string> out;
    for (const auto& reply : replies) out.push_back(keepertest::ReplyText(reply));
    return out;
}

// The same requests answered by the memory store (--memory), one batch.
std::vector<std::string> AnswerWithMemory(mcukeeper::MemoryStore& store,
                                          const std::vector<qtest::bytes::Bytes>& requests) {
    mcukeeper::StoreBackend keeper(store);
    return keepertest::AnswerInOneBatch(keeper, requests);
}

// Batches that the PostgreSQL store splits into runs of registrations or
// unregistrations sent as one statement each: every reply and the registry
// afterwards must be what the memory store gives for the same batch.
TEST_F(KeeperPostgres, BatchesAnswerAsTheMemoryStore) {
    using namespace qtest::bytes;
    struct Case {
        const char* name;
        std::size_t capacity;
        std::vector<std::string> before;  // registered in an earlier batch
        std::vector<Bytes> batch;
    };
    const Case cases[] = {
        {"repeated ids split a run",
         100,
         {"p"},
         {Reg("a"), Reg("b"), Reg("a"), Reg("p"), Reg("c"), Reg("b"), Reg("b"), Unreg("a"),
          Unreg("q"), Unreg("a"), Unreg("p")}},
        {"one id registered, unregistered, registered",
         100,
         {},
         {Reg("x"), Unreg("x"), Reg("x"), Reg("x"), Unreg("x"), Unreg("x"), Reg("x"), Get("x"),
          Unreg("x"), Reg("x")}},
        {"a run crosses the capacity with ids already there",
         6,
         {"p1", "p2", "p3"},
         {Reg("n1"), Reg("p1"), Reg("n2"), Reg("p3"), Reg("n3"), Reg("n4"), Reg("p2"), Reg("n5"),
          Unreg("p1"), Unreg("n9"), Reg("n5"), Reg("n6"), Reg("n1")}},
        {"full before the batch: unregistrations make room in order",
         2,
         {"f1", "f2"},
         {Reg("g1"), Unreg("f1"), Reg("f2"), Reg("g1"), Reg("g2"), Unreg("f2"), Unreg("g1"),
          Reg("g2"), Reg("g3"), Reg("g4")}},
        {"ids with array syntax",
         100,
         {"{x}"},
         {Reg("{"), Reg("}"), Reg("\""), Reg("\\"), Reg(","), Reg("{x}"), Reg("a,b"),
          Reg("{\"\\,}"), Reg("NULL"), Reg("\\\""), Reg("\"\\"), Get(""), Unreg("\\"), Unreg("{x}"),
          Unreg("{"), Reg("{"), Unreg("\"x"), Get("{"), Get("\"")}},
        {"look-ups between runs: each batch behind one in flight, round-robin kept",
         100,
         {"r1", "r3"},
         {Reg("r2"), Get("r"), Reg("r4"), Unreg("r2"), Get("r"), Get("r"), Unreg("r3"), Get("r"),
          Reg("r0"), Reg("r5"), Get("r"), Get("r"), Reg("r3"), Get("r"), Unreg("r0"), Get("r")}},
        {"malformed requests inside a run keep their place",
         100,
         {},
         {Reg("m1"), Reg(""), Reg("m2"), Unreg(""), Reg("m1"), Get(""), Reg("m3")}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string db = database_ + "_" + std::to_string(++n);
        std::string ignored;
        server_->Sql("postgres", "DROP DATABASE IF EXISTS " + db, ignored);
        ASSERT_TRUE(server_->CreateDatabase(db));
        mcukeeper::LogSink log(2);
        std::string error;
        auto backend = mcukeeper::PgBackend::Open(server_->Conninfo(db), c.capacity, log, error);
        ASSERT_TRUE(backend) << error;
        mcukeeper::MemoryStore memory(c.capacity);

        std::vector<Bytes> setup;
        for (const auto& id : c.before) setup.push_back(Reg(id));
        ASSERT_EQ(AnswerWithPostgres(*backend, setup), AnswerWithMemory(memory, setup));
        const auto expected = AnswerWithMemory(memory, c.batch);
        const auto got = AnswerWithPostgres(*backend, c.batch);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i], expected[i]) << "request " << i;
        }

        std::string kept;
        char id[mcukeeper::kIdSize] = {};
        for (std::string after; memory.FindNext("", after, id) == mcukeeper::StoreResult::kOk;
             after = id) {
            kept += (kept.empty() ? "" : " ") + std::string(id);
        }
        std::string output;
        ASSERT_TRUE(server_->Sql(db,
                                 "SELECT coalesce(string_agg(id, ' ' ORDER BY id), '') || '|' ||"
                                 " (SELECT count(*) FROM mcukeeper_endpoints) || '|' ||"
                                 " (SELECT registrations FROM mcukeeper_meta)"
                                 " FROM mcukeeper_endpoints",
                                 output))
            << output;
        const std::string count = std::to_string(memory.size());
        EXPECT_EQ(output, kept + "|" + count + "|" + count);
    }
}

// A registry that cannot be used for a moment (here: a table renamed away
// before the keeper's first batch, so that only some of its statements could
// be prepared) refuses that batch with code 5, and the keeper serves again
// on the same connection once the table is back.
TEST_F(KeeperPostgres, StatementsThatFailedToPrepareArePreparedAfresh) {
    using qtest::bytes::Reg;
    mcukeeper::LogSink log(2);
    std::string error;
    auto backend = mcukeeper::PgBackend::Open(server_->Conninfo(database_), 100, log, error);
    ASSERT_TRUE(backend) << error;
    mcukeeper::MemoryStore memory;
    std::string output;
    ASSERT_TRUE(server_->Sql(database_, "ALTER TABLE mcukeeper_meta RENAME TO meta_away", output))
        << output;
    const auto refused = AnswerWithPostgres(*backend, {Reg("early")});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0], "22 5");
    ASSERT_TRUE(server_->Sql(database_, "ALTER TABLE meta_away RENAME TO mcukeeper_meta", output))
        << output;
    for (const char* id : {"a", "b"}) {
        EXPECT_EQ(AnswerWithPostgres(*backend, {Reg(id)}), AnswerWithMemory(memory, {Reg(id)}));
    }
    EXPECT_EQ(Sql("SELECT string_agg(id, ' ' ORDER BY id) || '|' ||"
                  " (SELECT registrations FROM mcukeeper_meta) FROM mcukeeper_endpoints"),
              "a b|2");
}

// Writes that the database refuses (here a trigger stands in for a full
// disk) are refused with code 5, but look-ups offered in the same pass are
// answered from the registry as it is: they never share the failing
// transaction.
TEST_F(KeeperPostgres, LookUpsAreAnsweredWhileWritesFail) {
    using qtest::bytes::Get;
    using qtest::bytes::Reg;
    using qtest::bytes::Unreg;
    mcukeeper::LogSink log(2);
    std::string error;
    auto backend = mcukeeper::PgBackend::Open(server_->Conninfo(database_), 100, log, error);
    ASSERT_TRUE(backend) << error;
    ASSERT_EQ(AnswerWithPostgres(*backend, {Reg("kept")}), std::vector<std::string>{"21"});
    std::string output;
    ASSERT_TRUE(server_->Sql(database_,
                             "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS"
                             " $$BEGIN RAISE EXCEPTION 'no space left'; END$$;"
                             "CREATE TRIGGER refuse BEFORE INSERT OR DELETE ON mcukeeper_endpoints"
                             " FOR EACH ROW EXECUTE FUNCTION refuse()",
                             output))
        << output;
    const auto got = AnswerWithPostgres(
        *backend, {Reg("w1"), Get("kept"), Unreg("kept"), Reg("w2"), Get("ke"), Get("nothing")});
    const std::vector<std::string> expected = {"22 5", "41 kept", "32 5",
                                               "22 5", "41 kept", "42 4"};
    EXPECT_EQ(got, expected);
    // A failed batch leaves no aborted transaction behind: once the
    // database takes writes again, so does the keeper, on the same
    // connection.
    ASSERT_TRUE(server_->Sql(database_, "DROP TRIGGER refuse ON mcukeeper_endpoints", output))
        << output;
    EXPECT_EQ(AnswerWithPostgres(*backend, {Reg("w3"), Get("w"), Unreg("kept")}),
              (std::vector<std::string>{"21", "41 w3", "31"}));
    EXPECT_EQ(Sql("SELECT string_agg(id, ' ' ORDER BY id) || '|' ||"
                  " (SELECT registrations FROM mcukeeper_meta) FROM mcukeeper_endpoints"),
              "w3|1");
}

// A client whose deadline passes while its batch is with a stalled database
// is closed, and its connection's place is taken by the next client. When
// the stalled batch is answered at last, its answer must not become the
// reply of that next client (here a malformed request, answered by the
// keeper itself, in the batch sent behind the stalled one).
TEST_F(KeeperPostgres, LateAnswerNeverReachesTheNextClientOfAConnection) {
    KeeperProcess keeper;
    StartKeeper(keeper, 1, {"--quiet", "--deadline-ms", "300"});
    const std::uint16_t port = keeper.port();
    ASSERT_EQ(Code(port, qtest::bytes::Reg("warm")), 0);
    const std::string backend =
        Sql("SELECT pid FROM pg_stat_activity WHERE datname = current_database()"
            " AND backend_type = 'client backend' AND pid <> pg_backend_pid()");
    ASSERT_FALSE(backend.empty());
    const pid_t stalled = static_cast<pid_t>(std::stol(backend));
    ASSERT_EQ(kill(stalled, SIGSTOP), 0);
    testutil::RawClient late(port);
    ASSERT_TRUE(late.Send(qtest::bytes::Reg("late")));
    SleepMs(600);  // its deadline passes: the keeper closes it
    testutil::RawClient malformed(port);
    testutil::RawClient next(port);
    ASSERT_TRUE(malformed.Send(qtest::bytes::Reg("")));
    ASSERT_TRUE(next.Send(qtest::bytes::Reg("next")));
    SleepMs(100);
    ASSERT_EQ(kill(stalled, SIGCONT), 0);
    bool closed = false;
    const auto first = qtest::bytes::Parse(malformed.ReadAll(3000, closed));
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.type, qtest::bytes::kNakReg);
    EXPECT_EQ(first.payload, qtest::bytes::Bytes{1});
    const auto second = qtest::bytes::Parse(next.ReadAll(3000, closed));
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.type, qtest::bytes::kAckReg);
}

// The same id registered through both keepers at the same moment is
// acknowledged exactly once.
TEST_F(KeeperPostgres, ConcurrentRegistrationOfOneIdIsAcknowledgedOnce) {
    KeeperProcess a, b;
    StartKeeper(a, 1, {"--quiet"});
    StartKeeper(b, 2, {"--quiet"});
    constexpr int kIds = 60;
    int acked_once = 0;
    for (int i = 0; i < kIds; ++i) {
        const auto request = qtest::bytes::Reg("race-" + std::to_string(i));
        std::atomic<bool> go{false};
        int codes[2] = {-1, -1};
        std::thread ta([&] {
            while (!go) {
            }
            codes[0] = Code(a.port(), request);
        });
        std::thread tb([&] {
            while (!go) {
            }
            codes[1] = Code(b.port(), request);
        });
        go = true;
        ta.join();
        tb.join();
        const bool one_ack = (codes[0] == 0 && codes[1] == 2) || (codes[0] == 2 && codes[1] == 0);
        EXPECT_TRUE(one_ack) << "id " << i << ": " << codes[0] << " and " << codes[1];
        acked_once += one_ack;
    }
    EXPECT_EQ(acked_once, kIds);
    EXPECT_EQ(Sql("SELECT count(*) FROM mcukeeper_endpoints"), std::to_string(kIds));
    EXPECT_EQ(Sql("SELECT registrations FROM mcukeeper_meta"), std::to_string(kIds));
}

// One keeper killed under load: the other goes on answering, and every
// change either acknowledged is in the registry.
TEST_F(KeeperPostgres, KillingOneKeeperLeavesTheOtherServing) {
    KeeperProcess a, b;
    StartKeeper(a, 1, {"--quiet"});
    StartKeeper(b, 2, {"--quiet"});
    std::atomic<std::uint16_t> port_a{a.port()};
    const std::uint16_t port_b = b.port();
    keeperload::Load load("kill", 16,
                          [&](int thread) { return thread % 2 == 0 ? port_a.load() : port_b; });
    load.Start();
    SleepMs(700);
    kill(a.pid(), SIGKILL);
    EXPECT_EQ(a.Wait(5000), -1);
    const long acked_at_kill = load.acked();
    SleepMs(700);
    EXPECT_EQ(Code(port_b, qtest::bytes::Reg("after-kill")), 0);
    EXPECT_GT(load.acked(), acked_at_kill + 20) << "the surviving keeper stopped answering";
    StartKeeper(a, 3, {"--quiet"});
    port_a = a.port();
    SleepMs(500);
    load.Stop();
    EXPECT_EQ(load.unexpected(), 0);
    EXPECT_EQ(load.refused_storage(), 0);
    EXPECT_GT(load.acked(), 200);

    const auto problems = keeperload::Verify(port_b, load.Ledger());
    EXPECT_TRUE(problems.empty()) << problems.size() << " mismatches, first: " << problems[0];
    EXPECT_EQ(Sql("SELECT count(*) FROM mcukeeper_endpoints"), "1");  // after-kill
    EXPECT_EQ(Sql("SELECT registrations FROM mcukeeper_meta"), "1");
}

// The database goes away under load, twice: its backend connection killed
// mid-batch, then the whole server stopped and restarted. Meanwhile requests
// get code 5 and the keeper stays up; afterwards it serves again, and every
// acknowledged change is there.
TEST_F(KeeperPostgres, DatabaseOutagesUnderLoad) {
    KeeperProcess keeper;
    StartKeeper(keeper, 1);
    const std::uint16_t port = keeper.port();
    keeperload::Load load("outage", 16, [&](int) { return port; });
    // A connection lost while a commit is under way leaves its outcome
    // unknown to the keeper, which can only refuse.
    load.RefusalsMayBeInDoubt();
    load.Start();
    SleepMs(500);

    std::string ignored;
    server_->Sql("postgres",
                 "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                 " WHERE datname = '" +
                     database_ + "' AND pid <> pg_backend_pid()",
                 ignored);
    SleepMs(800);
    const long acked_before_stop = load.acked();
    ASSERT_TRUE(server_->Stop("immediate"));
    SleepMs(1500);
    const long refused_while_down = load.refused_storage();
    EXPECT_GT(refused_while_down, 0);
    EXPECT_EQ(Code(port, qtest::bytes::Reg("while-down")), 5);
    EXPECT_EQ(kill(keeper.pid(), 0), 0);

    std::string error;
    ASSERT_TRUE(server_->Start(error)) << error;
    // Reconnection pauses grow to a few seconds at most.
    const long acked_at_restart = load.acked();
    for (int i = 0; i < 100 && load.acked() < acked_at_restart + 50; ++i) SleepMs(100);
    load.Stop();
    EXPECT_GE(load.acked(), acked_at_restart + 50) << "no recovery after the restart";
    EXPECT_GT(acked_before_stop, 50);
    EXPECT_EQ(load.unexpected(), 0);
    const std::string log_text = testutil::ReadFile(log(1));
    EXPECT_NE(log_text.find("database unreachable"), std::string::npos) << log_text;
    EXPECT_NE(log_text.find("database reachable again"), std::string::npos) << log_text;

    const auto problems = keeperload::Verify(port, load.Ledger());
    EXPECT_TRUE(problems.empty()) << problems.size() << " mismatches, first: " << problems[0];
    EXPECT_EQ(Sql("SELECT registrations FROM mcukeeper_meta"),
              Sql("SELECT count(*) FROM mcukeeper_endpoints"));
    EXPECT_EQ(keeper.Stop(), 0);
}

// The keeper creates its schema in an empty database and checks its version
// in a used one; a database holding anything else is refused untouched.
TEST_F(KeeperPostgres, SchemaIsCreatedCheckedAndNeverImposed) {
    KeeperProcess keeper;
    StartKeeper(keeper, 1);
    EXPECT_EQ(Sql("SELECT schema_version, registrations FROM mcukeeper_meta"), "1|0");
    EXPECT_EQ(keeper.Stop(), 0);

    struct Case {
        const char* name;
        const char* setup;
        const char* message;
    } const cases[] = {
        {"foreign", "CREATE TABLE customers (name text); INSERT INTO customers VALUES ('x')",
         "holds 1 other tables and no keeper registry"},
        {"newer",
         "CREATE TABLE mcukeeper_meta (only_row boolean PRIMARY KEY, schema_version integer,"
         " registrations bigint); CREATE TABLE mcukeeper_endpoints (id text PRIMARY KEY);"
         " INSERT INTO mcukeeper_meta VALUES (true, 2, 0)",
         "schema 2; this keeper knows schema 1"},
        {"partial", "CREATE TABLE mcukeeper_endpoints (id text PRIMARY KEY)",
         "only part of a keeper registry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string db = database_ + "_" + c.name;
        std::string output;
        server_->Sql("postgres", "DROP DATABASE IF EXISTS " + db, output);
        ASSERT_TRUE(server_->CreateDatabase(db));
        ASSERT_TRUE(server_->Sql(db, c.setup, output)) << output;
        const std::string dump =
            "SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class"
            " WHERE relnamespace = 'public'::regnamespace";
        std::string before, after;
        server_->Sql(db, dump, before);
        const auto r = testutil::RunProcess(
            {MCUKEEPER_PATH, "--postgres", server_->Conninfo(db), "--port", "0"}, {}, 20000);
        EXPECT_EQ(r.exit_status, 1) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        server_->Sql(db, dump, after);
        EXPECT_EQ(after, before);
    }

    // No server at all: the keeper says so and does not start.
    const auto r =
        testutil::RunProcess({MCUKEEPER_PATH, "--postgres",
                              "host=" + dir_.path() + " port=1 connect_timeout=2", "--port", "0"},
                             {}, 20000);
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_NE(r.output.find("cannot connect to PostgreSQL"), std::string::npos) << r.output;

    // --postgres goes with neither --db nor --memory.
    for (const char* other : {"--memory", "--db"}) {
        std::vector<std::string> argv{MCUKEEPER_PATH, "--postgres", conninfo(), other};
        if (std::string(other) == "--db") argv.push_back(dir_.path() + "/x.db");
        EXPECT_EQ(testutil::RunProcess(argv).exit_status, 64) << other;
    }
}

}  // namespace
