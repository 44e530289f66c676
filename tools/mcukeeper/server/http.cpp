#include "server/http.h"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "core/ids.h"
#include "server/tcp_progress.h"

namespace mcukeeper {

// What the server knows of one HTTP connection.
struct HttpServer::Peer {
    MHD_Connection* connection = nullptr;
    int fd = -1;
    // Since when it waits for a request (its accept, or its previous reply
    // going out), or, while `answering`, since its request came in.
    std::int64_t since = 0;
    bool answering = false;
    bool reset = false;  // reset here, libmicrohttpd has yet to close it
    // A copy of the store is made for it or sent on it (/backup).
    bool copy = false;
    // While the copy is sent: when its rate is checked next (-1 while it is
    // made), and what the client had taken at the last check (-1: none yet).
    std::int64_t copy_check_at = -1;
    std::int64_t copy_taken = -1;
    // Holding a big-reply place; once its first second is over, what the
    // client had taken then and when, to measure the reply's rate from.
    bool big = false;
    std::int64_t taken_at_grace = -1;
    std::int64_t grace_ended_at = 0;
};

namespace {

std::int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::int64_t ThreadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Appends `text` as a JSON string. Ids are printable ASCII, but the `after`
// a client sends may be anything.
void AppendJsonString(std::string& out, const std::string& text) {
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += ch;
        }
    }
    out += '"';
}

std::string Utc(std::int64_t unix_seconds) {
    const time_t t = static_cast<time_t>(unix_seconds);
    tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Makes the socket's close a reset: the kernel drops the bytes it still
// holds for a client that does not take them, instead of keeping them for
// as long as the client keeps its end open.
void ResetOnClose(int fd) {
    const linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

// Undoes ResetOnClose: a reply that went out whole is closed in order, so
// that the client gets the last of it.
void CloseInOrder(int fd) {
    const linger orderly{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &orderly, sizeof orderly);
}

// A listing page on its way out: what is rendered and not yet handed to
// libmicrohttpd, and the page for the next slices.
struct PageStream {
    HttpServer* server;
    MHD_Connection* connection;
    std::unique_ptr<RegistrationsPage> page;
    std::string pending;
    std::size_t taken = 0;
};

// libmicrohttpd asks for more of a page as its buffer empties into the
// socket: a client that reads nothing gets no more slices rendered.
ssize_t ReadPage(void* context, std::uint64_t /*position*/, char* buffer, std::size_t max) {
    auto* stream = static_cast<PageStream*>(context);
    if (stream->taken == stream->pending.size()) {
        stream->pending.clear();
        stream->taken = 0;
        if (stream->page->done()) return MHD_CONTENT_READER_END_OF_STREAM;
        // The pass's budget spent: suspended, taken up on the next pass.
        if (!stream->server->MayRender(stream->connection)) return 0;
        const std::int64_t start = NowNs();
        const bool ok = stream->page->RenderSlice(stream->pending);
        stream->server->Rendered(NowNs() - start);
        // The status is out already: a store that fails now cuts the page
        // short, and the client sees it unfinished.
        if (!ok) return MHD_CONTENT_READER_END_WITH_ERROR;
        if (stream->page->waiting()) {
            stream->server->WaitForSlice(stream->connection, stream->page.get());
            return 0;
        }
    }
    const std::size_t n = std::min(max, stream->pending.size() - stream->taken);
    std::memcpy(buffer, stream->pending.data() + stream->taken, n);
    stream->taken += n;
    return static_cast<ssize_t>(n);
}

void FreePage(void* context) { delete static_cast<PageStream*>(context); }

MHD_Result Handle(void* context, MHD_Connection* connection, const char* url, const char* method,
                  const char* /*version*/, const char* /*upload_data*/,
                  std::size_t* upload_data_size, void** request_state) {
    auto* server = static_cast<HttpServer*>(context);
    server->RequestIn(connection);
    HttpServer::Answer answer;
    if (*request_state != nullptr) {
        // Resumed: the first slice of the page it waited for is in.
        answer = server->FirstSlice(
            std::unique_ptr<RegistrationsPage>(static_cast<RegistrationsPage*>(*request_state)));
        *request_state = nullptr;
    } else if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
               std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
        answer.status = MHD_HTTP_METHOD_NOT_ALLOWED;
        answer.body = "only GET and HEAD\n";
    } else if (*upload_data_size != 0) {
        answer.status = MHD_HTTP_BAD_REQUEST;
        answer.body = "no request body expected\n";
    } else if (HttpServer::BigReply(url) && !server->TakeBigPlace(connection)) {
        answer = HttpServer::BigPlacesHeld();
    } else {
        answer = server->Get(
            url, MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "after"),
            MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "limit"));
        // The copy is made over the next passes with the connection
        // suspended; its answer is queued once it is made.
        if (answer.copy && server->StartCopy(connection, answer)) return MHD_YES;
    }
    if (answer.wait) {
        // No answer yet: the page waits here, the connection suspended,
        // and this is called again once its first slice is in.
        server->WaitForSlice(connection, answer.page.get());
        *request_state = answer.page.release();
        return MHD_YES;
    }
    MHD_Response* response = nullptr;
    if (answer.page) {
        auto* stream =
            new PageStream{server, connection, std::move(answer.page), std::move(answer.body), 0};
        response =
            MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 8192, &ReadPage, stream, &FreePage);
        if (response == nullptr) delete stream;
    } else {
        response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(),
                                                   MHD_RESPMEM_MUST_COPY);
    }
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (answer.retry_soon) MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, "1");
    if (answer.status == MHD_HTTP_METHOD_NOT_ALLOWED) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    const MHD_Result queued = MHD_queue_response(connection, answer.status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result Admit(void* context, const sockaddr* address, socklen_t size) {
    if (address == nullptr || address->sa_family != AF_INET || size < sizeof(sockaddr_in)) {
        return MHD_NO;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    auto* server = static_cast<HttpServer*>(context);
    if (server->Allows(ntohl(in->sin_addr.s_addr))) return MHD_YES;
    server->Refused(*in);
    return MHD_NO;
}

void Notify(void* context, MHD_Connection* connection, void** socket_context,
            MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<HttpServer*>(context);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        HttpServer::Peer* peer = nullptr;
        server->Opened(connection, peer);
        *socket_context = peer;
    } else {
        server->Closed(static_cast<HttpServer::Peer*>(*socket_context));
        *socket_context = nullptr;
    }
}

void Completed(void* context, MHD_Connection* connection, void** request_state,
               MHD_RequestTerminationCode code) {
    // A page still waiting for its first slice when the connection ends.
    delete static_cast<RegistrationsPage*>(*request_state);
    *request_state = nullptr;
    static_cast<HttpServer*>(context)->ReplyDone(connection,
                                                 code == MHD_REQUEST_TERMINATED_COMPLETED_OK);
}

}  // namespace

