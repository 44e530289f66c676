// The keeper's request handling on bytes alone: every request type, ACK and
// NAK paths, malformed frames, the incremental frame reader, and batches
// answered in one store transaction.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/store_backend.h"
#include "protocol_test_util.h"
#include "store_batch.h"

namespace {

using mcukeeper::FrameReader;
using qtest::bytes::Bytes;
using Keeper = mcukeeper::StoreBackend;
using keepertest::AnswerInOneBatch;
using mcukeeper::MemoryStore;
using mcukeeper::Reply;

// Sends one whole frame through AnswerFrame and parses what comes back. When the keeper chooses
// not to reply, it returns a default-constructed Parsed without looking at the reply buffer.
// Otherwise the reply must parse as exactly one frame.
qtest::bytes::Parsed Answer(Keeper& keeper, const Bytes& frame) {
    Reply reply;
    keeper.AnswerFrame(frame.data(), frame.size(), reply);
    if (!reply.send) return {};
    auto parsed = qtest::bytes::Parse(reply.bytes, reply.size);
    EXPECT_TRUE(parsed.ok) << "reply is not one whole frame";
    return parsed;
}

// One request and the reply it must get: a type and either a refusal code
// (NAK), an id (ACK of a look-up), or nothing (other ACKs).
struct Step {
    // The whole request frame, usually built by the Reg, Unreg or Get helpers.
    Bytes request;
    // The frame type the reply must carry: an ACK or NAK type matching the request.
    std::uint16_t reply_type;
    int code;        // NAK only
    std::string id;  // ACK_GET only
};

// Steps share one keeper and store, so registrations and the look-up position carry from each step
// to the next. The payload check switches on the type that actually arrived, not the expected one.
// A wrong type is still reported by the EXPECT_EQ above, and the payload is then judged by the
// rules for what was sent.
void RunSteps(Keeper& keeper, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& step = steps[i];
        const auto reply = Answer(keeper, step.request);
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(reply.type, step.reply_type);
        switch (reply.type) {
            case qtest::bytes::kNakReg:
            case qtest::bytes::kNakUnreg:
            case qtest::bytes::kNakGet:
                ASSERT_EQ(reply.payload.size(), 1u);
                EXPECT_EQ(reply.payload[0], step.code);
                break;
            case qtest::bytes::kAckGet:
                // A look-up ACK always carries a 24-byte field, however short the id.
                ASSERT_EQ(reply.payload.size(), 24u);
                EXPECT_EQ(qtest::bytes::IdText(reply.payload), step.id);
                // zero-padded after the id
                for (std::size_t b = step.id.size(); b < 24; ++b) EXPECT_EQ(reply.payload[b], 0);
                break;
            default:
                EXPECT_TRUE(reply.payload.empty());
        }
    }
}

// Duplicate registration gives code 2, unregistering an unknown id gives 3, and a look-up with no
// match gives 4. Look-ups walk the ids in byte order, not in registration order: node-a comes
// first although node-b was registered first. A filter matches ids that start with it, so
// "node-a-longer" finds nothing.
TEST(KeeperRequests, RegisterLookUpUnregisterLifecycle) {
    MemoryStore store;
    Keeper keeper(store);
    using namespace qtest::bytes;
    RunSteps(keeper, {
                         {Get(""), kNakGet, 4, ""},
                         {Reg("node-b"), kAckReg, 0, ""},
                         {Reg("node-a"), kAckReg, 0, ""},
                         {Reg("node-a"), kNakReg, 2, ""},
                         {Reg("other"), kAckReg, 0, ""},
                         // round-robin in byte order, wrapping
                         {Get(""), kAckGet, 0, "node-a"},
                         {Get(""), kAckGet, 0, "node-b"},
                         {Get(""), kAckGet, 0, "other"},
                         {Get(""), kAckGet, 0, "node-a"},
                         // a prefix filter continues after the last id handed out
                         {Get("node-"), kAckGet, 0, "node-b"},
                         {Get("node-"), kAckGet, 0, "node-a"},
                         {Get("node-a"), kAckGet, 0, "node-a"},
                         {Get("node-c"), kNakGet, 4, ""},
                         {Get("node-a-longer"), kNakGet, 4, ""},
                         {Get("o"), kAckGet, 0, "other"},
                         {Unreg("node-a"), kAckUnreg, 0, ""},
                         {Unreg("node-a"), kNakUnreg, 3, ""},
                         {Get("node-a"), kNakGet, 4, ""},
                         {Get("node"), kAckGet, 0, "node-b"},
                         {Unreg("never"), kNakUnreg, 3, ""},
                         {Unreg("node-b"), kAckUnreg, 0, ""},
                         {Unreg("other"), kAckUnreg, 0, ""},
                         {Get(""), kNakGet, 4, ""},
                         {Reg("node-a"), kAckReg, 0, ""},
                         {Get(""), kAckGet, 0, "node-a"},
                     });
    // Only the node-a registered in the last steps remains.
    EXPECT_EQ(store.size(), 1u);
}

