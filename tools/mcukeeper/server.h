// The keeper's network side: one thread, one epoll loop, non-blocking
// sockets. Each connection gets a fixed slot (no allocation per request), a
// deadline counted from its accept, and at most one request frame.
#ifndef MCUKEEPER_SERVER_H
#define MCUKEEPER_SERVER_H

#include <netinet/in.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "log_sink.h"
#include "protocol.h"

namespace mcukeeper {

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

    // Serves requests with `keeper` until a stop signal arrives (the caller
    // must have blocked StopSignals in every thread) or a fatal error;
    // returns false on the latter.
    bool Run(Keeper& keeper, std::string& error);

  private:
    enum class Phase { kFree, kReading, kWriting, kDraining };
    struct Connection {
        int fd = -1;
        Phase phase = Phase::kFree;
        bool watched = false;          // registered with epoll
        std::uint32_t generation = 0;  // bumped at every close
        std::int64_t deadline = 0;
        sockaddr_in peer{};
        FrameReader reader;
        std::uint8_t out[kMaxReplySize] = {};
        std::size_t out_size = 0;
        std::size_t out_sent = 0;
        bool drain_after_send = false;
        // Live connections in accept order (= deadline order); free slots in
        // a singly linked free list through `next`.
        Connection* prev = nullptr;
        Connection* next = nullptr;
    };

    void AcceptNew(std::int64_t now);
    Connection* OldestIdle() const;
    void OnReadable(Connection& c);
    void OnWritable(Connection& c);
    void Respond(Connection& c, bool trailing_bytes);
    void FlushReply(Connection& c);
    void Watch(Connection& c, std::uint32_t events);
    void Close(Connection& c);
    void ExpireDeadlines(std::int64_t now);
    void SetListening(bool on);
    int Timeout(std::int64_t now) const;
    void Log(const Connection* c, bool always, const char* format, ...) const
        __attribute__((format(printf, 4, 5)));
    void LogReply(const Connection& c, const Reply& reply) const;

    Keeper* keeper_ = nullptr;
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
    Reply reply_;  // reused for every request
};

// Milliseconds on the monotonic clock.
std::int64_t NowMs();

}  // namespace mcukeeper

#endif  // MCUKEEPER_SERVER_H
