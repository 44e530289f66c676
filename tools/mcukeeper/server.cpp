#include "server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace mcukeeper {

namespace {

// epoll tags: the three fixed descriptors, then connection slots, each
// tagged with its slot index and generation, so an event still queued for a
// slot that was closed and reused within the same batch is seen to be stale.
constexpr std::uint64_t kListenTag = 0;
constexpr std::uint64_t kSignalTag = 1;
constexpr std::uint64_t kLogTag = 2;
constexpr std::uint64_t kBackendTag = 3;
constexpr std::uint64_t kFirstSlotTag = 4;
constexpr int kMaxEvents = 256;
constexpr int kAcceptsPerWakeUp = 64;
constexpr int kDrainReadsPerWakeUp = 16;
constexpr std::int64_t kAcceptPauseMs = 100;  // after running out of descriptors

std::uint64_t SlotTag(std::size_t index, std::uint32_t generation) {
    return (std::uint64_t{generation} << 32) | (index + kFirstSlotTag);
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

const char* PhaseName(int phase) {
    static const char* const names[] = {"free", "reading", "waiting", "writing", "draining"};
    return names[phase];
}

}  // namespace

void StopSignals(sigset_t& set) {
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
}

std::size_t KeeperBackend::Start(Item* items, std::size_t count, bool& answered) {
    keeper_.BeginBatch();
    for (std::size_t i = 0; i < count; ++i) keeper_.Answer(*items[i].reader, *items[i].reply);
    if (!keeper_.EndBatch()) {
        for (std::size_t i = 0; i < count; ++i) RefuseForStorage(*items[i].reply);
    }
    answered = true;
    return count;
}

Server::Server(const ServerOptions& options, LogSink& log)
    : options_(options), log_(log), slots_(std::max<std::size_t>(options.max_connections, 1)) {
    waiting_.reserve(slots_.size());
    for (Batch& b : batches_) {
        b.items.reserve(slots_.size());
        b.members.reserve(slots_.size());
    }
    for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
        it->next = free_;
        free_ = &*it;
    }
}

Server::~Server() {
    for (auto& c : slots_) {
        if (c.fd >= 0) close(c.fd);
    }
    for (int fd : {listen_fd_, epoll_fd_, signal_fd_}) {
        if (fd >= 0) close(fd);
    }
}

bool Server::Listen(std::string& error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options_.port);
    if (inet_pton(AF_INET, options_.address.c_str(), &address.sin_addr) != 1) {
        error = "not an IPv4 address: " + options_.address;
        return false;
    }
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = "cannot listen on " + options_.address + ":" + std::to_string(options_.port) +
                ": " + std::strerror(errno);
        return false;
    }
    // A client is handed over only once its first bytes have arrived, so
    // the usual request is read at accept with no wait in between. A client
    // that sends nothing is handed over after a second all the same (the
    // kernel accepts its acknowledgement of a repeated SYN-ACK then), and
    // from there the deadline closes it like any other.
    const int defer_seconds = 1;
    setsockopt(listen_fd_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
    if (listen(listen_fd_, SOMAXCONN) != 0) {
        error = std::string("cannot listen: ") + std::strerror(errno);
        return false;
    }
    socklen_t length = sizeof address;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);

    sigset_t stop_signals;
    StopSignals(stop_signals);
    signal_fd_ = signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (signal_fd_ < 0 || epoll_fd_ < 0) {
        error = std::string("signalfd/epoll: ") + std::strerror(errno);
        return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kSignalTag;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, signal_fd_, &event);
    if (log_.watch_fd() >= 0) {
        // Edge-triggered: an event each time a stalled log reader makes room.
        event.events = EPOLLOUT | EPOLLET;
        event.data.u64 = kLogTag;
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, log_.watch_fd(), &event);
        event.events = EPOLLIN;
    }
    event.data.u64 = kListenTag;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &event) != 0) {
        error = std::string("epoll_ctl: ") + std::strerror(errno);
        return false;
    }
    listening_ = true;
    return true;
}

