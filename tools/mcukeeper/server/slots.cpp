#include "server/slots.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "base/clock.h"

namespace mcukeeper {

namespace {

constexpr int kDrainReadsPerWakeUp = 16;
// What is read, at most, from a connection about to be reset.
constexpr int kReadsBeforeReset = 16;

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
        case ConnectionSlots::Phase::kQueued:
        case ConnectionSlots::Phase::kLent:
            return "waiting";
        case ConnectionSlots::Phase::kWriting:
            return "writing";
        case ConnectionSlots::Phase::kDraining:
            return "draining";
        case ConnectionSlots::Phase::kClosedLent:
            return "closed-lent";
        case ConnectionSlots::Phase::kRetired:
            return "retired";
    }
    return "?";
}

using Phase = ConnectionSlots::Phase;

// Whether the whole reply has gone out: the connection may then close in an
// orderly way.
bool Answered(const ConnectionSlots::Connection& c) {
    return c.out_size > 0 && c.out_sent == c.out_size;
}

// Reads and drops what has arrived, without waiting, before a close that
// resets (the zero linger every accepted socket carries).
void DropUnread(int fd) {
    std::uint8_t buffer[512];
    for (int i = 0; i < kReadsBeforeReset; ++i) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
}

// Takes the zero linger off a socket whose whole reply is out, so that its
// close is orderly. False when the socket refuses (it then closes with a
// reset, which the peer takes for a failure: safe, only less polite).
bool DisarmReset(int fd) {
    const linger orderly{0, 0};
    return setsockopt(fd, SOL_SOCKET, SO_LINGER, &orderly, sizeof orderly) == 0;
}

// Phases in which a connection holds its whole request (or its reply).
bool InHand(Phase phase) {
    return phase == Phase::kQueued || phase == Phase::kLent || phase == Phase::kWriting;
}

// Phases with an open socket, on the list of live connections.
bool IsLive(Phase phase) {
    return phase != Phase::kFree && phase != Phase::kClosedLent && phase != Phase::kRetired;
}

// The moves a connection may make. Anything else is a fault in the caller
// (a slot closed twice, a reply sent on a closed connection) and is refused.
bool MayMove(Phase from, Phase to) {
    switch (from) {
        case Phase::kFree:
            return to == Phase::kReading;
        case Phase::kReading:
            return to == Phase::kQueued || to == Phase::kRetired;
        case Phase::kQueued:
            return to == Phase::kLent || to == Phase::kWriting || to == Phase::kDraining ||
                   to == Phase::kRetired;
        case Phase::kLent:  // answered (queued again, its reply ready) or closed
            return to == Phase::kQueued || to == Phase::kClosedLent;
        case Phase::kWriting:
            return to == Phase::kDraining || to == Phase::kRetired;
        case Phase::kDraining:
        case Phase::kClosedLent:
            return to == Phase::kRetired;
        case Phase::kRetired:
            return to == Phase::kFree;
    }
    return false;
}

// The network mask of a prefix length, in network byte order.
std::uint32_t NetworkMask(int prefix) {
    prefix = std::clamp(prefix, 0, 32);
    return htonl(prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix));
}

// A 64-bit mix in which every input bit changes about half the output bits
// (the finalizer of MurmurHash3).
std::uint64_t MixBits(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDULL;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ULL;
    x ^= x >> 33;
    return x;
}

// Drawn once per process from the kernel's random source: the tables of
// sources and networks hash with it, so their layout cannot be foreseen
// from outside.
std::uint64_t ProcessHashSeed() {
    static const std::uint64_t seed = [] {
        std::uint64_t value = 0;
        if (getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value) {
            // Too early in boot for the pool: the clock and our address.
            value = static_cast<std::uint64_t>(NowUs()) ^
                    reinterpret_cast<std::uintptr_t>(&value) * 0x9E3779B97F4A7C15ULL;
        }
        return value;
    }();
    return seed;
}

}  // namespace

bool ArmResetOnClose(int fd) {
    const linger abortive{1, 0};
    return setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) == 0;
}

void CloseWithReset(int fd) {
    ArmResetOnClose(fd);
    close(fd);
}