RegistrationsPage::~RegistrationsPage() {
    if (ticket_ != 0) backend_.DropList(ticket_);
}

bool RegistrationsPage::Fetch(std::size_t want) {
    if (!backend_.ListsLater()) return backend_.List(after_, want + 1, found_);
    if (ticket_ == 0) ticket_ = backend_.AskList(after_, want + 1);
    if (ticket_ == 0 || !backend_.ListAnswered(ticket_)) return false;
    const std::uint64_t ticket = ticket_;
    ticket_ = 0;
    return backend_.TakeList(ticket, found_);
}

bool RegistrationsPage::RenderSlice(std::string& out) {
    const std::size_t want = std::min(backend_.ListsLater() ? kLaterSlice : kSlice, left_);
    if (!Fetch(want)) return waiting();
    const bool more = found_.size() > want;
    if (more) found_.resize(want);
    out.reserve(out.size() + found_.size() * (kMaxIdLength + 48) + 64);
    if (!started_) out += "{\"registrations\":[";
    for (const Registration& r : found_) {
        out += started_ || &r != &found_.front() ? ",\n" : "\n";
        out += "{\"id\":";
        AppendJsonString(out, r.id);
        out += ",\"registered_at\":\"" + Utc(r.registered_at) + "\"}";
    }
    if (!found_.empty()) {
        started_ = true;
        after_ = found_.back().id;
    }
    left_ -= found_.size();
    if (!more || left_ == 0) {
        out += "\n]";
        if (more) {
            out += ",\"next_after\":";
            AppendJsonString(out, after_);
        }
        out += "}\n";
        done_ = true;
    }
    started_ = true;
    return true;
}

