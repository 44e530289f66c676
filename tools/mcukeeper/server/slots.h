// The keeper's connections, each in a slot allocated at start: no
// allocation per connection. A connection moves through phases
//   free -> reading -> queued (its request waits for a batch) ->
//   [lent (its request is with a batch in flight) -> queued (answered)] ->
//   [writing] -> [draining] -> retired -> free
// and every move goes through MoveTo, the one place that changes a phase
// and keeps the lists: live connections in deadline order (each keeps the
// deadline in force when it was accepted, so after a reload that shortened
// it a newcomer goes before older connections), free slots, and the slots
// retired during the current pass of the loop. A connection
// closed while lent is "closed-lent": its reader and reply stay with the
// batch, and the slot is retired only once the batch is answered, so a late
// answer can never land in the next client's reply.
//
// A retired slot becomes free only at the end of the pass (FreeRetired),
// so nothing still holding it within the pass (an event queued for it, a
// caller up the stack) can meet it reused. For the same reason there are
// kSpareSlots slots beyond the cap of live connections: a newcomer that
// makes an idle connection give way takes a spare slot, not the one just
// retired.
//
// Every source address holding connections has a count, and so has every
// source network (the address's first `source_prefix` bits, /24 by default),
// so that one source can be held to a share of the slots, and so that, when
// all are taken, the connection that gives way comes from the network, and
// within it the address, holding the most: a flood from a thousand
// addresses in a few networks weighs as a few sources. Networks are weighed
// only in that choice, never to refuse a newcomer.
//
// A source's share follows how full the slots are: while fewer than half
// are in use it may take any free slot; from half on its share shrinks in
// step with the free slots, from half of the slots down to `per_source`
// with every slot taken (see ShareAt).
//
// Progress ranks before weight: one already answered (a refused frame,
// extra bytes) that only drains what the peer still sends goes first, then
// readers that have shown no progress for a while (kQuietMs, kReadingMs),
// then the others; within each group the heaviest network and address, and
// among those the one that has received nothing for longest. Progress is the time of
// the last byte, not the count of bytes, so a peer that sends all but the
// last byte of a request and stops is not kept over one still sending.
//
// Sockets are read and written here; the epoll set is the loop's. A failing
// system call on a connection is seen by the function that made it, which
// closes the connection once.
//
// How a connection ends depends on whether it got its reply. Once the whole
// reply is out, the close is orderly. Every other close (eviction, deadline,
// a frame cut short or of an unknown type, a failed call, a stop) is a
// reset: the library takes an orderly close before any reply byte for
// success, so a client whose request may have been read must see a failure.
// The reset is armed from the accept on (a zero linger, inherited from the
// listening socket) and taken off only once the whole reply is out, so that
// the kernel resets the connection too when the process dies with it open
// (a crash, SIGKILL, the OOM killer): never an orderly close without a
// reply.
#ifndef MCUKEEPER_SERVER_SLOTS_H
#define MCUKEEPER_SERVER_SLOTS_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/request.h"
#include "core/wire.h"
#include "server/request_log.h"
#include "server/stats.h"

namespace mcukeeper {

// epoll tags below this one are the loop's own descriptors.
constexpr std::uint64_t kFirstSlotTag = 5;

// Makes a socket's close a reset (SO_LINGER 0) instead of an orderly close.
// Set on the listening socket, it holds for every connection accepted from
// it (Linux copies the option to the accepted socket).
bool ArmResetOnClose(int fd);
// Closes a socket with a reset: for a client refused before anything was
// read from it.
void CloseWithReset(int fd);

// Connections held per source address (IPv4, network byte order). Each
// source holding connections has an entry that stays where it is while the
// source holds any, so a connection keeps its entry's index and reads its
// source's count without a look-up. The entries are found through a fixed
// open-addressing table sized at start: there are never more sources than
// slots, so nothing grows or allocates. Its hash is seeded once per
// process, so no one can choose addresses that land on one home and make
// every look-up walk a long run.
class SourceCounts {
  public:
    // An entry's index; kNoEntry for none.
    using EntryIndex = std::uint32_t;
    static constexpr EntryIndex kNoEntry = ~EntryIndex{0};