bool Server::Run(Backend& backend, std::string& error) {
    backend_ = &backend;
    for (;;) {
        bool backend_ready = false;
        bool stop = false;
        int n = WaitAndHandle(Timeout(NowMs()), backend_ready, stop, error);
        if (n < 0 || stop) return n >= 0;
        // One more look, without waiting, before the requests of this pass
        // form a batch: those that came in meanwhile then share its commit
        // (and, for a file, its sync), which is the expensive part.
        if (n > 0 && batches_in_flight_ < kMaxBatchesInFlight && waiting_.size() > 1) {
            n = WaitAndHandle(0, backend_ready, stop, error);
            if (n < 0 || stop) return n >= 0;
        }
        const std::int64_t now = NowMs();
        const std::int64_t backend_wake = backend_->WakeAt();
        if (backend_ready || (backend_wake >= 0 && now >= backend_wake)) {
            std::size_t answered = backend_->Poll(now, backend_ready);
            for (; answered > 0 && batches_in_flight_ > 0; --answered) {
                FinishBatch(first_batch_);
                first_batch_ = (first_batch_ + 1) % kMaxBatchesInFlight;
                --batches_in_flight_;
            }
        }
        StartBatches();
        ExpireDeadlines(now);
        WatchBackend();
        if (!listening_ && now >= resume_listening_at_ &&
            (live_ + closed_lent_ < slots_.size() || OldestIdle() != nullptr)) {
            SetListening(true);
        }
    }
}

int Server::WaitAndHandle(int timeout_ms, bool& backend_ready, bool& stop, std::string& error) {
    epoll_event events[kMaxEvents];
    const int n = epoll_wait(epoll_fd_, events, kMaxEvents, timeout_ms);
    if (n < 0) {
        if (errno == EINTR) return 0;
        error = std::string("epoll_wait: ") + std::strerror(errno);
        return -1;
    }
    const std::int64_t now = NowMs();
    for (int i = 0; i < n; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        if (tag == kBackendTag) {
            backend_ready = true;
        } else if (tag == kListenTag) {
            AcceptNew(now);
        } else if (tag == kLogTag) {
            log_.Flush();
        } else if (tag == kSignalTag) {
            signalfd_siginfo info{};
            if (read(signal_fd_, &info, sizeof info) == sizeof info) {
                Log(nullptr, true, "stopping on signal %u (%s)", info.ssi_signo,
                    strsignal(static_cast<int>(info.ssi_signo)));
                stop = true;
                return n;
            }
        } else {
            const auto index = static_cast<std::size_t>((tag & 0xFFFFFFFFu) - kFirstSlotTag);
            if (index >= slots_.size()) continue;
            Connection& c = slots_[index];
            if (c.phase == Phase::kFree || c.phase == Phase::kWaiting ||
                c.generation != (tag >> 32)) {
                continue;
            }
            if (c.phase == Phase::kWriting) {
                OnWritable(c);
            } else {
                OnReadable(c);
            }
        }
    }
    return n;
}

