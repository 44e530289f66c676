#include "server/loop.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/clock.h"

namespace mcukeeper {

namespace {

// epoll tags of the loop's own descriptors; connection slots have theirs
// from kFirstSlotTag on.
constexpr std::uint64_t kListenTag = 0;
constexpr std::uint64_t kSignalTag = 1;
constexpr std::uint64_t kLogTag = 2;
constexpr std::uint64_t kBackendTag = 3;
constexpr std::uint64_t kGuestTag = 4;
static_assert(kGuestTag < kFirstSlotTag, "the loop's tags come before the slots'");
constexpr int kMaxEvents = 256;
constexpr int kAcceptsPerWakeUp = 64;
constexpr std::int64_t kAcceptPauseMs = 100;  // after running out of descriptors
constexpr std::int64_t kDrainLookMs = 10;

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Decides readiness for this pass and logs a change.
void DecideReadiness(Readiness& readiness, Backend& backend, const Batcher& batcher,
                     std::int64_t now, const RequestLog& log) {
    switch (readiness.Decide(backend, batcher.InFlightSince(), now)) {
        case Readiness::Change::kNone:
            break;
        case Readiness::Change::kBack:
            log.Line(nullptr, true, "ready again: a write committed");
            break;
        case Readiness::Change::kUnreachable:
            log.Line(nullptr, true, "not ready: the store is unreachable");
            break;
        case Readiness::Change::kWriteFailed:
            log.Line(nullptr, true,
                     "not ready: a write failed; the store is probed about once a second");
            break;
        case Readiness::Change::kCommitWaiting:
            log.Line(nullptr, true, "not ready: a batch has been with the store over %lld ms",
                     static_cast<long long>(readiness.commit_wait_ms()));
            break;
    }
}

}  // namespace

Server::Server(const ServerOptions& options, LogSink& log, Lifecycle& lifecycle)
    : options_(options),
      sink_(log),
      lifecycle_(lifecycle),
      readiness_(options.CommitWaitMs()),
      metrics_(stats_, readiness_),
      log_(log, options.log_requests, stats_),
      slots_(options.max_connections, options.max_per_source, options.deadline_ms, log_, stats_,
             options.source_prefix),
      batcher_(std::max<std::size_t>(options.max_connections, 1), slots_, metrics_) {
    stats_.max_connections.Set(
        static_cast<std::int64_t>(std::max<std::size_t>(options.max_connections, 1)));
    stats_.max_connections_per_source.Set(static_cast<std::int64_t>(
        std::max<std::size_t>(std::min(options.max_per_source, options.max_connections), 1)));
}

Server::~Server() {
    for (int fd : {listen_fd_, epoll_fd_}) {
        if (fd >= 0) close(fd);
    }
}

bool Server::BindListener(std::string& error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options_.port);
    if (inet_pton(AF_INET, options_.address.c_str(), &address.sin_addr) != 1) {
        error = "not an IPv4 address: " + options_.address;
        return false;
    }
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    if (setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        error = std::string("setsockopt: ") + std::strerror(errno);
        return false;
    }
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = "cannot listen on " + options_.address + ":" + std::to_string(options_.port) +
                ": " + std::strerror(errno);
        return false;
    }
    if (listen(listen_fd_, SOMAXCONN) != 0) {
        error = std::string("cannot listen: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool Server::PrepareListener(std::string& error) {
    // A client is handed over only once its first bytes have arrived, so
    // the usual request is read at accept with no wait in between. A client
    // that sends nothing is handed over after a second all the same (the
    // kernel accepts its acknowledgement of a repeated SYN-ACK then), and
    // from there the deadline closes it like any other. Set on a passed
    // socket too (the socket unit asks for it as well).
    // Without it clients are only handed over sooner: logged, not fatal.
    const int defer_seconds = 1;
    if (setsockopt(listen_fd_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds,
                   sizeof defer_seconds) != 0) {
        log_.Line(nullptr, true, "setsockopt (TCP_DEFER_ACCEPT): %s", std::strerror(errno));
    }
    // Every accepted connection closes with a reset until its whole reply
    // is out (server/slots.h), even when the process dies with it open.
    if (!ArmResetOnClose(listen_fd_)) {
        error = std::string("setsockopt (SO_LINGER): ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool Server::Listen(std::string& error) {
    if (passed_listener_ >= 0) {
        listen_fd_ = passed_listener_;
    } else if (!BindListener(error)) {
        return false;
    }
    if (!PrepareListener(error)) return false;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);

    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
        error = std::string("epoll: ") + std::strerror(errno);
        return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kSignalTag;
    bool watched = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, lifecycle_.signal_fd(), &event) == 0;
    slots_.set_epoll(epoll_fd_);
    if (watched && sink_.watch_fd() >= 0) {
        // Edge-triggered: an event each time a stalled log reader makes room.
        event.events = EPOLLOUT | EPOLLET;
        event.data.u64 = kLogTag;
        watched = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, sink_.watch_fd(), &event) == 0;
        event.events = EPOLLIN;
    }
    event.data.u64 = kListenTag;
    if (!watched || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &event) != 0) {
        error = std::string("epoll_ctl: ") + std::strerror(errno);
        return false;
    }
    listening_ = true;
    return true;
}

