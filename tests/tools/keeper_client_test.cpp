// The library as the keeper's client over real loopback TCP: the four
// exported functions against the built mcukeeper.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process_util.h"
#include "quorvane.h"
#include "stdout_capture.h"

namespace {

enum class Op { kReg, kUnreg, kGet };

// Holds the fixed-size request buffer the library reads. It is zero-filled first, so shorter text
// is padded with zeros and longer text is cut at QUORVANE_ENDPOINT_QUERY_SIZE bytes.
struct Record {
    unsigned char bytes[QUORVANE_ENDPOINT_QUERY_SIZE] = {};
    explicit Record(const std::string& text) {
        std::memcpy(bytes, text.data(), std::min(text.size(), sizeof bytes));
    }
};

// Runs one operation; for a look-up `id` gets the id text when the library
// filled it in, "(untouched)" when it did not.
int Call(Op op, const std::string& text, std::string* id = nullptr) {
    const Record request(text);
    switch (op) {
        case Op::kReg:
            return RegMCU(request.bytes);
        case Op::kUnreg:
            return UnRegMCU(request.bytes);
        case Op::kGet: {
            // The buffer is pre-filled with 0xA5 so a look-up that writes nothing can be told
            // apart from one that writes an id. An id made only of 0xA5 bytes would also read as
            // untouched.
            unsigned char out[QUORVANE_ENDPOINT_ID_SIZE];
            std::memset(out, 0xA5, sizeof out);
            const int result = GetMCU(request.bytes, out);
            if (id != nullptr) {
                const bool touched = std::any_of(std::begin(out), std::end(out),
                                                 [](unsigned char b) { return b != 0xA5; });
                *id = touched ? std::string(reinterpret_cast<char*>(out),
                                            strnlen(reinterpret_cast<char*>(out), sizeof out))
                              : "(untouched)";
            }
            return result;
        }
    }
    // Reached only for a value outside the three enumerators.
    return -1;
}

class LibraryAgainstKeeper : public ::testing::Test {
  protected:
    void StartKeeper(const std::vector<std::string>& args) {
        ASSERT_TRUE(keeper_.Start(args, dir_.path() + "/keeper.log")) << keeper_.error();
        // Points the library at this test's keeper. Every test that calls the library must run
        // StartKeeper, or set the keeper itself, before its first call.
        ASSERT_EQ(SetMCUKeeper("127.0.0.1", keeper_.port(), 5), 0);
    }
    // Resets the library's keeper setting, so the next test does not reach this test's keeper port
    // through it.
    void TearDown() override { SetMCUKeeper("127.0.0.1", 1, 5); }