HttpServer::~HttpServer() {
    if (daemon_ == nullptr) return;
    // A copy made or sent now is cut short: its client must see a reset.
    if (copy_peer_ != nullptr) Abort(*copy_peer_);
    if (copy_for_ != nullptr) MHD_resume_connection(copy_for_);
    copy_for_ = nullptr;
    copy_.reset();
    // libmicrohttpd must not be stopped with suspended connections.
    for (MHD_Connection* connection : deferred_) MHD_resume_connection(connection);
    deferred_.clear();
    for (const auto& [connection, page] : waiting_) MHD_resume_connection(connection);
    waiting_.clear();
    MHD_stop_daemon(daemon_);
    if (quiesced_fd_ >= 0) close(quiesced_fd_);  // handed back: no longer the daemon's
    for (Peer* peer : peers_) delete peer;
}

bool HttpServer::Start(const std::string& address, std::uint16_t port, std::string& error,
                       int passed_fd) {
    passed_ = passed_fd >= 0;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
        error = "not an IPv4 address: " + address;
        return false;
    }
    // Where it listens: its own socket bound to `where`, or the passed one.
    MHD_OptionItem listener[] = {passed_
                                     ? MHD_OptionItem{MHD_OPTION_LISTEN_SOCKET, passed_fd, nullptr}
                                     : MHD_OptionItem{MHD_OPTION_SOCK_ADDR, 0, &where},
                                 {MHD_OPTION_END, 0, nullptr}};
    // No MHD_USE_INTERNAL_POLLING_THREAD: the loop drives it (see http.h).
    // No MHD_USE_ERROR_LOG: its messages would bypass the non-blocking log.
    // Suspending is how a page waits for the next pass's rendering budget.
    errno = 0;
    daemon_ = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, port, &Admit, this, &Handle, this,
        MHD_OPTION_ARRAY, listener, MHD_OPTION_CONNECTION_LIMIT, kHttpPlaces,
        MHD_OPTION_CONNECTION_TIMEOUT, kHttpStallSeconds, MHD_OPTION_NOTIFY_CONNECTION, &Notify,
        this, MHD_OPTION_NOTIFY_COMPLETED, &Completed, this, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        error = "cannot serve HTTP on " + address + ":" + std::to_string(port) + ": " +
                std::strerror(errno != 0 ? errno : EADDRINUSE);
        return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info != nullptr ? info->port : port;
    return true;
}

void HttpServer::StopAccepting() {
    // The service manager keeps the socket and its queue for the next
    // keeper; libmicrohttpd hands it back and accepts no more (the
    // connections it has are served to their end).
    if (!passed_ || daemon_ == nullptr) return;
    const MHD_socket fd = MHD_quiesce_daemon(daemon_);
    if (fd != MHD_INVALID_SOCKET) quiesced_fd_ = fd;
}

bool HttpServer::Busy() const {
    // Only a stop that leaves the socket to the next keeper waits for the
    // HTTP side: the connections it took would otherwise be cut, while the
    // ones still queued are answered by the next keeper.
    if (quiesced_fd_ < 0) return false;
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    return info != nullptr && info->num_connections > 0;
}

void HttpServer::SetAllowList(std::vector<Network> networks) {
    const std::lock_guard<std::mutex> lock(allow_mutex_);
    allow_.swap(networks);
}

bool HttpServer::Allows(std::uint32_t host) const {
    const std::lock_guard<std::mutex> lock(allow_mutex_);
    return allow_.empty() ||
           std::any_of(allow_.begin(), allow_.end(),
                       [host](const Network& network) { return network.Contains(host); });
}

void HttpServer::Refused(const sockaddr_in& peer) {
    metrics_.stats.http_refused_by_allow_list.Add();
    refusals_.Event(peer, "not in the HTTP allow list, closed at accept");
}

int HttpServer::Descriptor() const {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    return info != nullptr ? info->epoll_fd : -1;
}

std::int64_t HttpServer::WakeAt(std::int64_t now) const {
    if (!deferred_.empty() || copy_ != nullptr) return now;
    // A quiesced daemon's connections are not always woken by their
    // events: run it often until they are served.
    if (Busy()) return now + 5;
    for (const auto& [connection, page] : waiting_) {
        if (!page->waiting()) return now;
    }
    std::int64_t wake = -1;
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (MHD_get_timeout(daemon_, &ms) == MHD_YES) {
        wake = now + static_cast<std::int64_t>(std::min<MHD_UNSIGNED_LONG_LONG>(ms, 60000));
    }
    for (const Peer* peer : peers_) {
        if (peer->reset) continue;
        const std::int64_t due = DueAt(*peer);
        if (due >= 0 && (wake < 0 || due < wake)) wake = due;
        if (peer->big && (wake < 0 || next_rate_look_ < wake)) wake = next_rate_look_;
    }
    return wake;
}

