// The keeper's network side: one thread, one epoll loop, non-blocking
// sockets. Each connection gets a fixed slot (server/slots.h), a deadline
// counted from its accept, and at most one request frame; complete requests
// go to the backend in batches (server/batcher.h).
//
// One pass of the loop, in this order:
//   1. wait for events (or the nearest timer) and handle them: accept new
//      connections, read requests, write replies, flush the log, take a
//      stop signal, note that the backend's descriptor is ready;
//   2. when requests are waiting, look once more without waiting, so that
//      those that came in meanwhile join the batch;
//   3. let the backend make progress and send the replies of the batches it
//      has answered;
//   4. start batches of the waiting requests;
//   5. close connections past their deadline, then free the slots of the
//      connections closed during the pass;
//   6. decide whether the keeper is ready (server/readiness.h), probing the
//      store when that is due;
//   7. resume accepting once a slot is free again;
//   8. write the summary line when its time has come;
//   9. serve the guest (the HTTP server) when its descriptor is ready or
//      its timer is due.
//
// What a signal means is the lifecycle's to say (server/lifecycle.h). A
// stop signal starts a drain instead of ending the loop at once: what
// the listen queue holds is accepted and read, then the listening socket
// is closed, so later clients are refused (reset) at once; connections
// still without a full request are reset; the passes go on until every
// request read has its reply (batches in flight included) and no
// connection is left, or until the drain's time limit or a second stop
// signal, when whatever is left without its reply is reset and counted.
//
// A connection keeps what was in force when it was accepted: its deadline,
// and whether its source may make changes; a reload changes them for the
// connections accepted after it.
//
// A connection from a source the allow list leaves out is closed as soon as
// it is accepted, before anything is read from it. A source holding its
// share of the slots makes room for its newcomer from its own connections
// that only wait; when all of them have their requests in hand, the
// newcomer is closed at accept, unread, too. A registration or unregistration from a
// source that may not make changes is refused here, before any backend sees
// it, so every backend refuses it alike.
#ifndef MCUKEEPER_SERVER_LOOP_H
#define MCUKEEPER_SERVER_LOOP_H

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/log_sink.h"
#include "core/backend.h"
#include "server/access.h"
#include "server/batcher.h"
#include "server/lifecycle.h"
#include "server/loop_guest.h"
#include "server/metrics.h"
#include "server/readiness.h"
#include "server/request_log.h"
#include "server/server_options.h"
#include "server/slots.h"
#include "server/stats.h"

namespace mcukeeper {

class Server : private DescriptorWatch {
  public:
    // `lifecycle`: opened already; its signals are read in the loop.
    Server(const ServerOptions& options, LogSink& log, Lifecycle& lifecycle);
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // A listening socket passed by the service manager, taken instead of
    // binding one of its own (before Listen). A stop then leaves the queue
    // to the next keeper: it accepts no more, and refuses nothing.
    void set_passed_listener(int fd) { passed_listener_ = fd; }
    // Binds and listens (or takes the passed socket); returns false and
    // sets `error` on failure.
    bool Listen(std::string& error);
    std::uint16_t port() const { return port_; }
    // What the keeper did since it started; read on the loop's thread.
    const KeeperStats& stats() const { return stats_; }
    KeeperMetrics& metrics() { return metrics_; }
    // Serves `guest` too, from the next Run on (at most one; after Listen).
    bool SetGuest(LoopGuest& guest, std::string& error);
    // What a SIGHUP runs while serving, on the loop's thread between
    // events: the program reads its settings again and hands the new ones
    // to Reconfigure. Without one, a SIGHUP is logged and changes nothing.
    void SetReloadHandler(std::function<void()> handler) { reload_ = std::move(handler); }
    // Takes the settings that may change while the keeper runs: the allow
    // lists and the deadline for connections accepted from now on, the
    // per-source cap (up to the slots there are) and the logging at once.
    // The others (address, port, slots) keep their values.
    void Reconfigure(const ServerOptions& next);
    const ServerOptions& options() const { return options_; }

    // Serves requests with `backend` until a stop signal arrives and the
    // drain that follows ends, or a fatal error; returns false on the
    // latter. The lifecycle is serving by then.
    bool Run(Backend& backend, std::string& error);

  private:
    // Waits up to `timeout_ms` for events and handles them; returns how
    // many there were, or -1 (and `error`) when waiting failed. A signal
    // that asks to stop or to end the drain sets `signalled`, the
    // backend's descriptor `backend_ready`.
    int WaitAndHandle(int timeout_ms, bool& backend_ready, Lifecycle::Action& signalled,
                      std::string& error);
    // Accepts what the listen queue holds, while slots are free, up to a
    // wake-up's share; true when that share ran out (more may be queued).
    bool AcceptNew(std::int64_t now);
    bool BindListener(std::string& error);
    // What every listener gets, bound here or passed: deferred accept, and
    // the reset armed for the connections it hands over.
    bool PrepareListener(std::string& error);
    // A stop: takes in what has arrived, stops listening, resets the
    // connections without a full request; with a passed listener, leaves
    // the queue to the next keeper instead (LeaveQueueToTheNext).
    void BeginDrain(std::int64_t now);
    void LeaveQueueToTheNext();
    // Whether the drain is over: nothing left to answer, or out of time or
    // told to end now (`now_please`; what is left is then reset).
    bool DrainEnded(std::int64_t now, bool now_please);
    // SIGHUP while serving: runs the reload handler, or says there is none.
    void Reload();
    // Whether a just-accepted connection from `peer` may have a slot;
    // counts and logs the refusal when not.
    bool MayEnter(const sockaddr_in& peer, std::int64_t now);
    // A connection's request is complete: refused at once when it is a
    // change its source may not make, otherwise on to a batch.
    void TakeRequest(ConnectionSlots::Connection& c);
    void WriteSummary(std::int64_t now, bool always);
    // The backend's descriptor in the epoll set, as the backend says.
    void Watch(int fd, std::uint32_t events) override;
    void Unwatch(int fd) override;
    // Starts or stops watching the listening socket; when epoll refuses,
    // the change is tried again after a pause.
    void SetListening(bool on, std::int64_t now);
    int Timeout(std::int64_t now) const;

    ServerOptions options_;
    LogSink& sink_;
    Lifecycle& lifecycle_;
    KeeperStats stats_;
    Readiness readiness_;  // before metrics_, which reports to it
    KeeperMetrics metrics_;
    RequestLog log_;
    ConnectionSlots slots_;
    Batcher batcher_;
    Backend* backend_ = nullptr;
    int listen_fd_ = -1;
    int passed_listener_ = -1;
    int epoll_fd_ = -1;
    std::uint16_t port_ = 0;
    bool listening_ = false;
    std::int64_t resume_listening_at_ = 0;  // after running out of descriptors
    int backend_fd_ = -1;                   // as registered with epoll
    SummaryLine summary_{0};
    std::int64_t next_summary_at_ = 0;
    LoopGuest* guest_ = nullptr;
    bool guest_ready_ = false;
    std::function<void()> reload_;
    bool draining_ = false;
    std::int64_t drain_until_ = -1;
    std::int64_t drain_began_ = -1;
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_SERVER_LOOP_H