void Server::AcceptNew(std::int64_t now) {
    for (int i = 0; i < kAcceptsPerWakeUp; ++i) {
        if (free_ == nullptr && OldestIdle() == nullptr) break;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            if (e == EINTR || e == ECONNABORTED) continue;
            if (WouldBlock(e)) return;
            // Out of descriptors or memory: stop accepting for a moment
            // instead of spinning on a listening socket that stays readable.
            Log(nullptr, true, "accept: %s; pausing %lld ms", std::strerror(e),
                static_cast<long long>(kAcceptPauseMs));
            resume_listening_at_ = now + kAcceptPauseMs;
            SetListening(false);
            return;
        }
        if (free_ == nullptr) {
            // All slots taken and a client waiting: the idle connection
            // nearest its deadline gives way, so clients that connect and
            // wait cannot keep those that send a request from being answered.
            Connection& idle = *OldestIdle();
            Log(&idle, false, "closed while %s (%zu bytes read) to make room for a new connection",
                PhaseName(static_cast<int>(idle.phase)), idle.reader.received());
            Close(idle);
        }
        Connection& c = *free_;
        free_ = c.next;
        c.fd = fd;
        c.phase = Phase::kReading;
        c.watched = false;
        c.deadline = now + options_.deadline_ms;
        c.peer = peer;
        c.reader.Reset();
        c.out_size = c.out_sent = 0;
        c.drain_after_send = false;
        c.prev = newest_;
        c.next = nullptr;
        (newest_ ? newest_->next : oldest_) = &c;
        newest_ = &c;
        ++live_;
        // The request has often arrived already: try it before asking epoll.
        OnReadable(c);
    }
    // Every slot is writing a reply: resume when one frees up.
    if (free_ == nullptr && OldestIdle() == nullptr) SetListening(false);
}

Server::Connection* Server::OldestIdle() const {
    // Accept order is deadline order. Connections still waiting for their
    // request go first; one that has its reply and only waits for the peer
    // to close comes next. One still writing its reply is never cut off.
    for (const Phase phase : {Phase::kReading, Phase::kDraining}) {
        for (Connection* c = oldest_; c != nullptr; c = c->next) {
            if (c->phase == phase) return c;
        }
    }
    return nullptr;
}

void Server::OnReadable(Connection& c) {
    std::uint8_t buffer[512];
    if (c.phase == Phase::kDraining) {
        // The reply is out; read and drop whatever the peer still sends, so
        // closing does not reset the connection under an unread reply.
        for (int i = 0; i < kDrainReadsPerWakeUp; ++i) {
            const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && WouldBlock(errno)) return;
            Close(c);  // end of stream or an error such as a reset
            return;
        }
        return;
    }
    for (;;) {
        const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            const auto size = static_cast<std::size_t>(n);
            const std::size_t used = c.reader.Feed(buffer, size);
            if (c.reader.status() != FrameReader::Status::kNeedMore) {
                Respond(c, used < size);
                return;
            }
            if (size < sizeof buffer) break;  // most likely all there is for now
            continue;
        }
        if (n == 0) {
            Log(&c, false, "closed after %zu bytes, before a full request", c.reader.received());
            Close(c);
            return;
        }
        if (errno == EINTR) continue;
        if (WouldBlock(errno)) break;
        Log(&c, false, "receive failed after %zu bytes: %s", c.reader.received(),
            std::strerror(errno));
        Close(c);
        return;
    }
    if (!c.watched) Watch(c, EPOLLIN);
}

void Server::OnWritable(Connection& c) { FlushReply(c); }

void Server::Respond(Connection& c, bool trailing_bytes) {
    // A well-formed request has been read to its last byte, so the socket
    // can be closed straight after the reply. After a bad length or extra
    // bytes the peer may still be sending: closing then would reset the
    // connection and could destroy the reply before the peer reads it.
    c.drain_after_send = trailing_bytes || c.reader.status() != FrameReader::Status::kComplete;
    c.phase = Phase::kWaiting;
    if (c.watched) Watch(c, 0);  // nothing to read until the reply is out
    waiting_.emplace_back(&c, c.generation);
}

