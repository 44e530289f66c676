// Batches of requests answered in one store transaction, on bytes alone: the
// order of requests inside a batch, and a batch whose commit fails.
#include <gtest/gtest.h>

#include "core/store_backend.h"
#include "frames.h"

namespace {

using frames::Bytes;
using mcukeeper::FrameReader;
using mcukeeper::MemoryStore;
using mcukeeper::Reply;
using mcukeeper::StoreBackend;

// A memory store with transactions: Begin takes a copy, a failed commit or a
// rollback puts it back.
class TransactionalStore : public MemoryStore {
  public:
    explicit TransactionalStore(std::size_t capacity) : MemoryStore(capacity) {}
    bool Begin() override {
        saved_ = *this;
        return true;
    }
    bool Commit() override {
        const bool fail = fail_commit || (fail_writes && size() != saved_.size());
        if (fail) Rollback();
        return !fail;
    }
    void Rollback() override { static_cast<MemoryStore&>(*this) = saved_; }
    bool fail_commit = false;  // every commit fails (the store cannot be read)
    bool fail_writes = false;  // a commit that changed the store fails (a full disk)

  private:
    MemoryStore saved_;
};

// Answers frames as one batch; returns (type, code or id) per reply.
std::vector<std::string> AnswerBatch(StoreBackend& keeper, const std::vector<Bytes>& requests) {
    std::vector<FrameReader> readers(requests.size());
    std::vector<Reply> replies(requests.size());
    std::vector<StoreBackend::Item> items;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        readers[i].Feed(requests[i].data(), requests[i].size());
        items.push_back({&readers[i], &replies[i]});
    }
    bool answered = false;
    EXPECT_EQ(keeper.Start(items.data(), items.size(), answered), items.size());
    EXPECT_TRUE(answered);
    std::vector<std::string> out;
    for (const auto& reply : replies) {
        const auto parsed = frames::Parse(reply.bytes, reply.size);
        std::string text = std::to_string(parsed.type);
        if (parsed.payload.size() == 1) text += " " + std::to_string(parsed.payload[0]);
        if (parsed.payload.size() == 24) text += " " + frames::IdText(parsed.payload);
        out.push_back(text);
    }
    return out;
}

TEST(KeeperBatch, RequestsKeepTheirOrderInsideABatch) {
    TransactionalStore store(3);
    StoreBackend keeper(store);
    using namespace frames;
    const std::vector<std::string> expected = {
        "21", "31", "21", "22 2", "32 3", "41 a", "41 a", "21", "21", "22 6", "41 b",
    };
    EXPECT_EQ(AnswerBatch(keeper, {Reg("a"), Unreg("a"), Reg("a"), Reg("a"), Unreg("z"), Get(""),
                                   Get("a"), Reg("b"), Reg("c"), Reg("d"), Get("")}),
              expected);
}

TEST(KeeperBatch, FailedCommitLeavesNoTrace) {
    TransactionalStore store(3);
    StoreBackend keeper(store);
    using namespace frames;
    EXPECT_EQ(AnswerBatch(keeper, {Reg("a"), Reg("b"), Get("")}),
              (std::vector<std::string>{"21", "21", "41 a"}));

    store.fail_commit = true;
    // Malformed requests never reach the store and keep their own answer.
    EXPECT_EQ(AnswerBatch(keeper, {Reg("c"), Unreg("a"), Get(""), Get(""), Reg("")}),
              (std::vector<std::string>{"22 5", "32 5", "42 5", "42 5", "22 1"}));
    EXPECT_EQ(store.size(), 2u);

    store.fail_commit = false;
    // The look-up position is where the last committed batch left it.
    EXPECT_EQ(AnswerBatch(keeper, {Get(""), Reg("c"), Reg("d"), Unreg("a")}),
              (std::vector<std::string>{"41 b", "21", "22 6", "31"}));
}

// A full disk: the batch's changes are refused, its look-ups are answered
// from the store as it was before the batch (they do not see the refused
// registrations), and the look-up position moves for them alone.
TEST(KeeperBatch, LookUpsOfABatchThatCannotWriteAreAnswered) {
    TransactionalStore store(10);
    StoreBackend keeper(store);
    using namespace frames;
    EXPECT_EQ(AnswerBatch(keeper, {Reg("b"), Reg("d")}), (std::vector<std::string>{"21", "21"}));

    store.fail_writes = true;
    EXPECT_EQ(
        AnswerBatch(keeper, {Reg("a"), Get(""), Unreg("b"), Get(""), Get("c"), Reg("c"), Get(""),
                             Unreg("zz")}),
        (std::vector<std::string>{"22 5", "41 b", "32 5", "41 d", "42 4", "22 5", "41 b", "32 5"}));
    EXPECT_EQ(store.size(), 2u);
    // A batch of look-ups alone commits.
    EXPECT_EQ(AnswerBatch(keeper, {Get(""), Get("")}), (std::vector<std::string>{"41 d", "41 b"}));

    store.fail_writes = false;
    EXPECT_EQ(AnswerBatch(keeper, {Get(""), Reg("a"), Get("")}),
              (std::vector<std::string>{"41 d", "21", "41 a"}));
}

}  // namespace
