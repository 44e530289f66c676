#include "server/slots.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace mcukeeper {

namespace {

constexpr int kDrainReadsPerWakeUp = 16;

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

const char* PhaseName(ConnectionSlots::Phase phase) {
    switch (phase) {
        case ConnectionSlots::Phase::kFree:
            return "free";
        case ConnectionSlots::Phase::kReading:
            return "reading";
        case ConnectionSlots::Phase::kWaiting:
            return "waiting";
        case ConnectionSlots::Phase::kWriting:
            return "writing";
        case ConnectionSlots::Phase::kDraining:
            return "draining";
    }
    return "?";
}

}  // namespace

ConnectionSlots::ConnectionSlots(std::size_t count, int deadline_ms, const RequestLog& log,
                                 KeeperStats& stats)
    : deadline_ms_(deadline_ms), log_(log), stats_(stats), slots_(std::max<std::size_t>(count, 1)) {
    for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
        it->next = free_;
        free_ = &*it;
    }
}

ConnectionSlots::~ConnectionSlots() {
    for (auto& c : slots_) {
        if (c.fd >= 0) close(c.fd);
    }
}

// Tags carry the slot index and its generation, so an event still queued
// for a slot that was closed and reused within the same pass is seen to be
// stale.
std::uint64_t ConnectionSlots::TagOf(const Connection& c) const {
    const auto index = static_cast<std::uint64_t>(&c - slots_.data());
    return (std::uint64_t{c.generation} << 32) | (index + kFirstSlotTag);
}

void ConnectionSlots::MoveTo(Connection& c, Phase next) {
    c.phase = next;
    switch (next) {
        case Phase::kReading:  // accepted into a slot taken off the free list
            c.prev = newest_;
            c.next = nullptr;
            (newest_ ? newest_->next : oldest_) = &c;
            newest_ = &c;
            return;
        case Phase::kWaiting:  // nothing to read until the reply is out
            if (c.watched) Watch(c, 0);
            return;
        case Phase::kWriting:  // the peer has not taken the whole reply yet
            Watch(c, EPOLLOUT);
            return;
        case Phase::kDraining:
            shutdown(c.fd, SHUT_WR);
            Watch(c, EPOLLIN);
            return;
        case Phase::kFree:
            break;
    }
    close(c.fd);  // also drops it from the epoll set
    c.fd = -1;
    c.watched = false;
    ++c.generation;
    (c.prev ? c.prev->next : oldest_) = c.next;
    (c.next ? c.next->prev : newest_) = c.prev;
    c.prev = nullptr;
    c.next = nullptr;
    // A lent slot goes back to the free list when its batch is answered.
    if (!c.lent) {
        c.next = free_;
        free_ = &c;
    }
}