void Server::StartBatches() {
    while (batches_in_flight_ < kMaxBatchesInFlight && !waiting_.empty()) {
        const std::size_t slot = (first_batch_ + batches_in_flight_) % kMaxBatchesInFlight;
        Batch& batch = batches_[slot];
        batch.items.clear();
        batch.members.clear();
        for (std::size_t i = 0; i < waiting_.size(); ++i) {
            Connection* c = waiting_[i].first;
            // Closed at its deadline (and perhaps reused) while it waited.
            if (c->generation != waiting_[i].second || c->phase != Phase::kWaiting) continue;
            batch.items.push_back({&c->reader, &c->reply});
            batch.members.push_back(waiting_[i]);
        }
        if (batch.members.empty()) {
            waiting_.clear();
            break;
        }
        bool answered = false;
        const std::size_t taken = backend_->Start(batch.items.data(), batch.items.size(), answered);
        if (taken == 0) break;  // the backend gathers more first, or is busy
        batch.members.resize(std::min(taken, batch.members.size()));
        // The batch is the first live waiting requests; the others stay
        // waiting, in their order.
        std::size_t live = 0;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < waiting_.size(); ++i) {
            const auto& [c, generation] = waiting_[i];
            if (c->generation != generation || c->phase != Phase::kWaiting) continue;
            if (live++ >= batch.members.size()) waiting_[kept++] = waiting_[i];
        }
        waiting_.resize(kept);
        if (answered) {
            // Answered without the store's work in flight: its replies do
            // not wait for older batches.
            FinishBatch(slot);
        } else {
            for (const auto& member : batch.members) member.first->lent = true;
            ++batches_in_flight_;
        }
    }
}

void Server::FinishBatch(std::size_t slot) {
    Batch& batch = batches_[slot];
    for (const auto& [c, generation] : batch.members) {
        const bool was_lent = c->lent;
        c->lent = false;  // before SendReply, which may close it
        if (c->generation != generation) {
            // Closed while its batch was in flight: free now.
            if (was_lent) {
                c->next = free_;
                free_ = c;
                --closed_lent_;
            }
        } else if (c->phase == Phase::kWaiting) {
            SendReply(*c);
        }
    }
    batch.members.clear();
    batch.items.clear();
}

void Server::SendReply(Connection& c) {
    LogReply(c, c.reply);
    if (!c.reply.send) {
        Close(c);
        return;
    }
    std::memcpy(c.out, c.reply.bytes, c.reply.size);
    c.out_size = c.reply.size;
    c.out_sent = 0;
    FlushReply(c);
}