unsigned HttpServer::Connections() const {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    return info != nullptr ? info->num_connections : 0;
}

void HttpServer::Serve() {
    render_spent_ns_ = 0;
    for (MHD_Connection* connection : deferred_) MHD_resume_connection(connection);
    deferred_.clear();
    // Pages whose slice the store has answered go on.
    for (std::size_t i = 0; i < waiting_.size();) {
        if (waiting_[i].second->waiting()) {
            ++i;
            continue;
        }
        MHD_resume_connection(waiting_[i].first);
        waiting_[i] = waiting_.back();
        waiting_.pop_back();
    }
    StepCopy();
    const std::int64_t now = NowMs();
    CloseOverdue(now);
    next_rate_look_ = now + kHttpBigReplyLookMs;
    // At the cap, libmicrohttpd takes its listening socket out of its epoll
    // set, and puts it back only at the start of a run. When a run closed
    // connections below the cap, one more run puts it back; without it,
    // clients in the listen queue would wait for an event that never comes.
    for (int run = 0; run < 3; ++run) {
        const unsigned before = Connections();
        MHD_run(daemon_);
        if (before < kHttpPlaces || Connections() >= kHttpPlaces) break;
    }
}

HttpServer::Peer* HttpServer::PeerOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<Peer*>(info->socket_context) : nullptr;
}

void HttpServer::Opened(MHD_Connection* connection, Peer*& out) {
    auto* peer = new Peer;
    peer->connection = connection;
    peer->since = NowMs();
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) {
        peer->fd = info->connect_fd;
        setsockopt(peer->fd, SOL_SOCKET, SO_SNDBUF, &kHttpSendBuffer, sizeof kHttpSendBuffer);
    }
    peers_.push_back(peer);
    out = peer;
    MakeRoom(peer);
}

void HttpServer::Closed(Peer* peer) {
    if (peer == nullptr) return;
    if (peer == copy_peer_) copy_peer_ = nullptr;
    ReleaseBigPlace(*peer);
    peers_.erase(std::remove(peers_.begin(), peers_.end(), peer), peers_.end());
    delete peer;
}

void HttpServer::RequestIn(MHD_Connection* connection) {
    Peer* peer = PeerOf(connection);
    if (peer == nullptr || peer->answering) return;
    peer->answering = true;
    peer->since = NowMs();
}

void HttpServer::ReplyDone(MHD_Connection* connection, bool complete) {
    Peer* peer = PeerOf(connection);
    if (peer == nullptr) return;
    if (peer->copy) {
        // The one copy is out, or given up: the next may start.
        peer->copy = false;
        if (complete) ++copies_sent_;
        if (copy_peer_ == peer) copy_peer_ = nullptr;
        if (!complete && !peer->reset) {
            ++copies_given_up_;
            Abort(*peer);
            return;
        }
        if (complete && peer->fd >= 0) CloseInOrder(peer->fd);
    }
    ReleaseBigPlace(*peer);
    if (complete) {
        // Kept open for another request: it has its own time for it.
        peer->answering = false;
        peer->since = NowMs();
    } else if (!peer->reset && peer->fd >= 0) {
        // Timed out, failed or cut short: whatever is still unsent goes.
        ResetOnClose(peer->fd);
    }
}

bool HttpServer::MayRender(MHD_Connection* connection) {
    if (render_spent_ns_ < kHttpRenderBudgetNs) return true;
    MHD_suspend_connection(connection);
    deferred_.push_back(connection);
    return false;
}

void HttpServer::WaitForSlice(MHD_Connection* connection, const RegistrationsPage* page) {
    MHD_suspend_connection(connection);
    waiting_.emplace_back(connection, page);
}

void HttpServer::Reset(Peer& peer) {
    peer.reset = true;
    if (peer.fd < 0) return;
    ResetOnClose(peer.fd);
    // Wakes libmicrohttpd's epoll for it: the socket reads as closed.
    shutdown(peer.fd, SHUT_RDWR);
}