TEST(KeeperRequests, LongestIdsAndFilters) {
    MemoryStore store;
    Keeper keeper(store);
    // 23 characters is the longest id, since the 24-byte record still needs its terminating zero.
    const std::string id23(23, 'x');
    const std::string tilde(23, '~');  // highest allowed character
    // 160 characters plus its zero fill the 161-byte query. It is well formed, so it gets code 4
    // (no id starts with it) rather than code 1.
    std::string filter160(160, 'x');
    using namespace qtest::bytes;
    RunSteps(keeper, {
                         {Reg(id23), kAckReg, 0, ""},
                         {Reg(tilde), kAckReg, 0, ""},
                         {Get(id23), kAckGet, 0, id23},
                         {Get("~"), kAckGet, 0, tilde},
                         {Get(filter160), kNakGet, 4, ""},
                         {Unreg(id23), kAckUnreg, 0, ""},
                     });
}

// Text fields that must be refused as malformed, in a record or a query.
TEST(KeeperRequests, MalformedTextFieldsAreRefusedWithCodeOne) {
    // One malformed payload: a label for the trace, the request type, and the exact payload bytes.
    struct Case {
        const char* name;
        std::uint16_t type;
        Bytes payload;
    };
    // Copies the field and overwrites one byte, so every case differs from a valid payload in a
    // single place.
    auto with = [](Bytes field, std::size_t at, std::uint8_t value) {
        field[at] = value;
        return field;
    };
    using namespace qtest::bytes;
    // "node" occupies bytes 0 to 3 and its terminating zero is byte 4. So position 5 is the first
    // byte after the zero, and 23 is the record's last byte.
    const Bytes record = Field("node", kRecordSize);
    const Bytes query = Field("node", kQuerySize);
    const std::vector<Case> cases = {
        {"empty id", kReg, Field("", kRecordSize)},
        {"empty id", kUnreg, Field("", kRecordSize)},
        {"no terminating zero", kReg, Bytes(kRecordSize, 'a')},
        {"no terminating zero", kUnreg, Bytes(kRecordSize, 'a')},
        {"no terminating zero", kGet, Bytes(kQuerySize, 'a')},
        {"byte after the zero", kReg, with(record, 23, 'x')},
        {"byte after the zero", kUnreg, with(record, 5, 1)},
        {"byte after the zero", kGet, with(query, 160, 'x')},
        {"space", kReg, with(record, 2, ' ')},
        {"space", kGet, with(query, 0, ' ')},
        {"control character", kReg, with(record, 0, '\n')},
        {"control character", kGet, with(query, 3, 0x1F)},
        {"DEL", kUnreg, with(record, 1, 0x7F)},
        {"DEL", kGet, with(query, 1, 0x7F)},
        {"high byte", kReg, with(record, 3, 0x80)},
        {"high byte", kGet, with(query, 2, 0xFF)},
    };
    // Each case gets a fresh store. A NAK type is the request type plus 2 here, code 1 marks a
    // malformed field, and the store must stay empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", type " + std::to_string(c.type));
        MemoryStore store;
        Keeper keeper(store);
        const auto reply = Answer(keeper, Frame(c.type, c.payload));
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(reply.type, c.type + 2);
        EXPECT_EQ(reply.payload, Bytes{1});
        EXPECT_EQ(store.size(), 0u);
    }
}