    explicit SourceCounts(std::size_t max_sources);

    std::uint32_t Get(std::uint32_t address) const;
    // Counts one more connection of `address`; returns the index of its
    // entry, which stays valid until its last connection is removed.
    EntryIndex Add(std::uint32_t address);
    void Remove(std::uint32_t address);
    std::uint32_t CountAt(EntryIndex entry) const {
        return entry < entries_.size() ? entries_[entry].count : 0;
    }
    // The longest run of occupied places in the table: how far a look-up
    // may have to probe (for tests and diagnostics).
    std::size_t LongestRun() const;

  private:
    struct Entry {
        std::uint32_t address = 0;
        std::uint32_t count = 0;  // 0: a free entry
    };
    std::size_t Home(std::uint32_t address) const;
    // The place in the table of `address`, or the empty one where it would go.
    std::size_t Find(std::uint32_t address) const;

    std::vector<Entry> entries_;
    std::vector<EntryIndex> free_entries_;
    std::vector<EntryIndex> table_;  // entry index + 1; 0: an empty place
    std::size_t mask_ = 0;
    std::uint64_t seed_ = 0;
};

class ConnectionSlots {
  public:
    enum class Phase {
        kFree,        // on the free list
        kReading,     // reading its request
        kQueued,      // its request complete, not with a batch: waiting for one,
                      // or answered
        kLent,        // its request with a batch in flight
        kWriting,     // its reply partly sent, waiting for room to send
        kDraining,    // its reply sent, dropping what the peer still sends
        kClosedLent,  // closed while lent: held until the batch is answered
        kRetired,     // closed during this pass: free at its end
    };

    // Slots beyond the cap of live connections, taken by newcomers while
    // the slots retired in the same pass wait for its end. When they run
    // out within a pass, accepting waits for the next one.
    static constexpr std::size_t kSpareSlots = 64;

    struct Connection {
        int fd = -1;
        Phase phase = Phase::kFree;
        bool watched = false;          // registered with epoll
        std::uint32_t generation = 0;  // bumped at every close
        std::int64_t deadline = 0;
        // When its last byte arrived (its accept when it has sent nothing):
        // the later, the more recent its progress toward a request.
        std::int64_t last_byte_at = 0;
        std::int64_t accepted_at = 0;
        // Its source's and its network's entries in the counts, read when
        // weighing it for eviction.
        SourceCounts::EntryIndex source_entry = SourceCounts::kNoEntry;
        SourceCounts::EntryIndex network_entry = SourceCounts::kNoEntry;
        sockaddr_in peer{};
        // Whether it may register and unregister, by the allow lists in
        // force when it was accepted: a reload changes them for newcomers.
        bool may_change = true;
        FrameReader reader;
        Reply reply;
        std::uint8_t out[kMaxReplySize] = {};
        std::size_t out_size = 0;
        std::size_t out_sent = 0;
        // After the reply: read and drop what the peer still sends, then
        // close (the request was not read to its exact end).
        bool drain_after_send = false;
        // How many bytes the drain may still drop: what the frame could still
        // carry. A peer that sends more is closed.
        std::size_t drain_left = 0;
        // When its request was read whole (monotonic µs); -1 once the time
        // to its reply is taken.
        std::int64_t request_in_us = -1;
        Connection* prev = nullptr;  // on the list of its phase
        Connection* next = nullptr;
    };

    // `count`: live connections at most. `per_source`: connections one
    // source address may hold at once with every slot taken (more while
    // slots are free: ShareAt). `source_prefix`: the bits of an address that
    // name its network, 0..32, when weighing sources for eviction.
    ConnectionSlots(std::size_t count, std::size_t per_source, int deadline_ms,
                    const RequestLog& log, KeeperStats& stats, int source_prefix = 24);
    ~ConnectionSlots();
    ConnectionSlots(const ConnectionSlots&) = delete;
    ConnectionSlots& operator=(const ConnectionSlots&) = delete;