bool Server::SetGuest(LoopGuest& guest, std::string& error) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kGuestTag;
    if (guest_ != nullptr || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, guest.Descriptor(), &event) != 0) {
        error = std::string("epoll_ctl (http): ") + std::strerror(errno);
        return false;
    }
    guest_ = &guest;
    return true;
}

bool Server::Run(Backend& backend, std::string& error) {
    backend_ = &backend;
    backend_fd_ = -1;
    backend.SetDescriptorWatch(*this);
    const std::size_t per_source = std::min(options_.max_per_source, options_.max_connections);
    log_.Line(nullptr, true,
              "access: %s; at most %zu connections per source with every slot taken, up to %zu "
              "while fewer than half are; sources weighed by address and /%d network",
              options_.access.Describe().c_str(), per_source,
              std::max(per_source, options_.max_connections / 2), options_.source_prefix);
    summary_ = SummaryLine(NowMs());
    next_summary_at_ = NowMs() + options_.summary_interval_ms;
    for (;;) {
        bool backend_ready = false;
        Lifecycle::Action signalled = Lifecycle::Action::kNone;
        int n = WaitAndHandle(Timeout(NowMs()), backend_ready, signalled, error);
        if (n > 0 && signalled == Lifecycle::Action::kNone && batcher_.WantsAnotherLook()) {
            n = WaitAndHandle(0, backend_ready, signalled, error);
        }
        if (n < 0) {
            WriteSummary(NowMs(), true);
            return false;
        }
        const std::int64_t now = NowMs();
        if (signalled == Lifecycle::Action::kBeginDrain) BeginDrain(now);
        const std::int64_t backend_wake = backend_->WakeAt();
        if (backend_ready || (backend_wake >= 0 && now >= backend_wake)) {
            const std::size_t answered = backend_->Poll(now, backend_ready);
            // A probe answered with these batches went before them.
            readiness_.TakeProbeOutcome(*backend_);
            batcher_.FinishAnswered(answered);
        }
        batcher_.StartBatches(*backend_, now);
        slots_.ExpireDeadlines(now);
        if (draining_ && DrainEnded(now, signalled == Lifecycle::Action::kEndDrainNow)) {
            WriteSummary(now, true);
            return true;
        }
        // Nothing of this pass holds a closed connection any more.
        slots_.FreeRetired();
        DecideReadiness(readiness_, *backend_, batcher_, now, log_);
        stats_.database_reachable.Set(backend_->Reachable() ? 1 : 0);
        stats_.ready.Set(lifecycle_.serving() && readiness_.ready() ? 1 : 0);
        if (!listening_ && !draining_ && now >= resume_listening_at_ && slots_.HasRoom(now)) {
            SetListening(true, now);
        }
        if (now >= next_summary_at_) WriteSummary(now, false);
        // A backend that reads the registry's total from its store has the
        // last word on it; otherwise the batches keep it (RecordBatch).
        if (const std::int64_t total = backend_->RegistryTotal(); total >= 0) {
            stats_.registrations.Set(total);
        }
        if (guest_ != nullptr) {
            const std::int64_t guest_wake = guest_->WakeAt(now);
            if (guest_ready_ || (guest_wake >= 0 && now >= guest_wake)) guest_->Serve();
            guest_ready_ = false;
        }
    }
}

void Server::WriteSummary(std::int64_t now, bool always) {
    summary_.Write(log_, stats_, sink_.dropped_total(), now, always);
    next_summary_at_ = now + options_.summary_interval_ms;
}

int Server::WaitAndHandle(int timeout_ms, bool& backend_ready, Lifecycle::Action& signalled,
                          std::string& error) {
    epoll_event events[kMaxEvents];
    const int n = epoll_wait(epoll_fd_, events, kMaxEvents, timeout_ms);
    if (n < 0) {
        if (errno == EINTR) return 0;
        error = std::string("epoll_wait: ") + std::strerror(errno);
        return -1;
    }
    const std::int64_t now = NowMs();
    for (int i = 0; i < n; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        if (tag == kBackendTag) {
            backend_ready = true;
        } else if (tag == kGuestTag) {
            guest_ready_ = true;
        } else if (tag == kListenTag && listen_fd_ >= 0) {
            AcceptNew(now);
        } else if (tag == kLogTag) {
            sink_.Flush();
        } else if (tag == kSignalTag) {
            const Lifecycle::Action action = lifecycle_.TakeSignal();
            if (action == Lifecycle::Action::kReload) {
                Reload();
            } else if (action != Lifecycle::Action::kNone) {
                // The rest of the events wait for the next pass, which
                // begins or ends the drain first.
                signalled = action;
                return n;
            }
        } else if (ConnectionSlots::Connection* c = slots_.OnEvent(tag, now)) {
            TakeRequest(*c);
        }
    }
    return n;
}