// Every known type with every wrong length gets its own NAK with code 1, as
// soon as the header is in: the payload is never waited for.
TEST(KeeperRequests, WrongLengthsGetMalformedOfTheMatchingType) {
    // For each type, the wrong lengths run from empty up to the 16-bit maximum, plus the other
    // type's correct length (161 for REG and UNREG, 24 for GET). The correct length is skipped.
    const std::uint16_t types[] = {qtest::bytes::kReg, qtest::bytes::kUnreg, qtest::bytes::kGet};
    const long lengths[] = {0, 1, 23, 25, 160, 162, 255, 256, 65535};
    for (auto type : types) {
        const long right = type == qtest::bytes::kGet ? 161 : 24;
        for (long length : std::vector<long>(std::begin(lengths), std::end(lengths))) {
            for (long wrong : {length, right == 24 ? 161L : 24L}) {
                if (wrong == right) continue;
                SCOPED_TRACE("type " + std::to_string(type) + " length " + std::to_string(wrong));
                // Builds only the 4-byte header declaring `wrong` payload bytes. The reader takes
                // those 4 bytes and stops with kBadLength, without asking for the payload.
                const Bytes header = qtest::bytes::Frame(type, {}, wrong);
                FrameReader reader;
                EXPECT_EQ(reader.Feed(header.data(), header.size()), 4u);
                EXPECT_EQ(reader.status(), FrameReader::Status::kBadLength);

                MemoryStore store;
                Keeper keeper(store);
                // header alone, and header followed by as many bytes as declared
                Bytes full = header;
                // Bytes 0 and 1 of the header hold the length and bytes 2 and 3 the type, so the
                // full frame is 4 plus the declared length. For 65535 that is 65539 bytes.
                full.resize(4 + static_cast<std::size_t>(wrong), 'a');
                // Both the bare header and the filled frame must draw the same NAK. The header
                // alone is enough to judge the length.
                for (const Bytes& frame : {header, full}) {
                    const auto reply = Answer(keeper, frame);
                    ASSERT_TRUE(reply.ok);
                    EXPECT_EQ(reply.type, type + 2);
                    EXPECT_EQ(reply.payload, Bytes{1});
                }
            }
        }
    }
}

TEST(KeeperRequests, UnknownTypesGetNoReply) {
    // The list includes 21, 22, 31, 32, 41 and 42, which are the reply types seen in the batch
    // tests' expected answers. The keeper stays silent even for its own reply types.
    const std::uint16_t types[] = {0, 1, 19, 21, 22, 29, 31, 32, 39, 41, 42, 43, 256, 5140, 65535};
    for (auto type : types) {
        for (long length : {0L, 24L, 161L, 65535L}) {
            SCOPED_TRACE("type " + std::to_string(type) + " length " + std::to_string(length));
            Bytes frame = qtest::bytes::Frame(type, {}, length);
            FrameReader reader;
            // An unknown type is judged from the header alone: the reader consumes 4 bytes
            // whatever length is declared.
            EXPECT_EQ(reader.Feed(frame.data(), frame.size()), 4u);
            EXPECT_EQ(reader.status(), FrameReader::Status::kUnknownType);
            // Supplies the declared payload as zeros, so silence cannot come from the frame being
            // incomplete.
            frame.resize(4 + static_cast<std::size_t>(length), 0);
            MemoryStore store;
            Keeper keeper(store);
            Reply reply;
            keeper.AnswerFrame(frame.data(), frame.size(), reply);
            EXPECT_FALSE(reply.send);
            EXPECT_EQ(reply.operation, mcukeeper::Operation::kNone);
        }
    }
}

