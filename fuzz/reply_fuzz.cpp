// libFuzzer entry: any bytes as the keeper's reply to one of the three
// operations, run through the library's real exported functions over
// loopback TCP.
//
// Input: the first byte picks the operation (byte % 3), the size of the
// pieces the reply is sent in, whether the keeper ends with an orderly close
// or a reset, and whether a time limit is set (see Decode); the rest is the
// reply. A keeper thread in this process accepts the library's connection,
// checks the request bytes, sends the reply in pieces (TCP_NODELAY, one send
// per piece) and closes, or resets once the whole reply has reached the
// library's side.
//
// Besides the sanitizers, every run checks the outcome against a model of
// the exchange: the reply is read over the request frame in place, the
// header first, then up to 1020 payload bytes, the excess dropped; only a
// whole frame is a reply, a frame cut short (by a close or a reset) fails
// the receive, and a close before any reply byte ends the reply step. The
// result, the log line, idOut, the stored time limit and the number of open
// descriptors must all come out as the model says.
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "library_call.h"
#include "protocol_test_util.h"
#include "quorvane.h"
#include "shell/settings.h"

namespace {

using namespace qtest;

constexpr std::int32_t kLimitSeconds = 5;
constexpr int kIoWaitMs = 5000;
constexpr std::size_t kFrameBuffer = kHeaderSize + kMaxKeptPayload;  // the library's frame
// Past this many pieces the rest of the reply goes in one send, so a long
// reply cut into 1-byte pieces still runs quickly; the header and the id are
// within the first 64 bytes.
constexpr std::size_t kMaxPieces = 64;
constexpr unsigned char kUntouched = 0xA5;

// Piece sizes; 0 sends the reply whole. Around the header (4), the id (24),
// the request sizes (28, 165) and the frame buffer (1020, 1024).
constexpr std::size_t kPieceSizes[] = {0,  1,  2,  3,   4,   5,   7,    8,    13,   23,  24,
                                       25, 28, 64, 161, 165, 255, 1019, 1020, 1021, 4096};
constexpr unsigned kPieceChoices = sizeof kPieceSizes / sizeof kPieceSizes[0];

struct Setting {
    Op op;
    std::size_t piece;
    bool reset;    // the keeper resets instead of closing in order
    bool limited;  // a time limit is set: non-blocking connect, waits before reads
};

// First byte: operation (byte % 3), then the piece size, then how the keeper
// ends and whether a time limit is set.
Setting Decode(std::uint8_t first) {
    const unsigned rest = first / 3u;                   // 0..85
    const unsigned mode = (rest / kPieceChoices) % 4u;  // 0..3
    return Setting{static_cast<Op>(first % 3u), kPieceSizes[rest % kPieceChoices], (mode & 1u) != 0,
                   (mode & 2u) == 0};
}

// The request the library must send: the record or query below, framed.
const unsigned char kRecord[QUORVANE_ENDPOINT_RECORD_SIZE] = {
    'f', 'u', 'z', 'z', '-', 'e', 'n', 'd', 'p', 'o', 'i', 'n',
    't', '-', 'r', 'e', 'c', 'o', 'r', 'd', '-', '0', '0', '1'};

const std::string kQuery = Query('a');

std::string RequestFor(Op op) {
    return op == Op::kLookup ? RequestFrame(op, kQuery)
                             : RequestFrame(op, std::string(reinterpret_cast<const char*>(kRecord),
                                                            sizeof kRecord));
}

[[noreturn]] void Fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "reply fuzz: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::fflush(stderr);
    std::abort();
}

// ---------------------------------------------------------------------------
// The model.

struct Expectation {
    int result = 1;
    std::string log;
    bool idWritten = false;
    unsigned char id[QUORVANE_ENDPOINT_ID_SIZE] = {};
};

std::uint16_t Little16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