ConnectionSlots::Connection* ConnectionSlots::OldestIdle() const {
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

ConnectionSlots::Connection* ConnectionSlots::Admit(int fd, const sockaddr_in& peer,
                                                    std::int64_t now) {
    if (free_ == nullptr) {
        // All slots taken and a client waiting: the idle connection nearest
        // its deadline gives way, so clients that connect and wait cannot
        // keep those that send a request from being answered.
        Connection& idle = *OldestIdle();
        log_.Line(&idle.peer, false,
                  "closed while %s (%zu bytes read) to make room for a new connection",
                  PhaseName(idle.phase), idle.reader.received());
        MoveTo(idle, Phase::kFree);
    }
    stats_.connections_accepted.Add();
    Connection& c = *free_;
    free_ = c.next;
    c.fd = fd;
    c.watched = false;
    c.deadline = now + deadline_ms_;
    c.peer = peer;
    c.reader.Reset();
    c.out_size = c.out_sent = 0;
    c.drain_after_send = false;
    MoveTo(c, Phase::kReading);
    // The request has often arrived already: try it before asking epoll.
    return Read(c) ? &c : nullptr;
}

ConnectionSlots::Connection* ConnectionSlots::OnEvent(std::uint64_t tag) {
    const auto index = static_cast<std::size_t>((tag & 0xFFFFFFFFu) - kFirstSlotTag);
    if (index >= slots_.size()) return nullptr;
    Connection& c = slots_[index];
    if (c.generation != (tag >> 32)) return nullptr;
    switch (c.phase) {
        case Phase::kReading:
            return Read(c) ? &c : nullptr;
        case Phase::kWriting:
            Flush(c);
            return nullptr;
        case Phase::kDraining:
            Drain(c);
            return nullptr;
        case Phase::kFree:
        case Phase::kWaiting:
            return nullptr;
    }
    return nullptr;
}

bool ConnectionSlots::Read(Connection& c) {
    std::uint8_t buffer[512];
    for (;;) {
        const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            const auto size = static_cast<std::size_t>(n);
            const std::size_t used = c.reader.Feed(buffer, size);
            if (c.reader.status() != FrameReader::Status::kNeedMore) {
                // A well-formed request has been read to its last byte, so
                // the socket can be closed straight after the reply. After a
                // bad length or extra bytes the peer may still be sending:
                // closing then would reset the connection and could destroy
                // the reply before the peer reads it.
                c.drain_after_send =
                    used < size || c.reader.status() != FrameReader::Status::kComplete;
                MoveTo(c, Phase::kWaiting);
                return true;
            }
            if (size < sizeof buffer) break;  // most likely all there is for now
            continue;
        }
        if (n == 0) {
            log_.Line(&c.peer, false, "closed after %zu bytes, before a full request",
                      c.reader.received());
            MoveTo(c, Phase::kFree);
            return false;
        }
        if (errno == EINTR) continue;
        if (WouldBlock(errno)) break;
        log_.Line(&c.peer, false, "receive failed after %zu bytes: %s", c.reader.received(),
                  std::strerror(errno));
        MoveTo(c, Phase::kFree);
        return false;
    }
    if (!c.watched) Watch(c, EPOLLIN);
    return false;
}

void ConnectionSlots::Drain(Connection& c) {
    // The reply is out; read and drop whatever the peer still sends, so
    // closing does not reset the connection under an unread reply.
    std::uint8_t buffer[512];
    for (int i = 0; i < kDrainReadsPerWakeUp; ++i) {
        const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && WouldBlock(errno)) return;
        MoveTo(c, Phase::kFree);  // end of stream or an error such as a reset
        return;
    }
}

void ConnectionSlots::Return(Connection& c, std::uint32_t generation) {
    const bool was_lent = c.lent;
    c.lent = false;  // before SendReply, which may close it
    if (c.generation != generation) {
        // Closed while its batch was in flight: free now.
        if (was_lent) {
            c.next = free_;
            free_ = &c;
        }
    } else if (c.phase == Phase::kWaiting) {
        SendReply(c);
    }
}

void ConnectionSlots::SendReply(Connection& c) {
    log_.Outcome(c.peer, c.reply);
    if (!c.reply.send) {
        MoveTo(c, Phase::kFree);
        return;
    }
    std::memcpy(c.out, c.reply.bytes, c.reply.size);
    c.out_size = c.reply.size;
    c.out_sent = 0;
    Flush(c);
}

void ConnectionSlots::Flush(Connection& c) {
    while (c.out_sent < c.out_size) {
        const ssize_t n = send(c.fd, c.out + c.out_sent, c.out_size - c.out_sent, MSG_NOSIGNAL);
        if (n >= 0) {
            c.out_sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (WouldBlock(errno)) {
            MoveTo(c, Phase::kWriting);
            return;
        }
        // The peer is gone (reset, broken pipe): nothing left to do for it.
        MoveTo(c, Phase::kFree);
        return;
    }
    MoveTo(c, c.drain_after_send ? Phase::kDraining : Phase::kFree);
}

void ConnectionSlots::Watch(Connection& c, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = TagOf(c);
    if (epoll_ctl(epoll_fd_, c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &event) != 0) {
        log_.Line(&c.peer, true, "epoll_ctl: %s", std::strerror(errno));
        MoveTo(c, Phase::kFree);
        return;
    }
    c.watched = true;
}

void ConnectionSlots::ExpireDeadlines(std::int64_t now) {
    while (oldest_ != nullptr && oldest_->deadline <= now) {
        Connection& c = *oldest_;
        log_.Line(&c.peer, false, "deadline passed while %s (%zu bytes read), closed",
                  PhaseName(c.phase), c.reader.received());
        MoveTo(c, Phase::kFree);
    }
}

}  // namespace mcukeeper