    void set_epoll(int epoll_fd) { epoll_fd_ = epoll_fd; }
    // New limits from a reload: the per-source cap at once, the deadline for
    // connections admitted from now on (those open keep theirs).
    void SetLimits(std::size_t per_source, int deadline_ms) {
        per_source_ = per_source > 0 ? per_source : 1;
        deadline_ms_ = deadline_ms;
    }

    // A connection still reading its request has shown no progress for a
    // while, and gives way before any other reader, once it has received
    // nothing for kQuietMs or is still reading kReadingMs after its accept.
    // Clients send a request whole at once, or (over a slow link) in parts
    // a few hundred ms apart; one second each is several times that, and
    // makes connections parked to hold slots stale within a second.
    static constexpr std::int64_t kQuietMs = 1000;
    static constexpr std::int64_t kReadingMs = 1000;

    // Whether a new connection can have a slot at `now`: below the cap, or
    // with a connection that gives way (see EvictionVictim), and a free
    // slot to take. False too while nearly every slot holds a request in
    // hand and the only ones that could give way are readers with recent
    // progress: the newcomer then waits in the listen queue for a slot the
    // answers free, instead of cutting off a client that is sending.
    bool HasRoom(std::int64_t now);
    // While HasRoom is false only because of that wait: when to look again
    // (a reader turning stale); -1 otherwise.
    std::int64_t RoomWakeAt(std::int64_t now) const;
    // Connections one source address may hold while `in_use` of `count`
    // slots are taken: any number below half of them; from half on, a share
    // that shrinks linearly from half of the slots to `per_source` with
    // every slot taken (never below `per_source`).
    static std::size_t ShareAt(std::size_t in_use, std::size_t count, std::size_t per_source);
    // Keeps a newcomer from `peer` within its source's share: when the
    // source holds as many connections as it may now, its own connection
    // with the least progress (draining, then the one quiet for longest)
    // gives way. Returns false when none can (every one has its request in
    // hand): the newcomer is then refused.
    bool MakeRoomWithinSource(const sockaddr_in& peer, std::int64_t now);
    // Connections the source address of `peer` holds.
    std::size_t HeldBy(const sockaddr_in& peer) const { return sources_.Get(peer.sin_addr.s_addr); }
    // Gives an accepted socket a slot (HasRoom must be true), closing an
    // idle connection of the source holding the most when at the cap, and
    // reads what has arrived. `may_change`: whether its source may make
    // changes, by the rules in force now. Returns the connection when its
    // request is complete.
    Connection* Admit(int fd, const sockaddr_in& peer, std::int64_t now, bool may_change = true);
    // Handles an epoll event at `now`; returns the connection when its
    // request has just become complete.
    Connection* OnEvent(std::uint64_t tag, std::int64_t now);

    // Whether `c` is still the connection it was at `generation`, its
    // request waiting for a batch.
    static bool Waiting(const Connection& c, std::uint32_t generation) {
        return c.generation == generation && c.phase == Phase::kQueued;
    }
    // Its request goes with a batch in flight; Return once it is answered
    // (then the reply goes out, unless the connection was closed meanwhile).
    void Lend(Connection& c) { MoveTo(c, Phase::kLent); }
    void Return(Connection& c, std::uint32_t generation);
    // Sends the reply a connection waits for (or closes it when there is
    // none), and logs the outcome.
    void SendReply(Connection& c);

    // Closes the connections whose deadline has passed.
    void ExpireDeadlines(std::int64_t now);
    // The nearest deadline (-1: no connection).
    std::int64_t NextDeadline() const { return live_.first ? live_.first->deadline : -1; }
    // Frees the slots retired during this pass; once per pass of the loop,
    // at its end.
    void FreeRetired();