    testutil::TempDir dir_;
    testutil::KeeperProcess keeper_;
};

TEST_F(LibraryAgainstKeeper, RoundTripsOfAllThreeOperations) {
    StartKeeper({"--memory"});
    struct Step {
        Op op;
        std::string text;
        int result;
        std::string log_line;
        std::string id;  // look-ups only
    };
    // A query containing a space is refused with code 1 and leaves the id buffer untouched.
    const std::string space_query = "a b";
    // Register NAKs still return 0, and only the log line shows the code: for example, the second
    // "node-a" logs code 2. Look-ups with an empty query alternate node-a, node-b, while a failed
    // look-up returns its code (4 or 1).
    const std::vector<Step> steps = {
        {Op::kGet, "", 4, "<- NAK_GET_MCU_ENDPOINT: Code (4)", "(untouched)"},
        {Op::kReg, "node-a", 0, "<- ACK_REG_MCU_ENDPOINT", ""},
        {Op::kReg, "node-a", 0, "<- NAK_REG_MCU_ENDPOINT (2)", ""},
        {Op::kReg, "node-b", 0, "<- ACK_REG_MCU_ENDPOINT", ""},
        {Op::kReg, "", 0, "<- NAK_REG_MCU_ENDPOINT (1)", ""},
        {Op::kGet, "", 0, "<- ACK_GET_MCU_ENDPOINT:  (ID node-a)", "node-a"},
        {Op::kGet, "", 0, "<- ACK_GET_MCU_ENDPOINT:  (ID node-b)", "node-b"},
        {Op::kGet, "node-a", 0, "<- ACK_GET_MCU_ENDPOINT:  (ID node-a)", "node-a"},
        {Op::kGet, "zzz", 4, "<- NAK_GET_MCU_ENDPOINT: Code (4)", "(untouched)"},
        {Op::kGet, space_query, 1, "<- NAK_GET_MCU_ENDPOINT: Code (1)", "(untouched)"},
        {Op::kUnreg, "node-a", 0, "<- ACK_UNREG_MCU_ENDPOINT", ""},
        {Op::kUnreg, "node-a", 0, "<- NAK_REG_MCU_ENDPOINT: Code (3)", ""},
        {Op::kGet, "", 0, "<- ACK_GET_MCU_ENDPOINT:  (ID node-b)", "node-b"},
        {Op::kUnreg, "node-b", 0, "<- ACK_UNREG_MCU_ENDPOINT", ""},
        {Op::kGet, "", 4, "<- NAK_GET_MCU_ENDPOINT: Code (4)", "(untouched)"},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + ": '" + step.text + "'");
        std::string id;
        // A capture per step, so each call must print exactly its one log line.
        StdoutCapture capture;
        const int result = Call(step.op, step.text, &id);
        EXPECT_EQ(result, step.result);
        EXPECT_EQ(capture.Text(), step.log_line + "\n");
        if (step.op == Op::kGet) {
            EXPECT_EQ(id, step.id);
        }
    }
    EXPECT_EQ(keeper_.Stop(), 0);
}

TEST_F(LibraryAgainstKeeper, RegistrationsSurviveAKeeperRestart) {
    // The store is a file under the temporary directory, so the second keeper opens what the first
    // one wrote.
    const std::string db = dir_.path() + "/store.db";
    StartKeeper({"--db", db});
    {
        // Swallows the registration log lines, which this test does not check.
        StdoutCapture quiet;
        ASSERT_EQ(Call(Op::kReg, "durable"), 0);
        ASSERT_EQ(Call(Op::kReg, "removed"), 0);
        ASSERT_EQ(Call(Op::kUnreg, "removed"), 0);
    }
    ASSERT_EQ(keeper_.Stop(), 0);

    testutil::KeeperProcess again;
    ASSERT_TRUE(again.Start({"--db", db}, dir_.path() + "/keeper2.log")) << again.error();
    // The restarted keeper listens on a new port, so the library must be pointed at it before any
    // call.
    ASSERT_EQ(SetMCUKeeper("127.0.0.1", again.port(), 5), 0);
    StdoutCapture capture;
    std::string id;
    EXPECT_EQ(Call(Op::kGet, "", &id), 0);
    EXPECT_EQ(id, "durable");
    EXPECT_EQ(Call(Op::kGet, "removed", &id), 4);
    // Re-registering the surviving name is refused with code 2, yet returns 0, as in the
    // round-trip test.
    EXPECT_EQ(Call(Op::kReg, "durable"), 0);
    EXPECT_EQ(capture.Text(),
              "<- ACK_GET_MCU_ENDPOINT:  (ID durable)\n"
              "<- NAK_GET_MCU_ENDPOINT: Code (4)\n"
              "<- NAK_REG_MCU_ENDPOINT (2)\n");
    EXPECT_EQ(again.Stop(), 0);
}