SourceCounts::SourceCounts(std::size_t max_sources) : seed_(ProcessHashSeed()) {
    // At most half full, so that probes stay short and always end.
    std::size_t size = 8;
    while (size < 2 * max_sources) size *= 2;
    table_.assign(size, 0);
    mask_ = size - 1;
    entries_.resize(max_sources);
    free_entries_.reserve(max_sources);
    for (std::size_t i = max_sources; i-- > 0;) {
        free_entries_.push_back(static_cast<EntryIndex>(i));
    }
}

std::size_t SourceCounts::Home(std::uint32_t address) const {
    return static_cast<std::size_t>(MixBits(seed_ ^ address)) & mask_;
}

std::size_t SourceCounts::Find(std::uint32_t address) const {
    std::size_t i = Home(address);
    while (table_[i] != 0 && entries_[table_[i] - 1].address != address) i = (i + 1) & mask_;
    return i;
}

std::uint32_t SourceCounts::Get(std::uint32_t address) const {
    const EntryIndex place = table_[Find(address)];
    return place == 0 ? 0 : entries_[place - 1].count;
}

SourceCounts::EntryIndex SourceCounts::Add(std::uint32_t address) {
    const std::size_t i = Find(address);
    if (table_[i] == 0) {
        // More sources than it was sized for cannot happen (one connection
        // per slot); such a source would simply go uncounted.
        if (free_entries_.empty()) return kNoEntry;
        const EntryIndex entry = free_entries_.back();
        free_entries_.pop_back();
        entries_[entry] = Entry{address, 0};
        table_[i] = entry + 1;
    }
    const EntryIndex entry = table_[i] - 1;
    ++entries_[entry].count;
    return entry;
}

void SourceCounts::Remove(std::uint32_t address) {
    std::size_t hole = Find(address);
    if (table_[hole] == 0) return;
    const EntryIndex entry = table_[hole] - 1;
    if (--entries_[entry].count > 0) return;
    free_entries_.push_back(entry);
    // The source has no connection left: empty its place and move back any
    // later place of the same probe run that could no longer be found past
    // the hole (deletion without tombstones). Entries themselves never move.
    for (std::size_t j = (hole + 1) & mask_; table_[j] != 0; j = (j + 1) & mask_) {
        const std::size_t home = Home(entries_[table_[j] - 1].address);
        const bool reachable = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (reachable) continue;
        table_[hole] = table_[j];
        table_[j] = 0;
        hole = j;
    }
    table_[hole] = 0;
}

