// The keeper's HTTP side (--http): metrics, health and the registrations,
// served by libmicrohttpd from the keeper's own event loop.
//
// Why the loop and not a thread of its own: /registrations reads the store,
// and the SQLite store's one connection (the file is locked to it) belongs
// to the loop; on the loop's thread the read falls between two batches with
// no locking at all. What keeps a scraper from slowing the protocol port:
// libmicrohttpd runs in external mode on an epoll descriptor of its own,
// which the loop watches like any other, so each pass does only the HTTP
// work that is ready, never waits on a socket, and renders at most about a
// millisecond of listing (a page is rendered a slice at a time, as the
// client takes it).
//
// What keeps /healthz answered while others hold connections open: each
// connection must have its whole request in within kHttpRequestDeadlineMs
// of its accept (or of its previous reply), however it trickles; and once
// nearly every place is held, each newcomer closes the connection that has
// waited longest for its request, whatever its address. A client that
// sends its request at once is therefore always served, also from the
// address an attacker uses (the packaged keeper serves HTTP on 127.0.0.1).
//
// What keeps big replies from holding every place: a listing page, the
// metrics (and any route that streams much) share kHttpBigReplyPlaces of
// the places; one more is answered 503 at once with Retry-After. And each
// big reply must be taken at kHttpBigReplyMinRate at least after its first
// second, counted from its request by what the client acknowledged: one
// taken slower is reset, so slow readers cannot keep their places for the
// whole reply deadline.
//
// What bounds the kernel's memory per client: a small send buffer on each
// HTTP socket, and a client that stops reading is reset (not closed in
// order), so the kernel drops what it still held for it.
//
// /backup: a copy of the store (core/store_copy.h), made a step of at most
// kCopyStepBudgetNs per pass while the loop goes on, then sent from its
// unlinked file with its length. One at a time. Its connection is exempt
// from the reply deadline, but a client that takes it at under
// kCopyMinBytesPerSecond is reset; and a copy cut short for any reason (a
// stop, a crash, that rate) ends in a reset, never in an orderly close, so
// a client cannot take a cut copy for a whole one.
#ifndef MCUKEEPER_SERVER_HTTP_H
#define MCUKEEPER_SERVER_HTTP_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log_sink.h"
#include "core/backend.h"
#include "core/store_copy.h"
#include "server/access.h"
#include "server/loop_guest.h"
#include "server/metrics.h"
#include "server/request_log.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace mcukeeper {

// The listing's page size when the request names none, and the largest.
constexpr std::size_t kDefaultRegistrationsPage = 1000;
constexpr std::size_t kMaxRegistrationsPage = 10000;

// HTTP connections held at once; more wait in the listen queue.
constexpr unsigned kHttpPlaces = 128;
// Places kept for newcomers: once more than kHttpPlaces - kHttpFreePlaces
// are held, each newcomer closes the connection that has waited longest for
// its request.
constexpr unsigned kHttpFreePlaces = 16;
// A request must be in whole this long after its connection was accepted,
// or after the previous reply on it went out.
constexpr int kHttpRequestDeadlineMs = 2000;
// A reply must be taken whole this long after its request came in.
constexpr int kHttpReplyDeadlineMs = 10000;
// Places that big replies (BigReply) may hold at once: a quarter, so that
// short requests always find places among the rest.
constexpr unsigned kHttpBigReplyPlaces = kHttpPlaces / 4;
// A big reply must be taken at this rate at least (bytes a second), counted
// from the end of its first kHttpBigReplyGraceMs with a second's worth of
// slack; one taken slower is reset. A scraper on a network takes /metrics (about 50 KB) in
// milliseconds; 4 KiB/s is slower than any link a client of ours uses,
// and a reader at that rate frees its place within the reply deadline.
constexpr std::int64_t kHttpBigReplyMinRate = 4096;
constexpr int kHttpBigReplyGraceMs = 1000;
// How often a big reply's rate is looked at.
constexpr int kHttpBigReplyLookMs = 250;
// A reply of which the client takes nothing for this long is reset.
constexpr unsigned kHttpStallSeconds = 3;
// Each HTTP socket's send buffer as asked of the kernel (which doubles it
// for its bookkeeping).
constexpr int kHttpSendBuffer = 16384;
// Listing rendered in one pass of the loop, at most (one slice more may
// start before it is used up).
constexpr std::int64_t kHttpRenderBudgetNs = 1000000;
// Copying (/backup) in one pass of the loop: a step's size is halved after
// a step over this and doubled after one under a quarter of it, so that a
// step stays well within a millisecond on a busy machine too.
constexpr std::int64_t kCopyStepBudgetNs = 250000;
// The least a client must take of a copy in each second after the first,
// or it is reset (as the client's side acknowledges it).
constexpr std::uint64_t kCopyMinBytesPerSecond = 4096;