// One valid frame of each request type, plus an empty filter, reused by the truncation and
// byte-at-a-time tests.
std::vector<Bytes> SampleFrames() {
    return {qtest::bytes::Reg("node-a"), qtest::bytes::Unreg("node-a"), qtest::bytes::Get("node-"),
            qtest::bytes::Get("")};
}

// Every proper prefix, down to zero bytes, declares a correct length that has not fully arrived.
// The keeper must wait: it sends no reply and leaves the store untouched.
TEST(KeeperRequests, FramesCutShortGetNoReply) {
    for (const auto& frame : SampleFrames()) {
        for (std::size_t size = 0; size < frame.size(); ++size) {
            SCOPED_TRACE("first " + std::to_string(size) + " bytes");
            MemoryStore store;
            Keeper keeper(store);
            Reply reply;
            keeper.AnswerFrame(frame.data(), size, reply);
            EXPECT_FALSE(reply.send);
            EXPECT_EQ(store.size(), 0u);
        }
    }
}

// Two REG frames back to back. Only the first is a request; the second's bytes must be left alone.
TEST(KeeperRequests, BytesAfterTheFrameAreIgnored) {
    MemoryStore store;
    Keeper keeper(store);
    Bytes frame = qtest::bytes::Reg("node-a");
    const std::size_t frame_size = frame.size();
    const Bytes extra = qtest::bytes::Reg("node-b");
    frame.insert(frame.end(), extra.begin(), extra.end());
    FrameReader reader;
    // Feed returns exactly the first frame's size, and once complete it accepts nothing more.
    EXPECT_EQ(reader.Feed(frame.data(), frame.size()), frame_size);
    EXPECT_EQ(reader.status(), FrameReader::Status::kComplete);
    EXPECT_EQ(reader.Feed(frame.data() + frame_size, extra.size()), 0u);

    // Both look-ups return node-a, because with only one id registered the round-robin repeats it.
    // This shows node-b was never registered.
    RunSteps(keeper, {{frame, qtest::bytes::kAckReg, 0, ""},
                      {qtest::bytes::Get(""), qtest::bytes::kAckGet, 0, "node-a"},
                      {qtest::bytes::Get(""), qtest::bytes::kAckGet, 0, "node-a"}});
}

// The reader fed one byte at a time gives the same frame, and the same
// reply, as the whole frame at once; it takes no byte past the frame.
TEST(FrameReader, OneByteAtATimeMatchesWholeFrame) {
    // Each sample frame is fed one byte at a time. The status stays kNeedMore until the last byte,
    // and received() counts every byte taken.
    for (const auto& frame : SampleFrames()) {
        FrameReader reader;
        for (std::size_t i = 0; i < frame.size(); ++i) {
            ASSERT_EQ(reader.status(), FrameReader::Status::kNeedMore) << "byte " << i;
            ASSERT_EQ(reader.Feed(&frame[i], 1), 1u) << "byte " << i;
            EXPECT_EQ(reader.received(), i + 1);
        }
        ASSERT_EQ(reader.status(), FrameReader::Status::kComplete);
        // A complete reader refuses even one more byte.
        const std::uint8_t more = 0;
        EXPECT_EQ(reader.Feed(&more, 1), 0u);
        // The type is read little-endian from bytes 2 and 3.
        EXPECT_EQ(reader.type(), frame[2] | (frame[3] << 8));
        EXPECT_EQ(reader.length(), frame.size() - 4);
        EXPECT_TRUE(std::equal(frame.begin() + 4, frame.end(), reader.payload()));

        // Both stores start with node-a, so the four frames give NAK 2, an unregister ACK, and two
        // look-up ACKs. The piecewise reply must match the whole-frame reply byte for byte.
        MemoryStore piecewise_store, whole_store;
        Keeper piecewise(piecewise_store), whole(whole_store);
        piecewise_store.Add("node-a");
        whole_store.Add("node-a");
        Reply a, b;
        // Answers from the frame the reader has already assembled, without re-reading any input.
        piecewise.Answer(reader, a);
        whole.AnswerFrame(frame.data(), frame.size(), b);
        ASSERT_TRUE(a.send);
        EXPECT_EQ(Bytes(a.bytes, a.bytes + a.size), Bytes(b.bytes, b.bytes + b.size));

        // Reset returns the reader to an empty state, ready for the next frame.
        reader.Reset();
        EXPECT_EQ(reader.status(), FrameReader::Status::kNeedMore);
        EXPECT_EQ(reader.received(), 0u);
    }
}