void HttpServer::Abort(Peer& peer) {
    peer.reset = true;
    if (peer.fd < 0) return;
    ResetOnClose(peer.fd);
    // Disconnecting a TCP socket sends the reset now, whatever is still
    // queued, with no FIN before it (as shutdown would send); libmicrohttpd
    // sees the socket hang up and closes it.
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    connect(peer.fd, &none, sizeof none);
}

std::int64_t HttpServer::DueAt(const Peer& peer) {
    if (peer.copy) return peer.copy_check_at;
    return peer.since + (peer.answering ? kHttpReplyDeadlineMs : kHttpRequestDeadlineMs);
}

bool HttpServer::TooSlow(Peer& peer, std::int64_t now) {
    const std::int64_t taken = BytesTaken(peer.fd);
    const std::int64_t window_ms = 1000 + (now - peer.copy_check_at);
    const std::int64_t least = static_cast<std::int64_t>(kCopyMinBytesPerSecond) * window_ms / 1000;
    // The first check only marks where the first second after the first
    // one starts.
    if (peer.copy_taken >= 0 && taken >= 0 && taken - peer.copy_taken < least) {
        Abort(peer);
        return true;
    }
    peer.copy_taken = taken;
    peer.copy_check_at = now + 1000;
    return false;
}

void HttpServer::CloseOverdue(std::int64_t now) {
    for (Peer* peer : peers_) {
        if (peer->reset) continue;
        const std::int64_t due = DueAt(*peer);
        if (due < 0 || now < due) {
            // Not due: a big reply may still be taken too slowly.
            if (BelowMinimumRate(*peer, now)) {
                metrics_.stats.http_big_replies_too_slow.Add();
                Reset(*peer);
            }
            continue;
        }
        if (!peer->copy) {
            Reset(*peer);
        } else if (TooSlow(*peer, now)) {
            ++copies_too_slow_;
            if (peer == copy_peer_) copy_peer_ = nullptr;
        }
    }
}

bool HttpServer::BigReply(const std::string& path) {
    return path == "/metrics" || path == "/registrations";
}

bool HttpServer::TakeBigPlace(MHD_Connection* connection) {
    Peer* peer = PeerOf(connection);
    if (peer == nullptr) return false;
    if (peer->big) return true;
    if (big_replies_ >= kHttpBigReplyPlaces) {
        metrics_.stats.http_big_replies_turned_away.Add();
        return false;
    }
    ++big_replies_;
    peer->big = true;
    peer->taken_at_grace = -1;
    return true;
}

HttpServer::Answer HttpServer::BigPlacesHeld() {
    Answer answer;
    answer.status = MHD_HTTP_SERVICE_UNAVAILABLE;
    answer.body = "busy: too many large replies under way; retry in a second\n";
    answer.retry_soon = true;
    return answer;
}

void HttpServer::ReleaseBigPlace(Peer& peer) {
    if (!peer.big) return;
    peer.big = false;
    --big_replies_;
}

bool HttpServer::BelowMinimumRate(Peer& peer, std::int64_t now) {
    // The first second is free (what the kernel's buffers take at once
    // counts for nothing after it). From its end on, the client must take
    // kHttpBigReplyMinRate, less a second's worth of slack: a client with a
    // small receive buffer acknowledges in steps of a few KiB. Without the kernel's count the rate
    // cannot be judged: the reply deadline alone bounds it.
    if (!peer.big || !peer.answering || peer.fd < 0) return false;
    if (now < peer.since + kHttpBigReplyGraceMs) return false;
    const std::int64_t taken = BytesTaken(peer.fd);
    if (taken < 0) return false;
    if (peer.taken_at_grace < 0) {
        peer.taken_at_grace = taken;
        peer.grace_ended_at = now;
        return false;
    }
    const std::int64_t owed =
        kHttpBigReplyMinRate * (now - peer.grace_ended_at) / 1000 - kHttpBigReplyMinRate;
    return taken - peer.taken_at_grace < owed;
}

void HttpServer::MakeRoom(const Peer* newcomer) {
    std::vector<Peer*> waiting;
    std::size_t held = 0;
    for (Peer* peer : peers_) {
        if (peer->reset) continue;
        ++held;
        if (peer != newcomer && !peer->answering) waiting.push_back(peer);
    }
    if (held <= kHttpPlaces - kHttpFreePlaces) return;
    std::sort(waiting.begin(), waiting.end(),
              [](const Peer* a, const Peer* b) { return a->since < b->since; });
    // The one that has waited longest, unless bytes of its request wait
    // unread in its socket: that one just came in, as the newcomer did, and
    // is read on this run.
    for (Peer* peer : waiting) {
        int unread = 0;
        if (peer->fd >= 0 && ioctl(peer->fd, FIONREAD, &unread) == 0 && unread > 0) continue;
        Reset(*peer);
        return;
    }
}