// One page of /registrations, rendered a slice at a time: each slice reads
// the next few registrations from the store (after the last one rendered)
// and appends their JSON. From a store that answers later (a database
// server) each slice is asked for first, and rendered once it is in: the
// connection waits meanwhile, the loop does not.
class RegistrationsPage {
  public:
    // Registrations per slice: about 0.02 ms of work at 10,000 registrations
    // (http_slice_bench).
    static constexpr std::size_t kSlice = 100;
    // From a store that answers later: a round trip per slice, so larger
    // ones (still well within a pass's rendering budget).
    static constexpr std::size_t kLaterSlice = 1000;

    RegistrationsPage(Backend& backend, std::string after, std::size_t limit)
        : backend_(backend), after_(std::move(after)), left_(limit) {}
    ~RegistrationsPage();
    RegistrationsPage(const RegistrationsPage&) = delete;
    RegistrationsPage& operator=(const RegistrationsPage&) = delete;

    // Appends the next slice to `out` (the first one opens the page, the
    // last one closes it); false when the store cannot list. From a store
    // that answers later it may append nothing and leave the page
    // waiting() for the slice asked for; called again once it is in.
    bool RenderSlice(std::string& out);
    bool done() const { return done_; }
    bool waiting() const { return ticket_ != 0 && !backend_.ListAnswered(ticket_); }

  private:
    // The next slice's registrations into found_, one more than `want` to
    // know whether more follow; false when the store failed or (for a store
    // that answers later) the slice is not in yet, with ticket_ set.
    bool Fetch(std::size_t want);

    Backend& backend_;
    std::string after_;
    std::size_t left_;
    bool started_ = false;
    bool done_ = false;
    std::uint64_t ticket_ = 0;  // the slice asked for and not yet taken
    std::vector<Registration> found_;
};

class HttpServer : public LoopGuest {
  public:
    HttpServer(const KeeperMetrics& metrics, LogSink& log, Backend& backend)
        : metrics_(metrics), log_(log), backend_(backend), refusals_(log, false, metrics.stats) {}
    ~HttpServer() override;
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on `address`:`port` (IPv4, dotted; port 0 picks one), or on
    // `passed_fd` when the service manager passed a listening socket (then
    // a stop leaves its queue to the next keeper); false with `error` on
    // failure.
    bool Start(const std::string& address, std::uint16_t port, std::string& error,
               int passed_fd = -1);
    std::uint16_t port() const { return port_; }

    // The networks whose clients may connect (empty: every address); others
    // are closed at accept, unread. May be called at any time, from any
    // thread: connections accepted afterwards follow the new list, those
    // already open are left alone.
    void SetAllowList(std::vector<Network> networks);
    bool Allows(std::uint32_t host) const;
    // A connection from `peer` closed at accept, not allowed: counted, and
    // logged within the limit on lines about single connections.
    void Refused(const sockaddr_in& peer);

    // What makes the copies /backup sends (outlives the server), or null,
    // with the body of the 404 that /backup then answers.
    void SetCopies(StoreCopier* copier, std::string none) {
        copier_ = copier;
        no_copies_ = std::move(none);
    }

    int Descriptor() const override;
    std::int64_t WakeAt(std::int64_t now) const override;
    void Serve() override;
    void StopAccepting() override;
    bool Busy() const override;

    // The answer to GET `path` (query already split off into `after`,
    // `limit`, empty when absent): status, content type and body, or for a
    // listing page the page to render as the client takes it.
    struct Answer {
        unsigned status = 200;
        const char* content_type = "text/plain; charset=utf-8";
        std::string body;
        std::unique_ptr<RegistrationsPage> page;  // body is its first slice
        // The page's first slice is asked for and not in yet: no answer
        // until it is (FirstSlice).
        bool wait = false;
        // A copy of the store is to be made (StartCopy) and sent.
        bool copy = false;
        // Refused for now only: sent with Retry-After.
        bool retry_soon = false;
    };
    Answer Get(const std::string& path, const char* after, const char* limit);
    // The answer for a listing page whose first slice was waited for.
    Answer FirstSlice(std::unique_ptr<RegistrationsPage> page);
    // Whether `path` gives a big reply, one that holds a big-reply place.
    static bool BigReply(const std::string& path);
    // Takes a big-reply place for the request on `connection` (true when it
    // holds one already); false when they are all held.
    bool TakeBigPlace(MHD_Connection* connection);
    // The answer when every big-reply place is held: 503, retry soon.
    static Answer BigPlacesHeld();