void Server::Reload() {
    if (!reload_) {
        log_.Line(nullptr, true,
                  "SIGHUP: no settings file (--config) to read again; nothing changed");
        return;
    }
    lifecycle_.ReloadBegins();
    reload_();
    lifecycle_.ReloadEnded();
}

void Server::Reconfigure(const ServerOptions& next) {
    options_.access = next.access;
    options_.max_per_source = next.max_per_source;
    options_.deadline_ms = next.deadline_ms;
    options_.drain_ms = next.drain_ms;  // read when a stop begins
    options_.log_requests = next.log_requests;
    slots_.SetLimits(std::min(next.max_per_source, options_.max_connections), next.deadline_ms);
    stats_.max_connections_per_source.Set(
        static_cast<std::int64_t>(std::min(next.max_per_source, options_.max_connections)));
    readiness_.set_commit_wait_ms(next.CommitWaitMs());
    log_.set_log_requests(next.log_requests);
    log_.Line(nullptr, true, "access: %s; at most %zu connections per source; deadline %d ms",
              options_.access.Describe().c_str(),
              std::min(options_.max_per_source, options_.max_connections), options_.deadline_ms);
}

bool Server::AcceptNew(std::int64_t now) {
    for (int i = 0; i < kAcceptsPerWakeUp; ++i) {
        if (!slots_.HasRoom(now)) break;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            if (e == EINTR || e == ECONNABORTED) continue;
            if (WouldBlock(e)) return false;
            // Out of descriptors or memory: stop accepting for a moment
            // instead of spinning on a listening socket that stays readable.
            log_.Line(nullptr, true, "accept: %s; pausing %lld ms", std::strerror(e),
                      static_cast<long long>(kAcceptPauseMs));
            resume_listening_at_ = now + kAcceptPauseMs;
            SetListening(false, now);
            return false;
        }
        if (!MayEnter(peer, now)) {
            // Unread: whatever it sent is dropped with it, and the reset
            // tells a client that sent a request that it was not taken.
            CloseWithReset(fd);
            continue;
        }
        const bool may_change = options_.access.MayChange(ntohl(peer.sin_addr.s_addr));
        if (ConnectionSlots::Connection* c = slots_.Admit(fd, peer, now, may_change)) {
            TakeRequest(*c);
        }
    }
    // Every slot is writing a reply, or the spare slots are taken until the
    // pass ends: resume when one frees up.
    if (!slots_.HasRoom(now)) {
        SetListening(false, now);
        return false;
    }
    return true;  // a wake-up's share taken: more may be queued
}

void Server::BeginDrain(std::int64_t now) {
    draining_ = true;
    drain_began_ = now;
    drain_until_ = now + options_.drain_ms;
    lifecycle_.Draining();
    stats_.ready.Set(0);
    if (guest_ != nullptr) guest_->StopAccepting();
    if (passed_listener_ >= 0) {
        LeaveQueueToTheNext();
        return;
    }
    // Called between passes: no event or caller holds a retired slot, so
    // they can take the clients still queued.
    slots_.FreeRetired();
    while (listen_fd_ >= 0 && AcceptNew(now)) {
    }
    if (listen_fd_ >= 0) {
        // Clients that reach the queue from now on, or that found no slot,
        // are reset by the kernel.
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
        close(listen_fd_);
        listen_fd_ = -1;
        listening_ = false;
    }
    const std::size_t reset =
        slots_.EndReading([this](ConnectionSlots::Connection& c) { TakeRequest(c); }, now);
    log_.Line(nullptr, true,
              "draining: no longer listening, %zu connections without a full request reset; "
              "up to %d ms for the requests read",
              reset, options_.drain_ms);
}

void Server::LeaveQueueToTheNext() {
    // The service manager holds the listening socket: what its queue holds,
    // and what arrives until the next keeper takes it over, waits there.
    // Connections accepted already are read to their end and answered;
    // only those still incomplete at the drain's limit are reset.
    SetListening(false, drain_began_);
    log_.Line(nullptr, true,
              "draining: accepting no more (the queue waits for the next keeper); up to %d ms "
              "for the %zu connections accepted",
              options_.drain_ms, slots_.live());
}