// The first three bytes leave the header incomplete. The fourth completes it and yields kBadLength
// at once.
TEST(FrameReader, JudgesAbsurdLengthFromTheHeaderAlone) {
    const Bytes header = qtest::bytes::Frame(qtest::bytes::kGet, {}, 65535);
    FrameReader reader;
    for (std::size_t i = 0; i < 3; ++i) {
        reader.Feed(&header[i], 1);
        EXPECT_EQ(reader.status(), FrameReader::Status::kNeedMore);
    }
    reader.Feed(&header[3], 1);
    EXPECT_EQ(reader.status(), FrameReader::Status::kBadLength);
    // The declared length and the type stay readable after rejection, so a NAK of the matching
    // type can still be built.
    EXPECT_EQ(reader.length(), 65535);
    EXPECT_EQ(reader.type(), qtest::bytes::kGet);
    const Bytes junk(1000, 0xAA);
    // After rejection the reader takes nothing more, so received() stays at the header's 4 bytes
    // and the declared 65535-byte payload is never buffered.
    EXPECT_EQ(reader.Feed(junk.data(), junk.size()), 0u);
    EXPECT_EQ(reader.received(), 4u);
}

// A store that fails on demand, to reach the keeper's error paths.
class FailingStore : public mcukeeper::Store {
  public:
    // Add, Remove and FindNext all return the fixed result, and FindNext never writes its output
    // id. SetCapacity is ignored.
    explicit FailingStore(mcukeeper::StoreResult result) : result_(result) {}
    mcukeeper::StoreResult Add(std::string_view) override { return result_; }
    mcukeeper::StoreResult Remove(std::string_view) override { return result_; }
    mcukeeper::StoreResult FindNext(std::string_view, std::string_view,
                                    char (&)[mcukeeper::kIdSize]) override {
        return result_;
    }
    void SetCapacity(std::size_t) override {}

  private:
    mcukeeper::StoreResult result_;
};