    // For the libmicrohttpd callbacks (http.cpp).
    struct Peer;
    void Opened(MHD_Connection* connection, Peer*& peer);
    void Closed(Peer* peer);
    void RequestIn(MHD_Connection* connection);
    void ReplyDone(MHD_Connection* connection, bool complete);
    // Whether the current pass may render another slice; after false the
    // caller suspends `connection`, resumed on the next pass.
    bool MayRender(MHD_Connection* connection);
    void Rendered(std::int64_t ns) { render_spent_ns_ += ns; }
    // Suspends `connection` until `page`'s slice is in (the store answers
    // later); it is resumed on the pass that finds it in.
    void WaitForSlice(MHD_Connection* connection, const RegistrationsPage* page);
    // Starts the copy `connection` asked for and suspends it until the copy
    // is made; false, with the answer to send at once, when it cannot start.
    bool StartCopy(MHD_Connection* connection, Answer& refusal);

  private:
    bool passed_ = false;   // listening on a socket the service manager holds
    int quiesced_fd_ = -1;  // that socket, once a stop took it back from the daemon
    Answer Registrations(const char* after, const char* limit);
    unsigned Connections() const;
    static Peer* PeerOf(MHD_Connection* connection);
    // Resets `peer`'s connection: the kernel drops what it holds for it,
    // libmicrohttpd closes it on its next run.
    static void Reset(Peer& peer);
    // Resets `peer`'s connection at once, without a close in order first
    // (a copy cut short).
    static void Abort(Peer& peer);
    void CloseOverdue(std::int64_t now);
    // When `peer` is due: past its deadline, or (a copy on its way) for the
    // check of its rate.
    static std::int64_t DueAt(const Peer& peer);
    // Resets a copy's connection whose client took too little of it in the
    // last second; true when it did.
    static bool TooSlow(Peer& peer, std::int64_t now);
    // Gives back the big-reply place `peer` holds, if any.
    void ReleaseBigPlace(Peer& peer);
    // Whether `peer`'s big reply has been taken below the minimum rate.
    static bool BelowMinimumRate(Peer& peer, std::int64_t now);
    void MakeRoom(const Peer* newcomer);
    // One step of the copy being made; once it is made (or failed), its
    // answer is queued and its connection resumed.
    void StepCopy();
    void SendCopy(StoreCopy::Progress progress);
    // The copies' lines of the metrics page.
    std::string CopyMetrics() const;

    const KeeperMetrics& metrics_;
    const LogSink& log_;
    Backend& backend_;
    // Lines about refused connections, at most a few a second; the rest
    // counted as left out, as on the protocol port.
    RequestLog refusals_;
    MHD_Daemon* daemon_ = nullptr;
    std::uint16_t port_ = 0;

    mutable std::mutex allow_mutex_;
    std::vector<Network> allow_;

    std::vector<Peer*> peers_;
    unsigned big_replies_ = 0;  // big-reply places held
    // When the rates of the big replies are looked at next.
    std::int64_t next_rate_look_ = 0;
    // Connections suspended because the pass's rendering budget was spent.
    std::vector<MHD_Connection*> deferred_;
    // Connections suspended until the store answers for their page.
    std::vector<std::pair<MHD_Connection*, const RegistrationsPage*>> waiting_;
    std::int64_t render_spent_ns_ = 0;

    StoreCopier* copier_ = nullptr;
    std::string no_copies_ = "this keeper makes no copies of its store\n";
    std::unique_ptr<StoreCopy> copy_;     // being made
    MHD_Connection* copy_for_ = nullptr;  // suspended until copy_ is made
    Peer* copy_peer_ = nullptr;           // the connection of the one copy, made or sent
    // For the metrics page: copies sent whole, and the longest one pass
    // spent on a copy (a step, or the close and checkpoint after the last),
    // by the clock and in CPU time (which leaves out the time the machine
    // gave to others).
    std::uint64_t copies_sent_ = 0;
    // Copies reset before they were out: taken at under the least rate, or
    // given up by libmicrohttpd (the client took nothing for
    // kHttpStallSeconds, or went away).
    std::uint64_t copies_too_slow_ = 0;
    std::uint64_t copies_given_up_ = 0;
    std::int64_t longest_copy_step_ns_ = 0;
    std::int64_t longest_copy_step_cpu_ns_ = 0;  // of the loop's thread
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_SERVER_HTTP_H