std::size_t SourceCounts::LongestRun() const {
    std::size_t longest = 0, run = 0;
    // Twice round, so that a run wrapping past the end is counted whole.
    for (std::size_t i = 0; i < 2 * table_.size(); ++i) {
        run = table_[i & mask_] != 0 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return std::min(longest, table_.size());
}

ConnectionSlots::ConnectionSlots(std::size_t count, std::size_t per_source, int deadline_ms,
                                 const RequestLog& log, KeeperStats& stats, int source_prefix)
    : cap_(std::max<std::size_t>(count, 1)),
      per_source_(std::max<std::size_t>(per_source, 1)),
      deadline_ms_(deadline_ms),
      log_(log),
      stats_(stats),
      network_mask_(NetworkMask(source_prefix)),
      sources_(cap_),
      networks_(cap_),
      slots_(cap_ + kSpareSlots) {
    for (Connection& c : slots_) free_.Append(c);
}

ConnectionSlots::~ConnectionSlots() {
    for (auto& c : slots_) {
        if (c.fd >= 0) close(c.fd);
    }
}

void ConnectionSlots::List::Append(Connection& c) {
    c.prev = last;
    c.next = nullptr;
    (last ? last->next : first) = &c;
    last = &c;
    ++size;
}

void ConnectionSlots::List::InsertByDeadline(Connection& c) {
    // Usually the newest deadline is the latest: found at the tail at once.
    // After a reload that shortened the deadline, a newcomer goes before the
    // older connections that still have the longer one.
    Connection* after = last;
    while (after != nullptr && after->deadline > c.deadline) after = after->prev;
    c.prev = after;
    c.next = after != nullptr ? after->next : first;
    (c.next ? c.next->prev : last) = &c;
    (after ? after->next : first) = &c;
    ++size;
}

void ConnectionSlots::List::Remove(Connection& c) {
    (c.prev ? c.prev->next : first) = c.next;
    (c.next ? c.next->prev : last) = c.prev;
    c.prev = nullptr;
    c.next = nullptr;
    --size;
}

// Tags carry the slot index and its generation, so an event still queued
// for a slot that was closed and reused is seen to be stale.
std::uint64_t ConnectionSlots::TagOf(const Connection& c) const {
    const auto index = static_cast<std::uint64_t>(&c - slots_.data());
    return (std::uint64_t{c.generation} << 32) | (index + kFirstSlotTag);
}

ConnectionSlots::List* ConnectionSlots::ListOf(Phase phase) {
    if (phase == Phase::kFree) return &free_;
    if (phase == Phase::kRetired) return &retired_;
    if (phase == Phase::kClosedLent) return nullptr;  // the batch holds it
    return &live_;
}

void ConnectionSlots::MoveTo(Connection& c, Phase next) {
    const Phase from = c.phase;
    if (!MayMove(from, next)) {
        log_.Line(&c.peer, true, "slot %td: no move from %s to %s", &c - slots_.data(),
                  PhaseName(from), PhaseName(next));
        return;
    }
    List* from_list = ListOf(from);
    List* next_list = ListOf(next);
    if (from_list != next_list) {
        if (from_list != nullptr) from_list->Remove(c);
        if (next_list == &live_) {
            live_.InsertByDeadline(c);
        } else if (next_list != nullptr) {
            next_list->Append(c);
        }
    }
    // A reply's write has ended (written whole, or given up as the
    // connection closes): its time goes to the request-duration histogram.
    if (next == Phase::kDraining || (IsLive(from) && !IsLive(next))) TimeReply(c);
    in_hand_ -= InHand(from) ? 1 : 0;
    in_hand_ += InHand(next) ? 1 : 0;
    if (from == Phase::kFree) {
        c.source_entry = sources_.Add(c.peer.sin_addr.s_addr);
        c.network_entry = networks_.Add(NetworkOf(c.peer.sin_addr.s_addr));
        stats_.connections_open.Add(1);
        c.request_in_us = -1;
    }
    if (IsLive(from) && !IsLive(next)) {
        stats_.connections_open.Add(-1);
        close(c.fd);  // also drops it from the epoll set
        sources_.Remove(c.peer.sin_addr.s_addr);
        networks_.Remove(NetworkOf(c.peer.sin_addr.s_addr));
        c.source_entry = c.network_entry = SourceCounts::kNoEntry;
        c.fd = -1;
        c.watched = false;
        ++c.generation;
    }
    c.phase = next;
}

void ConnectionSlots::Close(Connection& c) {
    if (c.fd >= 0 && !Answered(c)) DropUnread(c.fd);
    MoveTo(c, c.phase == Phase::kLent ? Phase::kClosedLent : Phase::kRetired);
}

void ConnectionSlots::FreeRetired() {
    while (retired_.first != nullptr) MoveTo(*retired_.first, Phase::kFree);
}

void ConnectionSlots::TimeReply(Connection& c) {
    // A reply was handed over (out_size) for the request read at
    // request_in_us: timed once, whether it went out whole or was given up,
    // so that every request counted as its reply went out is timed too.
    if (c.request_in_us < 0 || c.out_size == 0) return;
    stats_.ObserveRequest(c.reply, static_cast<double>(NowUs() - c.request_in_us) / 1e6);
    c.request_in_us = -1;
}

bool ConnectionSlots::Stale(const Connection& c, std::int64_t now) {
    return c.phase == Phase::kReading &&
           (now - c.last_byte_at >= kQuietMs || now - c.accepted_at >= kReadingMs);
}

ConnectionSlots::Connection* ConnectionSlots::EvictionVictim(std::int64_t now,
                                                             std::uint32_t address) const {
    // A connection that has its reply and only drains what the peer still
    // sends goes first: it has been answered (or refused), so parking
    // connections there protects nothing. Then readers that have shown no
    // progress for a while, before any that has: a network with many busy
    // hosts is never chosen over an idle stranger. Within each group the
    // network holding the most connections gives one up, and within it the
    // address holding the most, so a flood takes its own slots and not
    // those of other clients, from however many addresses of a few networks
    // it comes. Among equals, the one whose last byte is oldest goes; among
    // those, the first in deadline order. The counts are read through each
    // connection's entries: no look-up, whatever the addresses.
    using Key = std::tuple<bool, bool, std::uint32_t, std::uint32_t, std::int64_t>;
    auto key_of = [this, now](const Connection& c) {
        return Key{c.phase == Phase::kDraining, Stale(c, now), networks_.CountAt(c.network_entry),
                   sources_.CountAt(c.source_entry), -c.last_byte_at};
    };
    Connection* victim = nullptr;
    Key most{};
    for (Connection* c = live_.first; c != nullptr; c = c->next) {
        if (c->phase != Phase::kReading && c->phase != Phase::kDraining) continue;
        if (address != 0 && c->peer.sin_addr.s_addr != address) continue;
        const Key key = key_of(*c);
        if (victim == nullptr || key > most) {
            victim = c;
            most = key;
        }
    }
    return victim;
}

bool ConnectionSlots::NewcomerWaits(const Connection& victim, std::int64_t now) const {
    // Slots whose request is in hand free up as the batches answer, within
    // milliseconds. While they hold seven slots in eight or more, the few
    // readers left are clients sending now (under plain load, the slow
    // ones): a newcomer waits for an answered slot rather than cut one off.
    // A flood of readers holds far more than one slot in eight, and gives
    // way as before.
    if (victim.phase != Phase::kReading || Stale(victim, now)) return false;
    return in_hand_ * 8 >= cap_ * 7;
}

bool ConnectionSlots::HasRoom(std::int64_t now) {
    planned_victim_ = nullptr;
    if (free_.first == nullptr) return false;
    if (live_.size < cap_) return true;
    Connection* victim = EvictionVictim(now);
    if (victim == nullptr || NewcomerWaits(*victim, now)) return false;
    // Admit takes it, unless something closed it meanwhile.
    planned_victim_ = victim;
    planned_generation_ = victim->generation;
    return true;
}

ConnectionSlots::Connection* ConnectionSlots::PlannedVictim(std::int64_t now) {
    Connection* planned = planned_victim_;
    planned_victim_ = nullptr;
    if (planned != nullptr && planned->generation == planned_generation_ &&
        (planned->phase == Phase::kReading || planned->phase == Phase::kDraining)) {
        return planned;
    }
    return EvictionVictim(now);
}

std::int64_t ConnectionSlots::RoomWakeAt(std::int64_t now) const {
    if (free_.first == nullptr || live_.size < cap_) return -1;
    const Connection* victim = EvictionVictim(now);
    if (victim == nullptr || !NewcomerWaits(*victim, now)) return -1;
    // The soonest any reader turns stale.
    std::int64_t wake = -1;
    for (const Connection* c = live_.first; c != nullptr; c = c->next) {
        if (c->phase != Phase::kReading) continue;
        const std::int64_t at = std::min(c->last_byte_at + kQuietMs, c->accepted_at + kReadingMs);
        if (wake < 0 || at < wake) wake = at;
    }
    return wake;
}

void ConnectionSlots::Evict(Connection& c) {
    log_.Event(c.peer, "closed while %s (%zu bytes read) to make room for a new connection",
               PhaseName(c.phase), c.reader.received());
    stats_.evicted.Add();
    Close(c);
}

std::size_t ConnectionSlots::ShareAt(std::size_t in_use, std::size_t count,
                                     std::size_t per_source) {
    // Below half of the slots in use: as many as are free. From half on:
    // half of the slots, shrinking linearly to per_source with every slot
    // taken, so a burst from one address (every local client of a keeper
    // on 127.0.0.1 shares one) is served while slots are plentiful, and a
    // source holding more than its share when they fill is the heaviest,
    // the one eviction takes from.
    const std::size_t half = count / 2;
    if (in_use < half) return count;
    if (per_source >= half) return per_source;
    const std::size_t free = count - std::min(in_use, count);
    return per_source + (half - per_source) * free / (count - half);
}

bool ConnectionSlots::MakeRoomWithinSource(const sockaddr_in& peer, std::int64_t now) {
    // Within its share a source is treated as all clients are at the cap of
    // slots: its connections that only wait give way to its newcomers, so
    // clients sharing an address (every local client of a keeper on
    // 127.0.0.1) are answered while one of them holds connections open.
    const std::uint32_t address = peer.sin_addr.s_addr;
    if (sources_.Get(address) < ShareAt(live_.size, cap_, per_source_)) return true;
    Connection* own = EvictionVictim(now, address);
    if (own == nullptr) return false;
    Evict(*own);
    return true;
}

ConnectionSlots::Connection* ConnectionSlots::Admit(int fd, const sockaddr_in& peer,
                                                    std::int64_t now, bool may_change) {
    if (live_.size >= cap_) {
        // All slots taken and a client waiting: an idle connection gives
        // way, so clients that connect and wait cannot keep those that send
        // a request from being answered. Its slot stays retired until the
        // pass ends; the newcomer takes a spare one.
        if (Connection* victim = PlannedVictim(now)) Evict(*victim);
    }
    if (free_.first == nullptr || live_.size >= cap_) {
        // HasRoom said otherwise: not expected, but never a slot in use.
        log_.Line(&peer, true, "no free slot, closed at accept");
        CloseWithReset(fd);
        return nullptr;
    }
    stats_.connections_accepted.Add();
    Connection& c = *free_.first;
    c.fd = fd;
    c.watched = false;
    c.deadline = now + deadline_ms_;
    c.last_byte_at = now;
    c.accepted_at = now;
    c.peer = peer;
    c.may_change = may_change;
    c.reader.Reset();
    c.out_size = c.out_sent = 0;
    c.drain_after_send = false;
    c.drain_left = 0;
    MoveTo(c, Phase::kReading);
    // The request has often arrived already: try it before asking epoll.
    return Read(c, now) ? &c : nullptr;
}

ConnectionSlots::Connection* ConnectionSlots::OnEvent(std::uint64_t tag, std::int64_t now) {
    const auto index = static_cast<std::size_t>((tag & 0xFFFFFFFFu) - kFirstSlotTag);
    if (index >= slots_.size()) return nullptr;
    Connection& c = slots_[index];
    if (c.generation != (tag >> 32)) return nullptr;
    switch (c.phase) {
        case Phase::kReading:
            return Read(c, now) ? &c : nullptr;
        case Phase::kWriting:
            Flush(c);
            return nullptr;
        case Phase::kDraining:
            Drain(c);
            return nullptr;
        default:
            return nullptr;
    }
}

bool ConnectionSlots::Read(Connection& c, std::int64_t now) {
    std::uint8_t buffer[512];
    for (;;) {
        const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            c.last_byte_at = now;
            const auto size = static_cast<std::size_t>(n);
            const std::size_t used = c.reader.Feed(buffer, size);
            if (c.reader.status() != FrameReader::Status::kNeedMore) {
                // A well-formed request has been read to its last byte, so
                // the socket can be closed straight after the reply. After a
                // bad length or extra bytes the peer may still be sending:
                // closing then would reset the connection and could destroy
                // the reply before the peer reads it. A frame with nothing
                // more to come (a bad length of 0, say) has nothing to drain.
                c.drain_left = DrainBudget(c.reader, size - used);
                c.drain_after_send =
                    (used < size || c.reader.status() != FrameReader::Status::kComplete) &&
                    c.drain_left > 0;
                c.request_in_us = NowUs();
                return QueueRequest(c);
            }
            if (size < sizeof buffer) break;  // most likely all there is for now
            continue;
        }
        if (n == 0) {
            log_.Event(c.peer, "closed after %zu bytes, before a full request",
                       c.reader.received());
            Close(c);
            return false;
        }
        if (errno == EINTR) continue;
        if (WouldBlock(errno)) break;
        log_.Event(c.peer, "receive failed after %zu bytes: %s", c.reader.received(),
                   std::strerror(errno));
        Close(c);
        return false;
    }
    if (!c.watched && !Watch(c, EPOLLIN)) Close(c);
    return false;
}

