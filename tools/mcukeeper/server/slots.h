// The keeper's connections, each in a fixed slot allocated at start: no
// allocation per connection. A connection moves through phases
//   free -> reading -> waiting (its request with a batch) -> writing ->
//   [draining] -> free
// and every move goes through MoveTo, which also keeps the lists: live
// connections in accept order (every connection gets the same deadline, so
// this is also deadline order), free slots in a free list, and the slots
// that were closed while their request was with a batch in flight ("lent"):
// those return to the free list only once the batch is answered, so a late
// answer can never land in the next client's reply.
//
// Every source address holding connections has a count, so that one source
// can be held to a share of the slots, and so that, when all are taken, the
// connection that gives way comes from the source holding the most.
//
// Sockets are read and written here; the epoll set is the loop's.
#ifndef MCUKEEPER_SERVER_SLOTS_H
#define MCUKEEPER_SERVER_SLOTS_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/request.h"
#include "core/wire.h"
#include "server/request_log.h"
#include "server/stats.h"

namespace mcukeeper {

// epoll tags below this one are the loop's own descriptors.
constexpr std::uint64_t kFirstSlotTag = 5;

// Connections held per source address (IPv4, network byte order), in a
// fixed open-addressing table sized at start: there are never more sources
// than slots, so it never grows and never allocates.
class SourceCounts {
  public:
    explicit SourceCounts(std::size_t max_sources);

    std::uint32_t Get(std::uint32_t address) const;
    void Add(std::uint32_t address);
    void Remove(std::uint32_t address);

  private:
    struct Entry {
        std::uint32_t address = 0;
        std::uint32_t count = 0;  // 0: an empty entry
    };
    std::size_t Home(std::uint32_t address) const;
    // The entry of `address`, or the empty one where it would go.
    std::size_t Find(std::uint32_t address) const;

    std::vector<Entry> table_;
    std::size_t mask_ = 0;
};

class ConnectionSlots {
  public:
    enum class Phase { kFree, kReading, kWaiting, kWriting, kDraining };

    struct Connection {
        int fd = -1;
        Phase phase = Phase::kFree;
        bool watched = false;          // registered with epoll
        std::uint32_t generation = 0;  // bumped at every close
        std::int64_t deadline = 0;
        sockaddr_in peer{};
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
        // Its reader and reply are with a batch in flight.
        bool lent = false;
        // When its request was read whole (monotonic µs); -1 once the time
        // to its reply is taken.
        std::int64_t request_in_us = -1;
        Connection* prev = nullptr;  // accept order, or the free list (next)
        Connection* next = nullptr;
    };

    // `per_source`: connections one source address may hold at once.
    ConnectionSlots(std::size_t count, std::size_t per_source, int deadline_ms,
                    const RequestLog& log, KeeperStats& stats);
    ~ConnectionSlots();
    ConnectionSlots(const ConnectionSlots&) = delete;
    ConnectionSlots& operator=(const ConnectionSlots&) = delete;

    void set_epoll(int epoll_fd) { epoll_fd_ = epoll_fd; }

    // Whether a new connection can have a slot: a free one, or an idle one
    // that gives way.
    bool HasRoom() const { return free_ != nullptr || OldestIdle() != nullptr; }
    // Keeps a newcomer from `peer` within its source's share: when the
    // source holds as many connections as it may, its own oldest connection
    // still waiting for its request gives way. Returns false when none can
    // (every one has its request in hand): the newcomer is then refused.
    bool MakeRoomWithinSource(const sockaddr_in& peer);
    // Gives an accepted socket a slot (HasRoom must be true), closing an
    // idle connection of the source holding the most when none is free, and
    // reads what has arrived. Returns the connection when its request is
    // complete.
    Connection* Admit(int fd, const sockaddr_in& peer, std::int64_t now);
    // Handles an epoll event; returns the connection when its request has
    // just become complete.
    Connection* OnEvent(std::uint64_t tag);

    // Whether `c` is still the connection it was at `generation`, waiting
    // for its reply.
    static bool Waiting(const Connection& c, std::uint32_t generation) {
        return c.generation == generation && c.phase == Phase::kWaiting;
    }
    // Its request goes with a batch in flight; Return once it is answered
    // (then the reply goes out, unless the connection was closed meanwhile).
    void Lend(Connection& c) { c.lent = true; }
    void Return(Connection& c, std::uint32_t generation);
    // Sends the reply a connection waits for (or closes it when there is
    // none), and logs the outcome.
    void SendReply(Connection& c);

    // Closes the connections whose deadline has passed.
    void ExpireDeadlines(std::int64_t now);
    // The nearest deadline (-1: no connection).
    std::int64_t NextDeadline() const { return oldest_ ? oldest_->deadline : -1; }

    KeeperStats& stats() { return stats_; }

  private:
    // The one place a connection changes phase; keeps the lists, the epoll
    // watch and the count of lent slots.
    void MoveTo(Connection& c, Phase next);
    // A reply's write has ended (written whole, or given up): the time
    // since its request came in goes to the request-duration histogram.
    void TimeReply(Connection& c);
    Connection* OldestIdle() const;
    // The idle connection that gives way to a newcomer: of the source
    // holding the most, or (address non-zero) of that source.
    Connection* EvictionVictim(std::uint32_t address = 0) const;
    void Evict(Connection& c);
    // Returns true when the request frame is complete.
    bool Read(Connection& c);
    void Drain(Connection& c);
    void Flush(Connection& c);
    void Watch(Connection& c, std::uint32_t events);
    std::uint64_t TagOf(const Connection& c) const;

    std::size_t per_source_;
    int deadline_ms_;
    const RequestLog& log_;
    KeeperStats& stats_;
    SourceCounts sources_;
    int epoll_fd_ = -1;
    std::vector<Connection> slots_;
    Connection* free_ = nullptr;
    Connection* oldest_ = nullptr;
    Connection* newest_ = nullptr;
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_SERVER_SLOTS_H