// A store error becomes code 5 for every request type. A full store, reported only on Add, becomes
// code 6.
TEST(KeeperRequests, StoreFailuresBecomeRefusals) {
    using mcukeeper::StoreResult;
    using namespace qtest::bytes;
    struct Case {
        StoreResult result;
        Bytes request;
        std::uint16_t nak;
        int code;
    };
    const std::vector<Case> cases = {
        {StoreResult::kError, Reg("a"), kNakReg, 5},
        {StoreResult::kError, Unreg("a"), kNakUnreg, 5},
        {StoreResult::kError, Get(""), kNakGet, 5},
        {StoreResult::kFull, Reg("a"), kNakReg, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("nak " + std::to_string(c.nak) + " code " + std::to_string(c.code));
        FailingStore store(c.result);
        Keeper keeper(store);
        RunSteps(keeper, {{c.request, c.nak, c.code, ""}});
    }
}

// With capacity 2, the duplicate "a" gets code 2 rather than 6 while the store is full, so the
// duplicate check takes precedence. Removing "a" makes room for "c".
TEST(KeeperRequests, FullStoreRefusesNewIdsOnly) {
    MemoryStore store(2);
    Keeper keeper(store);
    using namespace qtest::bytes;
    RunSteps(keeper, {{Reg("a"), kAckReg, 0, ""},
                      {Reg("b"), kAckReg, 0, ""},
                      {Reg("c"), kNakReg, 6, ""},
                      {Reg("a"), kNakReg, 2, ""},
                      {Unreg("a"), kAckUnreg, 0, ""},
                      {Reg("c"), kAckReg, 0, ""}});
}

// Random frames, mostly near-valid, against a model of the registrations:
// every reply must be one well-formed frame of the request's reply types,
// and ACK/NAK must agree with the model.
TEST(KeeperRequests, RandomFramesAgreeWithModel) {
    // A fixed seed makes every run produce the same 20000 frames. Capacity 40 matches the room
    // check in the model.
    std::mt19937 random(20240611);
    MemoryStore store(40);
    Keeper keeper(store);
    std::set<std::string> model;
    // The first five characters are all in the allowed range 0x21 to 0x7E. Index 5 (0x01) and
    // index 6 (space) are not, and they are only substituted into about one text in 50.
    const std::string alphabet = "ab~!-\x01 ";
    auto random_text = [&](std::size_t max) {
        std::string text;
        // The length runs from 0 to max. With max 4 and five characters, there are 5+25+125+625 =
        // 780 possible nonempty ids, far above 40, so the full-store path is reached.
        const std::size_t n = random() % (max + 1);
        for (std::size_t i = 0; i < n; ++i) text.push_back(alphabet[random() % 5]);
        if (random() % 50 == 0 && !text.empty())
            text[random() % text.size()] = alphabet[5 + random() % 2];
        return text;
    };
    auto valid = [](const std::string& text) {
        for (unsigned char ch : text) {
            if (ch < 0x21 || ch > 0x7E) return false;
        }
        return true;
    };
    const std::uint16_t types[] = {qtest::bytes::kReg, qtest::bytes::kUnreg, qtest::bytes::kGet};
    for (int i = 0; i < 20000; ++i) {
        const std::uint16_t type = types[random() % 3];
        Bytes frame = type == qtest::bytes::kGet
                          ? qtest::bytes::Get(random_text(4))
                          : qtest::bytes::Frame(type, qtest::bytes::Field(random_text(4), 24));
        // About one frame in 20 gets one random byte overwritten. Another one in 20 is truncated
        // to a random shorter size, possibly zero.
        const int mutation = static_cast<int>(random() % 20);
        if (mutation == 0) {
            frame[random() % frame.size()] = static_cast<std::uint8_t>(random());
        } else if (mutation == 1) {
            frame.resize(random() % frame.size());
        }
        SCOPED_TRACE("frame " + std::to_string(i));
        Reply reply;
        keeper.AnswerFrame(frame.data(), frame.size(), reply);

        // What the frame is, judged independently of the reader.
        if (frame.size() < 4) {
            ASSERT_FALSE(reply.send);
            continue;
        }
        const std::uint16_t req_type = static_cast<std::uint16_t>(frame[2] | (frame[3] << 8));
        const std::size_t length = frame[0] | (frame[1] << 8);
        // A negative expected size marks an unknown type, which gets no reply whatever follows.
        const int expected = mcukeeper::RequestPayloadSize(req_type);
        if (expected < 0) {
            ASSERT_FALSE(reply.send);
            continue;
        }
        // A wrong declared length is answered from the header even when the frame was truncated. A
        // correct length that has not fully arrived gets no reply.
        const bool bad_length = length != static_cast<std::size_t>(expected);
        if (!bad_length && frame.size() < 4 + length) {
            ASSERT_FALSE(reply.send);  // cut short
            continue;
        }
        ASSERT_TRUE(reply.send);
        const auto rep = qtest::bytes::Parse(reply.bytes, reply.size);
        ASSERT_TRUE(rep.ok);
        // Every reply is either the ACK (request type plus 1) or the NAK (plus 2). A NAK always
        // carries exactly one code byte.
        ASSERT_TRUE(rep.type == req_type + 1 || rep.type == req_type + 2);
        if (rep.type == req_type + 2) {
            ASSERT_EQ(rep.payload.size(), 1u);
        }
        if (bad_length) {
            ASSERT_EQ(rep.type, req_type + 2);
            ASSERT_EQ(rep.payload[0], 1);
            continue;
        }
        qtest::bytes::Parsed req;
        req.type = req_type;
        req.payload.assign(frame.begin() + 4, frame.begin() + 4 + static_cast<long>(length));
        const std::string text = qtest::bytes::IdText(req.payload);
        // Every byte after the text must be zero. The size comparison on the next line also
        // demands at least one zero, so a field filled to the end with characters is malformed.
        const bool padded = std::all_of(req.payload.begin() + static_cast<long>(text.size()),
                                        req.payload.end(), [](std::uint8_t b) { return b == 0; });
        const bool well_formed = padded && text.size() < req.payload.size() && valid(text) &&
                                 (req.type == qtest::bytes::kGet || !text.empty());
        if (!well_formed) {
            ASSERT_EQ(rep.type, req.type + 2);
            ASSERT_EQ(rep.payload[0], 1);
            continue;
        }
        // The code for a duplicate id does not depend on room, matching the precedence seen in
        // FullStoreRefusesNewIdsOnly. Code 6 appears only for a fresh id with the model at 40.
        if (req.type == qtest::bytes::kReg) {
            const bool fresh = model.count(text) == 0;
            const bool room = model.size() < 40;
            ASSERT_EQ(rep.type == qtest::bytes::kAckReg, fresh && room);
            if (!fresh) {
                ASSERT_EQ(rep.payload[0], 2);
            }
            if (fresh && !room) {
                ASSERT_EQ(rep.payload[0], 6);
            }
            if (fresh && room) model.insert(text);
        } else if (req.type == qtest::bytes::kUnreg) {
            // erase returns 1 exactly when the id was registered, and that must match an ACK.
            // Otherwise code 3 is expected.
            ASSERT_EQ(rep.type == qtest::bytes::kAckUnreg, model.erase(text) == 1);
            if (rep.type == qtest::bytes::kNakUnreg) {
                ASSERT_EQ(rep.payload[0], 3);
            }
        } else {
            // The model does not track the round-robin position. It only checks that some id
            // starts with the filter, and that the returned id is registered and starts with it
            // too.
            const bool any = std::any_of(model.begin(), model.end(), [&](const std::string& id) {
                return id.compare(0, text.size(), text) == 0;
            });
            ASSERT_EQ(rep.type == qtest::bytes::kAckGet, any);
            if (any) {
                const std::string id = qtest::bytes::IdText(rep.payload);
                ASSERT_EQ(model.count(id), 1u);
                ASSERT_EQ(id.compare(0, text.size(), text), 0);
            } else {
                ASSERT_EQ(rep.payload[0], 4);
            }
        }
    }
    // After all frames, the keeper's store and the model must hold the same number of ids.
    EXPECT_EQ(store.size(), model.size());
}

// Batches of requests answered in one store transaction: the order of
// requests inside a batch, and a batch whose commit fails.

// A memory store with transactions: Begin takes a copy, a failed commit or a
// rollback puts it back.
class TransactionalStore : public MemoryStore {
  public:
    // Begin snapshots the whole store into saved_. Rollback assigns through a MemoryStore
    // reference, which restores only the stored ids and leaves the failure flags and the snapshot
    // alone.
    explicit TransactionalStore(std::size_t capacity) : MemoryStore(capacity) {}
    bool Begin() override {
        saved_ = *this;
        return true;
    }
    bool Commit() override {
        // With fail_writes set, a change is judged by size alone. A batch of look-ups commits, and
        // so would one whose registrations and removals balanced out. A failing commit rolls back
        // before reporting false.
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

// Each answer is written as the reply type followed by the NAK code or the returned id. Inside the
// batch, each request sees the earlier ones. The second Reg("a") is a duplicate of the first.
// Reg("c") fills capacity 3 with a, b and c, so Reg("d") gets code 6. The final look-up moves on
// from "a" to "b".
TEST(KeeperBatch, RequestsKeepTheirOrderInsideABatch) {
    TransactionalStore store(3);
    Keeper keeper(store);
    using namespace qtest::bytes;
    const std::vector<std::string> expected = {
        "21", "31", "21", "22 2", "32 3", "41 a", "41 a", "21", "21", "22 6", "41 b",
    };
    EXPECT_EQ(AnswerInOneBatch(keeper, {Reg("a"), Unreg("a"), Reg("a"), Reg("a"), Unreg("z"),
                                        Get(""), Get("a"), Reg("b"), Reg("c"), Reg("d"), Get("")}),
              expected);
}

TEST(KeeperBatch, FailedCommitLeavesNoTrace) {
    TransactionalStore store(3);
    Keeper keeper(store);
    using namespace qtest::bytes;
    // This batch commits, leaving "a" and "b" stored and the look-up position just after "a".
    EXPECT_EQ(AnswerInOneBatch(keeper, {Reg("a"), Reg("b"), Get("")}),
              (std::vector<std::string>{"21", "21", "41 a"}));

    store.fail_commit = true;
    // Malformed requests never reach the store and keep their own answer.
    EXPECT_EQ(AnswerInOneBatch(keeper, {Reg("c"), Unreg("a"), Get(""), Get(""), Reg("")}),
              (std::vector<std::string>{"22 5", "32 5", "42 5", "42 5", "22 1"}));
    EXPECT_EQ(store.size(), 2u);

    store.fail_commit = false;
    // The look-up position is where the last committed batch left it.
    EXPECT_EQ(AnswerInOneBatch(keeper, {Get(""), Reg("c"), Reg("d"), Unreg("a")}),
              (std::vector<std::string>{"41 b", "21", "22 6", "31"}));
}

// A full disk: the batch's changes are refused, its look-ups are answered
// from the store as it was before the batch (they do not see the refused
// registrations), and the look-up position moves for them alone.
TEST(KeeperBatch, LookUpsOfABatchThatCannotWriteAreAnswered) {
    TransactionalStore store(10);
    Keeper keeper(store);
    using namespace qtest::bytes;
    // Commits "b" and "d", leaving the look-up position at its start.
    EXPECT_EQ(AnswerInOneBatch(keeper, {Reg("b"), Reg("d")}),
              (std::vector<std::string>{"21", "21"}));

    store.fail_writes = true;
    // Inside the batch the store would end at three ids (a, c, d) against the snapshot's two, so
    // the commit fails. Every change is refused with code 5, even Unreg("zz"), which would
    // otherwise get code 3. The look-ups see only "b" and "d": they answer b, d, then code 4 for
    // the filter "c", then b again after wrapping.
    EXPECT_EQ(
        AnswerInOneBatch(keeper, {Reg("a"), Get(""), Unreg("b"), Get(""), Get("c"), Reg("c"),
                                  Get(""), Unreg("zz")}),
        (std::vector<std::string>{"22 5", "41 b", "32 5", "41 d", "42 4", "22 5", "41 b", "32 5"}));
    EXPECT_EQ(store.size(), 2u);
    // A batch of look-ups alone commits.
    EXPECT_EQ(AnswerInOneBatch(keeper, {Get(""), Get("")}),
              (std::vector<std::string>{"41 d", "41 b"}));

    store.fail_writes = false;
    // After "d" the walk wraps. "a" is now registered and sorts first, so it follows.
    EXPECT_EQ(AnswerInOneBatch(keeper, {Get(""), Reg("a"), Get("")}),
              (std::vector<std::string>{"41 d", "21", "41 a"}));
}

}  // namespace