    // Open connections: every one but those closed while lent.
    std::size_t live() const { return live_.size; }
    // At a stop: reads once more what has arrived on the connections still
    // reading their request, hands those now complete to `take`, and resets
    // the others (idle or partial); returns how many were reset.
    std::size_t EndReading(const std::function<void(Connection&)>& take, std::int64_t now);
    // What CloseAll closed.
    struct Unanswered {
        std::size_t reset = 0;    // connections reset without their reply
        std::size_t lent = 0;     // of them, with their request in a batch in flight
        std::size_t writing = 0;  // of them, with their reply partly sent
    };
    // Closes every open connection: with a reset those still without their
    // reply, in an orderly way those that have it.
    Unanswered CloseAll();

    KeeperStats& stats() { return stats_; }

  private:
    // Slots in a phase's order: of the free list, the live connections (in
    // deadline order), or the slots retired this pass.
    struct List {
        Connection* first = nullptr;
        Connection* last = nullptr;
        std::size_t size = 0;
        void Append(Connection& c);
        // Before the first connection with a later deadline.
        void InsertByDeadline(Connection& c);
        void Remove(Connection& c);
    };

    // The one place a connection changes phase; keeps the lists, the
    // counts per source and, when it closes, the socket and generation.
    // A move the phases do not allow is logged and not made.
    void MoveTo(Connection& c, Phase next);
    // Closes a connection: retired, or closed-lent while a batch has it.
    // In an orderly way once its whole reply is out, otherwise with a reset
    // after reading what has arrived.
    void Close(Connection& c);
    List* ListOf(Phase phase);
    // A reply's write has ended (written whole, or given up): the time
    // since its request came in goes to the request-duration histogram.
    void TimeReply(Connection& c);
    // Whether a reader has shown no progress for a while (kQuietMs, kReadingMs).
    static bool Stale(const Connection& c, std::int64_t now);
    // The connection that gives way to a newcomer at `now`: draining before
    // stale readers before readers with recent progress; then of the network
    // and the address holding the most; quiet for longest. Or (address
    // non-zero) the first of that source's by the same order.
    Connection* EvictionVictim(std::int64_t now, std::uint32_t address = 0) const;
    // The victim HasRoom chose, if still open and idle; else chosen anew.
    Connection* PlannedVictim(std::int64_t now);
    // Whether a newcomer waits rather than make `victim` give way (HasRoom).
    bool NewcomerWaits(const Connection& victim, std::int64_t now) const;
    std::uint32_t NetworkOf(std::uint32_t address) const { return address & network_mask_; }
    void Evict(Connection& c);
    // Returns true when the request frame is complete (the connection then
    // queued); false when more is to come or the connection was closed.
    bool Read(Connection& c, std::int64_t now);
    bool QueueRequest(Connection& c);
    void Drain(Connection& c);
    void Flush(Connection& c);
    // After the whole reply went out: close, or drain what the peer sends.
    void FinishReply(Connection& c);
    // Registers the connection with epoll for `events`; false (and the
    // reason logged) when epoll refuses.
    bool Watch(Connection& c, std::uint32_t events);
    std::uint64_t TagOf(const Connection& c) const;

    std::size_t cap_;
    std::size_t per_source_;
    int deadline_ms_;
    const RequestLog& log_;
    KeeperStats& stats_;
    std::uint32_t network_mask_;  // network byte order
    SourceCounts sources_;
    SourceCounts networks_;
    int epoll_fd_ = -1;
    std::vector<Connection> slots_;
    List free_;
    List live_;
    List retired_;
    // Live connections whose request is in hand (queued, lent, writing).
    std::size_t in_hand_ = 0;
    // The connection HasRoom found to give way, for the Admit that follows.
    Connection* planned_victim_ = nullptr;
    std::uint32_t planned_generation_ = 0;
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_SERVER_SLOTS_H