void Server::WatchBackend() {
    std::uint32_t events = 0;
    std::uint64_t serial = 0;
    const int fd = backend_->Descriptor(events, serial);
    if (fd == backend_fd_ && serial == backend_serial_ && events == backend_events_) return;
    epoll_event event{};
    event.events = events;
    event.data.u64 = kBackendTag;
    // A new descriptor (a new serial, perhaps with the same number) replaces
    // one the backend closed, which dropped it from the epoll set already.
    const bool same = fd == backend_fd_ && serial == backend_serial_;
    if (fd >= 0 && epoll_ctl(epoll_fd_, same ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0) {
        // A descriptor closed and reopened under the same number is either
        // still registered (EEXIST) or not any more (ENOENT).
        const int op = errno == EEXIST ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        if ((errno != EEXIST && errno != ENOENT) || epoll_ctl(epoll_fd_, op, fd, &event) != 0) {
            Log(nullptr, true, "epoll_ctl (store): %s", std::strerror(errno));
        }
    }
    backend_fd_ = fd;
    backend_serial_ = serial;
    backend_events_ = events;
}

void Server::FlushReply(Connection& c) {
    while (c.out_sent < c.out_size) {
        const ssize_t n = send(c.fd, c.out + c.out_sent, c.out_size - c.out_sent, MSG_NOSIGNAL);
        if (n >= 0) {
            c.out_sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (WouldBlock(errno)) {
            c.phase = Phase::kWriting;
            Watch(c, EPOLLOUT);
            return;
        }
        // The peer is gone (reset, broken pipe): nothing left to do for it.
        Close(c);
        return;
    }
    if (!c.drain_after_send) {
        Close(c);
        return;
    }
    shutdown(c.fd, SHUT_WR);
    c.phase = Phase::kDraining;
    Watch(c, EPOLLIN);
}

void Server::Watch(Connection& c, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = SlotTag(static_cast<std::size_t>(&c - slots_.data()), c.generation);
    if (epoll_ctl(epoll_fd_, c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &event) != 0) {
        Log(&c, true, "epoll_ctl: %s", std::strerror(errno));
        Close(c);
        return;
    }
    c.watched = true;
}

void Server::Close(Connection& c) {
    close(c.fd);  // also drops it from the epoll set
    c.fd = -1;
    c.phase = Phase::kFree;
    c.watched = false;
    ++c.generation;
    (c.prev ? c.prev->next : oldest_) = c.next;
    (c.next ? c.next->prev : newest_) = c.prev;
    c.prev = nullptr;
    c.next = nullptr;
    --live_;
    if (c.lent) {
        ++closed_lent_;  // freed when its batch is answered
    } else {
        c.next = free_;
        free_ = &c;
    }
}

void Server::ExpireDeadlines(std::int64_t now) {
    // Every connection gets the same time, so accept order is deadline order.
    while (oldest_ != nullptr && oldest_->deadline <= now) {
        Connection& c = *oldest_;
        Log(&c, false, "deadline passed while %s (%zu bytes read), closed",
            PhaseName(static_cast<int>(c.phase)), c.reader.received());
        Close(c);
    }
}

void Server::SetListening(bool on) {
    if (listening_ == on) return;
    epoll_event event{};
    event.events = on ? std::uint32_t{EPOLLIN} : 0u;
    event.data.u64 = kListenTag;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &event);
    listening_ = on;
}

int Server::Timeout(std::int64_t now) const {
    std::int64_t wake = -1;
    if (oldest_ != nullptr) wake = oldest_->deadline;
    if (!listening_ && resume_listening_at_ > now && (wake < 0 || resume_listening_at_ < wake)) {
        wake = resume_listening_at_;
    }
    const std::int64_t backend_wake = backend_->WakeAt();
    if (backend_wake >= 0 && (wake < 0 || backend_wake < wake)) wake = backend_wake;
    if (wake < 0) return -1;
    return static_cast<int>(std::clamp<std::int64_t>(wake - now, 0, 60000));
}

void Server::Log(const Connection* c, bool always, const char* format, ...) const {
    if (options_.quiet && !always) return;
    char line[512];
    int n = 0;
    if (c != nullptr) {
        char host[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &c->peer.sin_addr, host, sizeof host);
        n = std::snprintf(line, sizeof line, "%s:%u ", host, ntohs(c->peer.sin_port));
    } else {
        n = std::snprintf(line, sizeof line, "mcukeeper: ");
    }
    va_list args;
    va_start(args, format);
    const int m = std::vsnprintf(line + n, sizeof line - static_cast<std::size_t>(n), format, args);
    va_end(args);
    const std::size_t size = static_cast<std::size_t>(n) +
                             std::min<std::size_t>(static_cast<std::size_t>(std::max(m, 0)),
                                                   sizeof line - static_cast<std::size_t>(n) - 1);
    log_.Line(line, size);
}

void Server::LogReply(const Connection& c, const Reply& reply) const {
    const bool always = !reply.accepted && reply.code == kStorageFailure;
    if (options_.quiet && !always) return;
    const char* op = OperationName(reply.operation);
    if (reply.operation == Operation::kNone) {
        Log(&c, always, "type %u length %u: unknown type, closed without reply", reply.type,
            reply.length);
    } else if (reply.accepted && reply.operation == Operation::kLookUp) {
        Log(&c, always, "%s \"%s\": ACK %s", op, reply.subject, reply.handed_out);
    } else if (reply.accepted) {
        Log(&c, always, "%s \"%s\": ACK", op, reply.subject);
    } else if (reply.code == kMalformedRequest) {
        Log(&c, always, "%s (type %u length %u): NAK %u (%s)", op, reply.type, reply.length,
            reply.code, RefusalText(reply.code));
    } else {
        Log(&c, always, "%s \"%s\": NAK %u (%s)", op, reply.subject, reply.code,
            RefusalText(reply.code));
    }
}

}  // namespace mcukeeper