HttpServer::Answer HttpServer::Get(const std::string& path, const char* after, const char* limit) {
    Answer answer;
    if (path == "/metrics") {
        answer.content_type = "text/plain; version=0.0.4; charset=utf-8";
        answer.body = RenderMetrics(metrics_, log_.dropped_total());
        if (copier_ != nullptr) answer.body += CopyMetrics();
    } else if (path == "/healthz") {
        // Answered by the loop itself: that it answers is the news.
        answer.body = "ok\n";
    } else if (path == "/readyz") {
        // What the loop decided at the end of this pass (server/readiness.h,
        // server/lifecycle.h), the same figure as the metric.
        if (metrics_.stats.ready.Get() != 0) {
            answer.body = "ready\n";
        } else {
            answer.status = MHD_HTTP_SERVICE_UNAVAILABLE;
            answer.body =
                "not ready: the keeper is stopping, or a registration cannot be committed now "
                "(the store is unreachable, refuses writes, or a commit is waiting too long)\n";
        }
    } else if (path == "/registrations") {
        answer = Registrations(after, limit);
    } else if (path == "/backup") {
        if (copier_ == nullptr) {
            answer.status = MHD_HTTP_NOT_FOUND;
            answer.body = no_copies_;
        } else if (copy_peer_ != nullptr) {
            answer.status = MHD_HTTP_SERVICE_UNAVAILABLE;
            answer.body = "a copy is being made or sent; one at a time, try again later\n";
        } else {
            answer.copy = true;
        }
    } else {
        answer.status = MHD_HTTP_NOT_FOUND;
        answer.body = "not found; try /metrics, /healthz, /readyz, /registrations or /backup\n";
    }
    return answer;
}

bool HttpServer::StartCopy(MHD_Connection* connection, Answer& refusal) {
    bool no_room = false;
    std::string why;
    copy_ = copier_->StartCopy(no_room, why);
    if (copy_ == nullptr) {
        refusal.copy = false;
        refusal.status = no_room ? MHD_HTTP_INSUFFICIENT_STORAGE : MHD_HTTP_INTERNAL_SERVER_ERROR;
        refusal.body = "no copy: " + why + "\n";
        return false;
    }
    copy_for_ = connection;
    copy_peer_ = PeerOf(connection);
    if (copy_peer_ != nullptr) {
        copy_peer_->copy = true;
        // From here on a stop or a crash resets the connection.
        if (copy_peer_->fd >= 0) ResetOnClose(copy_peer_->fd);
    }
    MHD_suspend_connection(connection);
    return true;
}

void HttpServer::StepCopy() {
    if (copy_ == nullptr) return;
    const std::int64_t start = NowNs();
    const std::int64_t cpu_start = ThreadCpuNs();
    const StoreCopy::Progress progress = copy_->Step(kCopyStepBudgetNs);
    longest_copy_step_ns_ = std::max(longest_copy_step_ns_, NowNs() - start);
    longest_copy_step_cpu_ns_ = std::max(longest_copy_step_cpu_ns_, ThreadCpuNs() - cpu_start);
    if (progress != StoreCopy::Progress::kCopying) SendCopy(progress);
}