bool ConnectionSlots::QueueRequest(Connection& c) {
    // Nothing more is read until the reply is out.
    if (c.watched && !Watch(c, 0)) {
        Close(c);
        return false;
    }
    MoveTo(c, Phase::kQueued);
    return true;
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
        Close(c);  // end of stream or an error such as a reset
        return;
    }
    if (c.drain_left == 0) Close(c);
}

void ConnectionSlots::Return(Connection& c, std::uint32_t generation) {
    if (c.phase == Phase::kClosedLent) {
        // Closed while its batch was in flight: the batch is done with it.
        MoveTo(c, Phase::kRetired);
    } else if (c.generation == generation && c.phase == Phase::kLent) {
        MoveTo(c, Phase::kQueued);  // the batch is done with it: its reply is ready
        SendReply(c);
    } else if (c.generation == generation && c.phase == Phase::kQueued) {
        SendReply(c);  // answered by the batch it joined, never lent
    }
}

void ConnectionSlots::SendReply(Connection& c) {
    log_.Outcome(c.peer, c.reply);
    if (!c.reply.send) {
        Close(c);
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
            // Wait for room; a connection already writing is watched so.
            if (c.phase == Phase::kWriting) return;
            if (Watch(c, EPOLLOUT)) {
                MoveTo(c, Phase::kWriting);
            } else {
                Close(c);
            }
            return;
        }
        // The peer is gone (reset, broken pipe) or the send failed: nothing
        // left to do for it.
        log_.Event(c.peer, "send failed after %zu of %zu bytes: %s", c.out_sent, c.out_size,
                   std::strerror(errno));
        Close(c);
        return;
    }
    FinishReply(c);
}

