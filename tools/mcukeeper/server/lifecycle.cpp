/*
 * Turns SIGINT, SIGTERM and SIGHUP, blocked and read from a nonblocking signalfd, into loop
 * actions according to the present state. Open must run first; ReadSignal takes one queued signal
 * at a time, and Decide maps it through state_. TakeSignal serves the loop once it runs, while
 * StopRequested polls during the start. The move methods advance state_ and notify the service
 * manager, with told_stopping_ keeping STOPPING=1 to one notice.
 */
#include "server/lifecycle.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/service_notify.h"

namespace mcukeeper {

Lifecycle::~Lifecycle() {
    if (signal_fd_ >= 0) close(signal_fd_);
}

bool Lifecycle::Open(std::string& error) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // The signals are blocked before the signalfd exists; otherwise one would take its default
    // action, ending the process, instead of waiting on the descriptor.
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
        error = std::string("sigprocmask: ") + std::strerror(errno);
        return false;
    }
    // Nonblocking, so ReadSignal reports false at once when nothing waits, and StopRequested's
    // loop ends.
    signal_fd_ = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd_ < 0) {
        error = std::string("signalfd: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool Lifecycle::ReadSignal(std::uint32_t& signo) {
    signalfd_siginfo info{};
    // An empty queue (EAGAIN) or a short read counts as no signal.
    if (signal_fd_ < 0 || read(signal_fd_, &info, sizeof info) != sizeof info) return false;
    signo = info.ssi_signo;
    return true;
}

Lifecycle::Action Lifecycle::TakeSignal() {
    std::uint32_t signo = 0;
    return ReadSignal(signo) ? Decide(signo) : Action::kNone;
}

bool Lifecycle::StopRequested() {
    // Reading stops once a stop signal has moved the state to stopped, which leaves later signals
    // queued; each SIGHUP met before then is logged and dropped.
    std::uint32_t signo = 0;
    while (state_ == State::kStarting && ReadSignal(signo)) Decide(signo);
    return stop_requested_;
}

Lifecycle::Action Lifecycle::Decide(std::uint32_t signo) {
    const bool stop = signo == SIGINT || signo == SIGTERM;
    const char* name = strsignal(static_cast<int>(signo));
    switch (state_) {
        case State::kStarting:
            if (!stop) {
                log_.Printf(
                    "mcukeeper: SIGHUP while starting: ignored (the settings are being read "
                    "for the first time)");
                return Action::kNone;
            }
            log_.Printf("mcukeeper: stopping on signal %u (%s) while starting", signo, name);
            stop_requested_ = true;
            Stop();
            return Action::kNone;
        case State::kServing:
            if (!stop) return Action::kReload;
            log_.Printf("mcukeeper: stopping on signal %u (%s)", signo, name);
            return Action::kBeginDrain;
        case State::kDraining:
            if (!stop) {
                log_.Printf("mcukeeper: SIGHUP while stopping: ignored");
                return Action::kNone;
            }
            log_.Printf("mcukeeper: signal %u (%s) again while stopping: ending the drain now",
                        signo, name);
            return Action::kEndDrainNow;
        case State::kStopped:
            break;
    }
    return Action::kNone;
}

void Lifecycle::Serving() {
    if (state_ != State::kStarting) return;
    state_ = State::kServing;
    NotifyReady();
}

void Lifecycle::ReloadBegins() {
    if (state_ == State::kServing) NotifyReloading();
}

void Lifecycle::ReloadEnded() {
    if (state_ == State::kServing) NotifyReady();
}

void Lifecycle::Draining() {
    if (state_ != State::kServing) return;
    state_ = State::kDraining;
    told_stopping_ = true;
    NotifyStopping();
}

void Lifecycle::Stopped() { Stop(); }

void Lifecycle::Stop() {
    state_ = State::kStopped;
    // Draining has already sent STOPPING=1, so a stop after a drain sends nothing more.
    if (!told_stopping_) {
        told_stopping_ = true;
        NotifyStopping();
    }
}

}  // namespace mcukeeper
