// The keeper's network side: one thread, one epoll loop, non-blocking
// sockets. Each connection gets a fixed slot (no allocation per request), a
// deadline counted from its accept, and at most one request frame.
//
// Group commit: the requests completed in one pass of the loop are handed to
// the backend together, as one batch, and their replies go out only once the
// backend has answered the whole batch (after its commit). A backend may
// answer at once (the SQLite store) or later, from its own descriptor in the
// same epoll set (a database server). A backend that answers later may take
// a second batch while the first is in flight (a database server then works
// on one while the keeper gathers the next); otherwise requests completed
// meanwhile wait for the next batch.
#ifndef MCUKEEPER_SERVER_H
#define MCUKEEPER_SERVER_H

#include <netinet/in.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "log_sink.h"
#include "protocol.h"

namespace mcukeeper {

// Answers batches of requests for the server.
class Backend {
  public:
    struct Item {
        const FrameReader* reader;  // a finished frame
        Reply* reply;               // to fill in
    };

    virtual ~Backend() = default;

    // Takes the first requests of `items` as one batch and returns how many
    // it took. When `answered` comes back true, their replies are final;
    // otherwise the batch is in flight, and its replies are final once Poll
    // has counted it. Called again while batches are in flight (at most
    // kMaxBatchesInFlight); taking none (0) means "not yet": the backend
    // waits for more requests to join the batch, or for a batch in flight to
    // end, and is offered them again at the latest at WakeAt or after Poll.
    // The items stay as they are while their batch is in flight.
    virtual std::size_t Start(Item* items, std::size_t count, bool& answered) = 0;

    // Makes progress on the batches in flight or on the backend's own
    // affairs (a reconnection); `ready` tells whether its descriptor woke the
    // loop. Returns how many batches in flight, oldest first, have been
    // answered since the last call.
    virtual std::size_t Poll(std::int64_t /*now*/, bool /*ready*/) { return 0; }

    // The descriptor to watch (-1: none), for what (EPOLLIN, EPOLLOUT), and
    // a serial number that changes whenever the backend opens a new one.
    virtual int Descriptor(std::uint32_t& events, std::uint64_t& serial) const {
        events = 0;
        serial = 0;
        return -1;
    }
    // When Poll wants to be called without an event (-1: never), on the
    // monotonic clock in ms.
    virtual std::int64_t WakeAt() const { return -1; }
};

// The backend over a Keeper and its (synchronous) store: each batch is one
// store transaction, committed before Start returns.
constexpr std::size_t kMaxBatchesInFlight = 2;

class KeeperBackend : public Backend {
  public:
    explicit KeeperBackend(Keeper& keeper) : keeper_(keeper) {}
    std::size_t Start(Item* items, std::size_t count, bool& answered) override;

  private:
    Keeper& keeper_;
};
// The signals that stop the keeper: SIGINT, SIGTERM and SIGHUP.
void StopSignals(sigset_t& set);

struct ServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    int deadline_ms = 5000;
    std::size_t max_connections = 1024;
    bool quiet = false;
};

class Server {
  public:
    Server(const ServerOptions& options, LogSink& log);
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; returns false and sets `error` on failure.
    bool Listen(std::string& error);
    std::uint16_t port() const { return port_; }

    // Serves requests with `backend` until a stop signal arrives (the caller
    // must have blocked StopSignals in every thread) or a fatal error;
    // returns false on the latter.
    bool Run(Backend& backend, std::string& error);

  private:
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
        bool drain_after_send = false;
        // Its reader and reply are the backend's until its batch in flight
        // is answered: closed meanwhile, the slot is not reused before then,
        // so the batch's late answer cannot land in another client's reply.
        bool lent = false;
        // Live connections in accept order (= deadline order); free slots in
        // a singly linked free list through `next`.
        Connection* prev = nullptr;
        Connection* next = nullptr;
    };

    // Waits up to `timeout_ms` for events and handles them; returns how
    // many there were, or -1 (and `error`) when waiting failed. A stop
    // signal sets `stop`, the backend's descriptor `backend_ready`.
    int WaitAndHandle(int timeout_ms, bool& backend_ready, bool& stop, std::string& error);
    void AcceptNew(std::int64_t now);
    Connection* OldestIdle() const;
    void OnReadable(Connection& c);
    void OnWritable(Connection& c);
    void Respond(Connection& c, bool trailing_bytes);
    void SendReply(Connection& c);
    void StartBatches();
    void FinishBatch(std::size_t slot);
    void WatchBackend();
    void FlushReply(Connection& c);
    void Watch(Connection& c, std::uint32_t events);
    void Close(Connection& c);
    void ExpireDeadlines(std::int64_t now);
    void SetListening(bool on);
    int Timeout(std::int64_t now) const;
    void Log(const Connection* c, bool always, const char* format, ...) const
        __attribute__((format(printf, 4, 5)));
    void LogReply(const Connection& c, const Reply& reply) const;

    Backend* backend_ = nullptr;
    ServerOptions options_;
    LogSink& log_;
    int listen_fd_ = -1;
    int epoll_fd_ = -1;
    int signal_fd_ = -1;
    std::uint16_t port_ = 0;
    bool listening_ = false;
    std::int64_t resume_listening_at_ = 0;  // after running out of descriptors
    std::vector<Connection> slots_;
    Connection* free_ = nullptr;
    Connection* oldest_ = nullptr;
    Connection* newest_ = nullptr;
    std::size_t live_ = 0;
    std::size_t closed_lent_ = 0;  // closed, back on the free list with their batch
    // Requests waiting for a batch, and the batches in flight with the
    // generation of each connection when it joined (a connection closed
    // meanwhile gets no reply).
    std::vector<std::pair<Connection*, std::uint32_t>> waiting_;
    struct Batch {
        std::vector<Backend::Item> items;
        std::vector<std::pair<Connection*, std::uint32_t>> members;
    };
    Batch batches_[kMaxBatchesInFlight];  // a ring, oldest at first_batch_
    std::size_t first_batch_ = 0;
    std::size_t batches_in_flight_ = 0;
    int backend_fd_ = -1;  // as registered with epoll
    std::uint64_t backend_serial_ = 0;
    std::uint32_t backend_events_ = 0;
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_SERVER_H