void ConnectionSlots::FinishReply(Connection& c) {
    // The whole reply is out: from here on a close, even the kernel's when
    // the process dies, may be orderly.
    DisarmReset(c.fd);
    if (!c.drain_after_send) {
        Close(c);
        return;
    }
    // Our side is done; read what the peer still sends until it closes.
    if (shutdown(c.fd, SHUT_WR) != 0 || !Watch(c, EPOLLIN)) {
        Close(c);
        return;
    }
    MoveTo(c, Phase::kDraining);
}

bool ConnectionSlots::Watch(Connection& c, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = TagOf(c);
    if (epoll_ctl(epoll_fd_, c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &event) != 0) {
        log_.Line(&c.peer, true, "epoll_ctl: %s", std::strerror(errno));
        return false;
    }
    c.watched = true;
    return true;
}

void ConnectionSlots::ExpireDeadlines(std::int64_t now) {
    // Only live connections are on the list, in deadline order: each one
    // closed here is counted once.
    while (live_.first != nullptr && live_.first->deadline <= now) {
        Connection& c = *live_.first;
        log_.Event(c.peer, "deadline passed while %s (%zu bytes read), closed", PhaseName(c.phase),
                   c.reader.received());
        stats_.closed_at_deadline.Add();
        Close(c);
    }
}

std::size_t ConnectionSlots::EndReading(const std::function<void(Connection&)>& take,
                                        std::int64_t now) {
    std::size_t reset = 0;
    for (Connection* c = live_.first; c != nullptr;) {
        Connection* next = c->next;  // c may leave the list
        if (c->phase == Phase::kReading) {
            if (Read(*c, now)) {
                take(*c);
            } else if (c->phase == Phase::kReading) {
                log_.Event(c->peer, "stopping: reset while reading (%zu bytes read)",
                           c->reader.received());
                Close(*c);
                ++reset;
            }
        }
        c = next;
    }
    return reset;
}

ConnectionSlots::Unanswered ConnectionSlots::CloseAll() {
    Unanswered left;
    while (live_.first != nullptr) {
        Connection& c = *live_.first;
        if (!Answered(c)) {
            ++left.reset;
            if (c.phase == Phase::kLent) ++left.lent;
            if (c.phase == Phase::kWriting) ++left.writing;
        }
        Close(c);
    }
    return left;
}

}  // namespace mcukeeper
