// libFuzzer entry: any bytes as a stream of request frames to the reference
// keeper's request handling, fed in pieces the way its server feeds what it
// receives.
//
// Input: the first byte picks the piece size (see kPieceSizes); the rest is
// cut into frames as the frame reader finds them, one frame per connection,
// as the server does. Each frame is answered three ways, each keeper with a
// fresh store of its own for the input:
//   - by a keeper over the in-memory store, given the whole frame at once;
//   - by a keeper over the SQLite store (in memory), given the frame in
//     pieces through a FrameReader;
//   - by a model written from the protocol's rules alone.
// All three replies must be byte for byte the same, and the reader must take
// exactly the frame's bytes and never more than it is given.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "core/store_backend.h"
#include "protocol_test_util.h"
#include "sqlite/sqlite_store.h"

namespace {

using mcukeeper::FrameReader;
using mcukeeper::Reply;

constexpr std::size_t kCapacity = 16;  // small, so a full store is reached
constexpr std::size_t kPieceSizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 13, 24, 27, 28, 29, 64, 161, 165};

[[noreturn]] void Fail(const char* what, std::size_t frameIndex) {
    std::fprintf(stderr, "keeper fuzz: frame %zu: %s\n", frameIndex, what);
    std::fflush(stderr);
    std::abort();
}

// The keeper's answers as the protocol states them, over a plain set.
class Model {
  public:
    // Returns the reply bytes, empty when the keeper answers nothing.
    std::string Answer(const std::uint8_t* frame, std::size_t size) {
        if (size < 4) return {};
        const unsigned length = frame[0] | (frame[1] << 8);
        const unsigned type = frame[2] | (frame[3] << 8);
        unsigned expected = 0;
        if (type == qtest::kReg || type == qtest::kUnreg) {
            expected = qtest::kRecordSize;
        } else if (type == qtest::kGet) {
            expected = qtest::kQuerySize;
        } else {
            return {};  // not a request: closed without a reply
        }
        const unsigned nak = type + 2;
        if (length != expected) return Reply(nak, std::string(1, '\x01'));
        if (size < 4 + expected) return {};  // cut short
        std::string text;
        if (!Text(frame + 4, expected, &text) || (type != qtest::kGet && text.empty())) {
            return Reply(nak, std::string(1, '\x01'));
        }
        if (type == qtest::kReg) {
            if (ids_.count(text) != 0) return Reply(nak, std::string(1, '\x02'));
            if (ids_.size() >= kCapacity) return Reply(nak, std::string(1, '\x06'));
            ids_.insert(text);
            return Reply(qtest::kAckReg, {});
        }
        if (type == qtest::kUnreg) {
            if (ids_.erase(text) == 0) return Reply(nak, std::string(1, '\x03'));
            return Reply(qtest::kAckUnreg, {});
        }
        // Round robin: the next matching id after the one handed out last,
        // wrapping around to the first match.
        const std::string* found = nullptr;
        for (const std::string& id : ids_) {
            if (id.compare(0, text.size(), text) == 0 && id > cursor_) {
                found = &id;
                break;
            }
        }
        if (found == nullptr) {
            for (const std::string& id : ids_) {
                if (id.compare(0, text.size(), text) == 0) {
                    found = &id;
                    break;
                }
            }
        }
        if (found == nullptr) return Reply(nak, std::string(1, '\x04'));
        cursor_ = *found;
        return Reply(qtest::kAckGet, qtest::Id(*found));
    }

  private:
    static std::string Reply(unsigned type, const std::string& payload) {
        return qtest::Frame(static_cast<std::uint16_t>(type), payload);
    }

    // Printable characters without space, then zeros to the end, at least one.
    static bool Text(const std::uint8_t* field, std::size_t size, std::string* text) {
        std::size_t i = 0;
        while (i < size && field[i] >= 0x21 && field[i] <= 0x7E) ++i;
        if (i == size) return false;
        for (std::size_t j = i; j < size; ++j) {
            if (field[j] != 0) return false;
        }
        text->assign(reinterpret_cast<const char*>(field), i);
        return true;
    }

    std::set<std::string> ids_;
    std::string cursor_;
};

std::string Bytes(const Reply& reply) {
    if (!reply.send) return {};
    return std::string(reinterpret_cast<const char*>(reply.bytes), reply.size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = kPieceSizes[data[0] % (sizeof kPieceSizes / sizeof kPieceSizes[0])];
    ++data;
    --size;

    mcukeeper::MemoryStore memory(kCapacity);
    mcukeeper::StoreBackend whole(memory);
    std::string error;
    auto sqlite = mcukeeper::SqliteStore::Open(std::string(), kCapacity, error);
    if (!sqlite) {
        std::fprintf(stderr, "keeper fuzz: %s\n", error.c_str());
        std::abort();
    }
    mcukeeper::StoreBackend pieces(*sqlite);
    Model model;
    Reply wholeReply;
    Reply pieceReply;

    std::size_t at = 0;
    for (std::size_t frameIndex = 0; at < size; ++frameIndex) {
        // The server's way: pieces into a reader until it has judged a frame.
        FrameReader reader;
        std::size_t taken = 0;
        while (taken < size - at && reader.status() == FrameReader::Status::kNeedMore) {
            const std::size_t left = size - at - taken;
            const std::size_t n = piece == 0 ? left : std::min(piece, left);
            const std::size_t used = reader.Feed(data + at + taken, n);
            if (used > n) Fail("the reader took more than it was given", frameIndex);
            if (used < n && reader.status() == FrameReader::Status::kNeedMore) {
                Fail("the reader left bytes but still needs more", frameIndex);
            }
            taken += used;
        }
        if (reader.received() != taken) Fail("received() differs from the bytes taken", frameIndex);
        if (reader.status() != FrameReader::Status::kNeedMore &&
            reader.Feed(data + at, size - at) != 0) {
            Fail("a judged reader took more bytes", frameIndex);
        }
        pieces.Answer(reader, pieceReply);
        whole.AnswerFrame(data + at, size - at, wholeReply);
        const std::string expected = model.Answer(data + at, taken);

        if (Bytes(wholeReply) != expected)
            Fail("whole-frame reply differs from the model", frameIndex);
        if (Bytes(pieceReply) != expected)
            Fail("piecewise reply differs from the model", frameIndex);
        if (wholeReply.size > sizeof wholeReply.bytes)
            Fail("reply larger than its buffer", frameIndex);
        if (wholeReply.operation != pieceReply.operation ||
            wholeReply.accepted != pieceReply.accepted || wholeReply.code != pieceReply.code ||
            std::strcmp(wholeReply.subject, pieceReply.subject) != 0 ||
            std::strncmp(wholeReply.handed_out, pieceReply.handed_out,
                         sizeof wholeReply.handed_out) != 0) {
            Fail("the two keepers report different outcomes", frameIndex);
        }
        if (std::memchr(wholeReply.subject, 0, sizeof wholeReply.subject) == nullptr) {
            Fail("subject not terminated", frameIndex);
        }
        if (taken == 0) break;
        at += taken;
    }
    return 0;
}
