#include "server/slots.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/clock.h"

namespace mcukeeper {

namespace {

constexpr int kDrainReadsPerWakeUp = 16;

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// What a peer may still send, and the keeper drop, after a request it did not
// read to the exact end: the rest of the payload a refused length announced,
// or, after bytes past a complete frame, one more frame of the largest length.
// `extra` bytes of it have been read already.
std::size_t DrainBudget(const FrameReader& reader, std::size_t extra) {
    const std::size_t budget =
        reader.status() == FrameReader::Status::kBadLength ? reader.length() : kHeaderSize + 0xFFFF;
    return budget - std::min(budget, extra);
}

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

SourceCounts::SourceCounts(std::size_t max_sources) {
    // At most half full, so that probes stay short and always end.
    std::size_t size = 8;
    while (size < 2 * max_sources) size *= 2;
    table_.resize(size);
    mask_ = size - 1;
}

std::size_t SourceCounts::Home(std::uint32_t address) const {
    return static_cast<std::size_t>((std::uint64_t{address} * 0x9E3779B97F4A7C15ULL) >> 40) & mask_;
}

std::size_t SourceCounts::Find(std::uint32_t address) const {
    std::size_t i = Home(address);
    while (table_[i].count != 0 && table_[i].address != address) i = (i + 1) & mask_;
    return i;
}

std::uint32_t SourceCounts::Get(std::uint32_t address) const { return table_[Find(address)].count; }

void SourceCounts::Add(std::uint32_t address) {
    Entry& e = table_[Find(address)];
    e.address = address;
    ++e.count;
}

void SourceCounts::Remove(std::uint32_t address) {
    std::size_t hole = Find(address);
    if (table_[hole].count == 0 || --table_[hole].count > 0) return;
    // The source has no connection left: empty its entry and move back any
    // later entry of the same probe run that could no longer be found past
    // the hole (deletion without tombstones).
    for (std::size_t j = (hole + 1) & mask_; table_[j].count != 0; j = (j + 1) & mask_) {
        const std::size_t home = Home(table_[j].address);
        const bool reachable = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (reachable) continue;
        table_[hole] = table_[j];
        table_[j].count = 0;
        hole = j;
    }
    table_[hole].count = 0;
}

ConnectionSlots::ConnectionSlots(std::size_t count, std::size_t per_source, int deadline_ms,
                                 const RequestLog& log, KeeperStats& stats)
    : per_source_(std::max<std::size_t>(per_source, 1)),
      deadline_ms_(deadline_ms),
      log_(log),
      stats_(stats),
      sources_(std::max<std::size_t>(count, 1)),
      slots_(std::max<std::size_t>(count, 1)) {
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
    if (next == Phase::kDraining || next == Phase::kFree) TimeReply(c);
    c.phase = next;
    switch (next) {
        case Phase::kReading:  // accepted into a slot taken off the free list
            stats_.connections_open.Add(1);
            sources_.Add(c.peer.sin_addr.s_addr);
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
    stats_.connections_open.Add(-1);
    sources_.Remove(c.peer.sin_addr.s_addr);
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

void ConnectionSlots::TimeReply(Connection& c) {
    // A reply was handed over (out_size) for the request read at
    // request_in_us: timed once, whether it went out whole or was given up,
    // so that every request counted as its reply went out is timed too.
    if (c.request_in_us < 0 || c.out_size == 0) return;
    stats_.ObserveRequest(c.reply, static_cast<double>(NowUs() - c.request_in_us) / 1e6);
    c.request_in_us = -1;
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

ConnectionSlots::Connection* ConnectionSlots::EvictionVictim(std::uint32_t address) const {
    // The source holding the most connections gives one up, so a flood from
    // one address takes its own slots and not those of other clients. Among
    // sources holding as many, a connection still waiting for its request
    // goes before one that has its reply and waits for the peer to close,
    // and the one nearest its deadline first.
    Connection* victim = nullptr;
    std::uint32_t most = 0;
    for (const Phase phase : {Phase::kReading, Phase::kDraining}) {
        for (Connection* c = oldest_; c != nullptr; c = c->next) {
            if (c->phase != phase) continue;
            if (address != 0 && c->peer.sin_addr.s_addr != address) continue;
            const std::uint32_t held = sources_.Get(c->peer.sin_addr.s_addr);
            if (held > most) {
                victim = c;
                most = held;
            }
        }
    }
    return victim;
}

void ConnectionSlots::Evict(Connection& c) {
    log_.Event(c.peer, "closed while %s (%zu bytes read) to make room for a new connection",
               PhaseName(c.phase), c.reader.received());
    stats_.evicted.Add();
    MoveTo(c, Phase::kFree);
}

bool ConnectionSlots::MakeRoomWithinSource(const sockaddr_in& peer) {
    // Within its share a source is treated as all clients are at the cap of
    // slots: its connections that only wait give way to its newcomers, so
    // clients sharing an address (every local client of a keeper on
    // 127.0.0.1) are answered while one of them holds connections open.
    const std::uint32_t address = peer.sin_addr.s_addr;
    if (sources_.Get(address) < per_source_) return true;
    Connection* own = EvictionVictim(address);
    if (own == nullptr) return false;
    Evict(*own);
    return true;
}

ConnectionSlots::Connection* ConnectionSlots::Admit(int fd, const sockaddr_in& peer,
                                                    std::int64_t now) {
    if (free_ == nullptr) {
        // All slots taken and a client waiting: an idle connection gives
        // way, so clients that connect and wait cannot keep those that send
        // a request from being answered.
        Evict(*EvictionVictim());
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
    c.drain_left = 0;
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
                c.drain_left = DrainBudget(c.reader, size - used);
                c.request_in_us = NowUs();
                MoveTo(c, Phase::kWaiting);
                return true;
            }
            if (size < sizeof buffer) break;  // most likely all there is for now
            continue;
        }
        if (n == 0) {
            log_.Event(c.peer, "closed after %zu bytes, before a full request",
                       c.reader.received());
            MoveTo(c, Phase::kFree);
            return false;
        }
        if (errno == EINTR) continue;
        if (WouldBlock(errno)) break;
        log_.Event(c.peer, "receive failed after %zu bytes: %s", c.reader.received(),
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
    // Never more than the frame could still carry: a peer streaming bytes
    // past that is closed instead of being read until its deadline.
    std::uint8_t buffer[512];
    for (int i = 0; i < kDrainReadsPerWakeUp; ++i) {
        if (c.drain_left == 0) break;
        const ssize_t n = recv(c.fd, buffer, std::min(sizeof buffer, c.drain_left), 0);
        if (n > 0) {
            c.drain_left -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && WouldBlock(errno)) return;
        MoveTo(c, Phase::kFree);  // end of stream or an error such as a reset
        return;
    }
    if (c.drain_left == 0) MoveTo(c, Phase::kFree);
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
        log_.Event(c.peer, "deadline passed while %s (%zu bytes read), closed", PhaseName(c.phase),
                   c.reader.received());
        stats_.closed_at_deadline.Add();
        MoveTo(c, Phase::kFree);
    }
}

}  // namespace mcukeeper