TEST_F(LibraryAgainstKeeper, FiftyClientsAtOnce) {
    StartKeeper({"--memory", "--quiet"});
    constexpr int kClients = 50;
    // The names run from client-100 to client-149. They all have the same length, so no name is a
    // prefix of another and each look-up by full name can match only itself.
    auto name = [](int i) { return "client-" + std::to_string(100 + i); };
    std::mutex failures_lock;
    std::vector<std::string> failures;
    auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(failures_lock);
        failures.push_back(what);
    };
    // Created before the threads and read after both joins, so it holds the output of every
    // thread.
    StdoutCapture quiet;  // fifty clients' log lines, not checked line by line
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < kClients; ++i) {
            threads.emplace_back([&, i] {
                std::string id;
                if (Call(Op::kReg, name(i)) != 0) fail("reg " + name(i));
                if (Call(Op::kGet, name(i), &id) != 0 || id != name(i)) {
                    fail("get " + name(i) + " gave " + id);
                }
            });
        }
        for (auto& t : threads) t.join();
    }
    // Round-robin over the fifty: a look-up per client hands out each once.
    std::set<std::string> handed_out;
    // Sequential look-ups by the shared prefix "client-". The set reaches fifty only if no id is
    // handed out twice within fifty calls.
    for (int i = 0; i < kClients; ++i) {
        std::string id;
        EXPECT_EQ(Call(Op::kGet, "client-", &id), 0);
        handed_out.insert(id);
    }
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < kClients; ++i) {
            threads.emplace_back([&, i] {
                if (Call(Op::kUnreg, name(i)) != 0) fail("unreg " + name(i));
            });
        }
        for (auto& t : threads) t.join();
    }
    std::string id;
    const int after = Call(Op::kGet, "", &id);
    const std::string log = quiet.Text();
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(handed_out.size(), static_cast<std::size_t>(kClients));
    // Once every name is unregistered, an empty query finds nothing and gets code 4.
    EXPECT_EQ(after, 4);
    std::size_t acks = 0;
    // Each match advances `at` by one past its start, so the search moves on and every ACK line is
    // counted once.
    for (std::size_t at = 0;
         (at = log.find("<- ACK_UNREG_MCU_ENDPOINT\n", at)) != std::string::npos; ++at) {
        ++acks;
    }
    EXPECT_EQ(acks, static_cast<std::size_t>(kClients));
    EXPECT_EQ(keeper_.Stop(), 0);
}

TEST_F(LibraryAgainstKeeper, NoKeeperListening) {
    const std::uint16_t port = testutil::UnusedPort();
    // No keeper listens on this port.
    ASSERT_EQ(SetMCUKeeper("127.0.0.1", port, 2), 0);
    const std::string line =
        "can't connect to mcuKeeper (127.0.0.1:" + std::to_string(port) + ":2)\n";
    const struct {
        Op op;
        int result;
    } cases[] = {{Op::kReg, 1}, {Op::kUnreg, 0}, {Op::kGet, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        std::string id;
        StdoutCapture capture;
        EXPECT_EQ(Call(c.op, "x", &id), c.result);
        EXPECT_EQ(capture.Text(), line);
        if (c.op == Op::kGet) {
            EXPECT_EQ(id, "(untouched)");
        }
    }
}

// The keeper stopped (SIGSTOP) cannot answer: the library's time limit ends
// the call, and a keeper that goes on afterwards is none the worse.
TEST_F(LibraryAgainstKeeper, StalledKeeperMeetsTheTimeLimit) {
    StartKeeper({"--memory"});
    // Limit 1 for the stalled call; the check below allows it up to 4 seconds.
    ASSERT_EQ(SetMCUKeeper("127.0.0.1", keeper_.port(), 1), 0);
    kill(keeper_.pid(), SIGSTOP);
    const auto start = std::chrono::steady_clock::now();
    int result = 0;
    {
        StdoutCapture quiet;
        result = Call(Op::kReg, "late");
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    // The keeper is resumed before the first ASSERT, so a failing assertion cannot leave the
    // process stopped.
    kill(keeper_.pid(), SIGCONT);
    EXPECT_EQ(result, 1);
    EXPECT_LT(waited, std::chrono::seconds(4));
    // The limit goes back to 5 so the resumed keeper has time to answer the fresh registration.
    ASSERT_EQ(SetMCUKeeper("127.0.0.1", keeper_.port(), 5), 0);
    StdoutCapture capture;
    EXPECT_EQ(Call(Op::kReg, "fresh"), 0);
    EXPECT_EQ(capture.Text(), "<- ACK_REG_MCU_ENDPOINT\n");
    EXPECT_EQ(keeper_.Stop(), 0);
}

}  // namespace