bool Server::DrainEnded(std::int64_t now, bool now_please) {
    const bool guest_busy = guest_ != nullptr && guest_->Busy();
    if (slots_.live() == 0 && !batcher_.InFlight() && !guest_busy) {
        log_.Line(nullptr, true, "drained in %lld ms: no connection left",
                  static_cast<long long>(now - drain_began_));
        return true;
    }
    if (now < drain_until_ && !now_please) return false;
    const ConnectionSlots::Unanswered left = slots_.CloseAll();
    stats_.reset_at_drain_limit.Add(left.reset);
    if (now_please) {
        log_.Line(nullptr, true,
                  "drain ended after %lld ms on a second signal: %zu connections reset without "
                  "their reply, %zu of them with their request in a batch with the store (its "
                  "commit may have happened), %zu with their reply partly sent",
                  static_cast<long long>(now - drain_began_), left.reset, left.lent, left.writing);
        return true;
    }
    log_.Line(nullptr, true,
              "drain limit of %d ms reached: %zu connections reset without their reply, %zu "
              "of them with their request in a batch with the store (its commit may have "
              "happened), %zu with their reply partly sent",
              options_.drain_ms, left.reset, left.lent, left.writing);
    return true;
}

bool Server::MayEnter(const sockaddr_in& peer, std::int64_t now) {
    if (!options_.access.MayConnect(ntohl(peer.sin_addr.s_addr))) {
        stats_.refused_by_allow_list.Add();
        log_.Event(peer, "not in the allow list, closed at accept");
        return false;
    }
    if (!slots_.MakeRoomWithinSource(peer, now)) {
        stats_.refused_per_source.Add();
        log_.Event(peer,
                   "its address holds %zu connections with requests in hand, closed at accept",
                   slots_.HeldBy(peer));
        return false;
    }
    return true;
}

void Server::TakeRequest(ConnectionSlots::Connection& c) {
    if (!c.may_change && RefuseChange(c.reader, c.reply)) {
        slots_.SendReply(c);
        return;
    }
    batcher_.Enqueue(c);
}

void Server::Watch(int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = kBackendTag;
    if (epoll_ctl(epoll_fd_, fd == backend_fd_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0) {
        log_.Line(nullptr, true, "epoll_ctl (store): %s", std::strerror(errno));
    }
    backend_fd_ = fd;
}

void Server::Unwatch(int fd) {
    // A socket closed already left the set by itself (ENOENT, or EBADF
    // when its number is free).
    epoll_event unused{};
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, &unused) != 0 && errno != ENOENT &&
        errno != EBADF) {
        log_.Line(nullptr, true, "epoll_ctl (store): %s", std::strerror(errno));
    }
    if (fd == backend_fd_) backend_fd_ = -1;
}

void Server::SetListening(bool on, std::int64_t now) {
    if (listening_ == on) return;
    epoll_event event{};
    event.events = on ? std::uint32_t{EPOLLIN} : 0u;
    event.data.u64 = kListenTag;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &event) != 0) {
        // Left as it is; tried again after a pause (the timeout wakes the
        // loop for it while it does not listen).
        log_.Line(nullptr, true, "epoll_ctl (listen): %s", std::strerror(errno));
        resume_listening_at_ = now + kAcceptPauseMs;
        return;
    }
    listening_ = on;
}

int Server::Timeout(std::int64_t now) const {
    std::int64_t wake = slots_.NextDeadline();
    if (!listening_ && resume_listening_at_ > now && (wake < 0 || resume_listening_at_ < wake)) {
        wake = resume_listening_at_;
    }
    // Newcomers waiting while the slots answer: look again as soon as a
    // reader may turn stale and give way.
    if (const std::int64_t room = listening_ ? -1 : slots_.RoomWakeAt(now);
        room >= 0 && (wake < 0 || room < wake)) {
        wake = room;
    }
    const std::int64_t guest_wake = guest_ != nullptr ? guest_->WakeAt(now) : -1;
    for (const std::int64_t other : {backend_->WakeAt(), batcher_.WakeAt(), next_summary_at_,
                                     guest_wake, readiness_.WakeAt(), drain_until_}) {
        if (other >= 0 && (wake < 0 || other < wake)) wake = other;
    }
    // A drain looks often whether it has ended: what it waits for (the
    // guest's connections among them) need not wake the loop when it ends.
    if (draining_ && (wake < 0 || wake > now + kDrainLookMs)) wake = now + kDrainLookMs;
    if (wake < 0) return -1;
    return static_cast<int>(std::clamp<std::int64_t>(wake - now, 0, 60000));
}

}  // namespace mcukeeper
