// The keeper's life, and the one place that decides what a signal means in
// each of its states and what the service manager is told:
//
//   starting --> serving --> draining --> stopped
//       \______________________________/
//
// starting  the port is bound, the store being opened. SIGINT or SIGTERM
//           ends the start at once (opening the store watches for them);
//           SIGHUP is logged and ignored: the settings are being read for
//           the first time.
// serving   SIGINT or SIGTERM begins the drain; SIGHUP reads the settings
//           again, told to the manager as RELOADING=1, then READY=1.
// draining  the requests read are being answered. A second SIGINT or
//           SIGTERM ends the drain at once (what is left is reset); SIGHUP
//           is logged and ignored. STOPPING=1, sent as the drain begins, is
//           the last word to the manager.
// stopped   nothing more is said.
//
// The keeper is ready (/readyz, mcukeeper_ready) only while serving, and
// then only while its store can commit (server/readiness.h).
//
// The signals are blocked in every thread from the start and read through a
// signalfd, so that none is lost between the states and none interrupts a
// system call.
#ifndef MCUKEEPER_SERVER_LIFECYCLE_H
#define MCUKEEPER_SERVER_LIFECYCLE_H

#include <cstdint>
#include <string>

#include "base/log_sink.h"

namespace mcukeeper {

class Lifecycle {
  public:
    enum class State { kStarting, kServing, kDraining, kStopped };
    // What a signal asks of the loop in the state it arrived in.
    enum class Action { kNone, kReload, kBeginDrain, kEndDrainNow };

    explicit Lifecycle(LogSink& log) : log_(log) {}
    ~Lifecycle();
    Lifecycle(const Lifecycle&) = delete;
    Lifecycle& operator=(const Lifecycle&) = delete;

    // Blocks the keeper's signals and opens the descriptor they are read
    // from; false with `error` when it cannot. Called first in main, before
    // any thread exists.
    bool Open(std::string& error);
    // Readable when a signal is waiting; for the loop's epoll set, and for
    // anything that waits while starting.
    int signal_fd() const { return signal_fd_; }

    State state() const { return state_; }
    bool serving() const { return state_ == State::kServing; }

    // Reads one waiting signal, if any, logs it and says what it asks for
    // in the present state. A stop signal while starting ends the start:
    // the state is then stopped, and stop_requested() true.
    Action TakeSignal();
    // Reads every waiting signal while starting: true once a stop signal
    // has arrived (the start is to end now).
    bool StopRequested();
    bool stop_requested() const { return stop_requested_; }

    // The moves, each told to the service manager as it happens.
    void Serving();       // READY=1
    void ReloadBegins();  // RELOADING=1 (only while serving)
    void ReloadEnded();   // READY=1 (only while serving)
    void Draining();      // STOPPING=1
    void Stopped();       // STOPPING=1 if nothing was said of the stop yet

  private:
    bool ReadSignal(std::uint32_t& signo);
    Action Decide(std::uint32_t signo);
    void Stop();

    LogSink& log_;
    int signal_fd_ = -1;
    State state_ = State::kStarting;
    bool stop_requested_ = false;
    bool told_stopping_ = false;
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_SERVER_LIFECYCLE_H