Expectation Predict(Op op, const std::uint8_t* reply, std::size_t n, bool reset) {
    Expectation e;  // a failed receive: 1, no line, idOut untouched
    unsigned char frame[kFrameBuffer] = {};
    const std::string request = RequestFor(op);
    std::memcpy(frame, request.data(), request.size());

    // No reply byte at all: an orderly close ends the reply step (the
    // result for a reply of no known type, no line); a reset fails it.
    if (n == 0) {
        if (!reset) e.result = op == Op::kLookup ? 1 : 0;
        return e;
    }
    // A frame cut short, by a close or a reset, is a failed receive.
    if (n < kHeaderSize) return e;
    std::memcpy(frame, reply, kHeaderSize);
    const std::uint16_t length = Little16(frame);
    const std::uint16_t type = Little16(frame + 2);
    if (n - kHeaderSize < length) return e;
    // A whole frame: up to 1020 payload bytes kept over the request, the
    // rest dropped; a 0-length frame leaves the request's bytes in place.
    const std::size_t kept = std::min<std::size_t>(length, kMaxKeptPayload);
    std::memcpy(frame + kHeaderSize, reply + kHeaderSize, kept);

    const std::uint16_t ack = AckType(op);
    const std::uint16_t nak = NakType(op);
    char line[128];
    if (type == ack) {
        e.result = 0;
        if (op == Op::kLookup) {
            e.idWritten = true;
            std::memcpy(e.id, frame + 4, sizeof e.id);
            const std::string idText(reinterpret_cast<const char*>(e.id),
                                     strnlen(reinterpret_cast<const char*>(e.id), sizeof e.id));
            e.log = "<- ACK_GET_MCU_ENDPOINT:  (ID " + idText + ")\n";
        } else {
            e.log =
                op == Op::kRegister ? "<- ACK_REG_MCU_ENDPOINT\n" : "<- ACK_UNREG_MCU_ENDPOINT\n";
        }
    } else if (type == nak) {
        const int code = frame[4];
        const char* format = op == Op::kRegister     ? "<- NAK_REG_MCU_ENDPOINT (%d)\n"
                             : op == Op::kUnregister ? "<- NAK_REG_MCU_ENDPOINT: Code (%d)\n"
                                                     : "<- NAK_GET_MCU_ENDPOINT: Code (%d)\n";
        std::snprintf(line, sizeof line, format, code);
        e.log = line;
        e.result = op == Op::kLookup ? code : 0;
    } else {
        e.result = op == Op::kLookup ? 1 : 0;
    }
    return e;
}

// ---------------------------------------------------------------------------
// The keeper side.

struct Job {
    std::uint64_t serial = 0;
    Op op = Op::kRegister;
    const std::uint8_t* reply = nullptr;
    std::size_t size = 0;
    std::size_t piece = 0;
    bool reset = false;
};

bool ReadExactly(int fd, char* buffer, std::size_t count) {
    std::size_t have = 0;
    while (have < count) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kIoWaitMs) <= 0) return false;
        const ssize_t n = recv(fd, buffer + have, count - have, 0);
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
    }
    return true;
}

// Sends one piece; false once the library has gone (it resets after reading
// what it needs) or stops reading.
bool SendPiece(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, kIoWaitMs) <= 0) return false;
        const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Waits until the send queue is empty: everything sent has been taken in by
// the library's side, or the library has gone.
void WaitUntilSent(int fd) {
    for (int waited = 0; waited < kIoWaitMs * 10; ++waited) {
        // A reset connection keeps its queue count but will send nothing.
        pollfd p{fd, 0, 0};
        if (poll(&p, 1, 0) != 0) return;
        int pending = 0;
        if (ioctl(fd, SIOCOUTQ, &pending) != 0 || pending == 0) return;
        usleep(100);
    }
}

class ReplyKeeper {
  public:
    ReplyKeeper() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            Fail("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(a.sin_port);
        // Lives as long as the process: never joined.
        std::thread([this] { Serve(); }).detach();
    }

    std::uint16_t port() const { return port_; }

    // Posts the reply for the next connection.
    void Post(const Job& job) {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = job;
        job_.serial = ++serial_;
    }

    // Waits until the keeper has closed the posted job's connection. Returns
    // false when no connection came for it in time.
    bool WaitDone(std::string* requestError) {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool done = changed_.wait_for(lock, std::chrono::milliseconds(kIoWaitMs * 2),
                                            [this] { return done_ == serial_; });
        *requestError = requestError_;
        return done;
    }