std::string HttpServer::CopyMetrics() const {
    char text[1536];
    std::snprintf(text, sizeof text,
                  "# HELP mcukeeper_backups_sent_total Copies of the store (/backup) sent whole.\n"
                  "# TYPE mcukeeper_backups_sent_total counter\n"
                  "mcukeeper_backups_sent_total %llu\n"
                  "# HELP mcukeeper_backups_cut_total Copies of the store (/backup) reset before "
                  "they were out, by reason: too_slow (taken at under 4 KiB/s), client (nothing "
                  "taken for 3 s, or the client gone).\n"
                  "# TYPE mcukeeper_backups_cut_total counter\n"
                  "mcukeeper_backups_cut_total{reason=\"too_slow\"} %llu\n"
                  "mcukeeper_backups_cut_total{reason=\"client\"} %llu\n"
                  "# HELP mcukeeper_backup_step_seconds_max The longest one pass of the loop spent "
                  "on a copy (/backup) since the start.\n"
                  "# TYPE mcukeeper_backup_step_seconds_max gauge\n"
                  "mcukeeper_backup_step_seconds_max %.6f\n"
                  "# HELP mcukeeper_backup_step_cpu_seconds_max The most CPU time one pass of "
                  "the loop spent on a copy (/backup) since the start.\n"
                  "# TYPE mcukeeper_backup_step_cpu_seconds_max gauge\n"
                  "mcukeeper_backup_step_cpu_seconds_max %.6f\n",
                  static_cast<unsigned long long>(copies_sent_),
                  static_cast<unsigned long long>(copies_too_slow_),
                  static_cast<unsigned long long>(copies_given_up_),
                  static_cast<double>(longest_copy_step_ns_) / 1e9,
                  static_cast<double>(longest_copy_step_cpu_ns_) / 1e9);
    return text;
}

void HttpServer::SendCopy(StoreCopy::Progress progress) {
    unsigned status = MHD_HTTP_OK;
    MHD_Response* response = nullptr;
    if (progress == StoreCopy::Progress::kDone) {
        std::uint64_t size = 0;
        const int fd = copy_->TakeFile(size);
        response = MHD_create_response_from_fd64(size, fd);  // closes fd
        if (response == nullptr) close(fd);
        if (response != nullptr) {
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                    "application/vnd.sqlite3");
            // Closed once it is out, in order: the kernel sends what it still
            // holds of it, however long the client takes for that, instead
            // of the connection waiting for another request with the tail
            // of the copy unsent.
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
        }
    }
    if (response == nullptr) {
        status = progress == StoreCopy::Progress::kNoRoom ? MHD_HTTP_INSUFFICIENT_STORAGE
                                                          : MHD_HTTP_INTERNAL_SERVER_ERROR;
        const std::string body = "no copy: " + copy_->failure() + "\n";
        response = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                   MHD_RESPMEM_MUST_COPY);
        if (response != nullptr) {
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                    "text/plain; charset=utf-8");
        }
    }
    copy_.reset();
    if (response != nullptr) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        MHD_queue_response(copy_for_, status, response);
        MHD_destroy_response(response);
    }
    if (copy_peer_ != nullptr) {
        if (status == MHD_HTTP_OK) {
            // Its rate is checked from the end of its first second on.
            copy_peer_->copy_check_at = NowMs() + 1000;
        } else {
            // An error's answer is a reply like any other.
            copy_peer_->copy = false;
            copy_peer_->since = NowMs();
            if (copy_peer_->fd >= 0) CloseInOrder(copy_peer_->fd);
            copy_peer_ = nullptr;
        }
    }
    MHD_resume_connection(copy_for_);
    copy_for_ = nullptr;
}

HttpServer::Answer HttpServer::Registrations(const char* after, const char* limit) {
    Answer answer;
    answer.content_type = "application/json";
    std::size_t size = kDefaultRegistrationsPage;
    if (limit != nullptr) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long n = std::strtoull(limit, &end, 10);
        if (*limit < '0' || *limit > '9' || *end != '\0' || errno != 0 || n == 0 ||
            n > kMaxRegistrationsPage) {
            answer.status = MHD_HTTP_BAD_REQUEST;
            answer.body =
                "{\"error\":\"limit must be 1.." + std::to_string(kMaxRegistrationsPage) + "\"}\n";
            return answer;
        }
        size = static_cast<std::size_t>(n);
    }
    return FirstSlice(
        std::make_unique<RegistrationsPage>(backend_, after != nullptr ? after : "", size));
}

HttpServer::Answer HttpServer::FirstSlice(std::unique_ptr<RegistrationsPage> page) {
    // The first slice here, so that a store that cannot list gets its
    // status; the rest as the client takes it.
    Answer answer;
    answer.content_type = "application/json";
    const std::int64_t start = NowNs();
    const bool listed = page->RenderSlice(answer.body);
    Rendered(NowNs() - start);
    if (!listed) {
        answer.status = MHD_HTTP_SERVICE_UNAVAILABLE;
        answer.body = "{\"error\":\"this store cannot list its registrations now\"}\n";
        return answer;
    }
    answer.wait = page->waiting();
    if (answer.wait || !page->done()) answer.page = std::move(page);
    return answer;
}

}  // namespace mcukeeper