  private:
    void Serve() {
        for (;;) {
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            Job job;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                job = job_;
            }
            std::string error;
            const std::string expected = RequestFor(job.op);
            std::string got(expected.size(), '\0');
            if (!ReadExactly(client, &got[0], got.size())) {
                error = "request cut short";
            } else if (got != expected) {
                error = "request bytes differ from the frame built from the record";
            }
            const int one = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::size_t at = 0;
            for (std::size_t pieces = 0; at < job.size; ++pieces) {
                std::size_t n = job.piece == 0 ? job.size - at : std::min(job.piece, job.size - at);
                if (pieces + 1 >= kMaxPieces) n = job.size - at;
                if (!SendPiece(client, job.reply + at, n)) break;
                at += n;
            }
            if (job.reset) {
                // A reset throws away whatever is still in the send queue:
                // let it all reach the library first, so the reply ends
                // exactly where the input does.
                WaitUntilSent(client);
                linger l{1, 0};
                setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            close(client);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requestError_ = error;
                done_ = job.serial;
            }
            changed_.notify_all();
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    Job job_;
    std::uint64_t serial_ = 0;
    std::uint64_t done_ = 0;
    std::string requestError_;
};

// ---------------------------------------------------------------------------
// The library's standard output, kept in memory so each run's line can be
// compared.

class LogSink {
  public:
    LogSink() {
        stream_ = open_memstream(&buffer_, &size_);
        if (stream_ == nullptr) Fail("open_memstream failed");
        stdout = stream_;
    }
    std::string Take() {
        std::fflush(stream_);
        std::string text(buffer_, size_);
        std::fseek(stream_, 0, SEEK_SET);
        return text;
    }

  private:
    FILE* stream_ = nullptr;
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
};

// True once no more descriptors are open than `before`. The fuzzer's own
// monitoring thread opens a file now and then for a moment, so only a
// difference that lasts counts.
bool NoMoreDescriptorsThan(int before) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (OpenDescriptorCount() <= before) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string Hex(const unsigned char* p, std::size_t n) {
    std::string s;
    char two[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", p[i]);
        s += two;
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ReplyKeeper& keeper = *new ReplyKeeper();
    static LogSink& log = *new LogSink();
    if (size == 0) return 0;
    const Setting setting = Decode(data[0]);
    const std::uint8_t* reply = data + 1;
    const std::size_t replySize = size - 1;

    const std::int32_t limit = setting.limited ? kLimitSeconds : 0;
    if (SetMCUKeeper("127.0.0.1", keeper.port(), limit) != 0) Fail("SetMCUKeeper");
    const Expectation expected = Predict(setting.op, reply, replySize, setting.reset);
    const int descriptorsBefore = OpenDescriptorCount();
    log.Take();

    Job job;
    job.op = setting.op;
    job.reply = reply;
    job.size = replySize;
    job.piece = setting.piece;
    job.reset = setting.reset;
    keeper.Post(job);

    unsigned char id[QUORVANE_ENDPOINT_ID_SIZE];
    std::memset(id, kUntouched, sizeof id);
    const int result = CallOperation(
        setting.op, setting.op == Op::kLookup ? static_cast<const void*>(kQuery.data()) : kRecord,
        id);

    std::string requestError;
    if (!keeper.WaitDone(&requestError)) Fail("the library never connected to the keeper");
    if (!requestError.empty()) Fail(requestError.c_str());
    const std::string line = log.Take();
    if (result != expected.result) {
        Fail("result", std::to_string(result) + ", expected " + std::to_string(expected.result));
    }
    if (line != expected.log) Fail("log line", "'" + line + "', expected '" + expected.log + "'");
    unsigned char untouched[QUORVANE_ENDPOINT_ID_SIZE];
    std::memset(untouched, kUntouched, sizeof untouched);
    const unsigned char* wanted = expected.idWritten ? expected.id : untouched;
    if (std::memcmp(id, wanted, sizeof id) != 0) {
        Fail("idOut", Hex(id, sizeof id) + ", expected " + Hex(wanted, sizeof id));
    }
    if (quorvane::g_keeperSettings.timeLimit.load() != limit) Fail("the time limit was marked");
    if (!NoMoreDescriptorsThan(descriptorsBefore)) Fail("a descriptor was left open");
    return 0;
}
