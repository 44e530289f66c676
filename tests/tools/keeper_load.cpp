/*
 * Drives running keepers with raw protocol requests and records what they answered. Ask sends one
 * request on a fresh connection and parses the reply, and Register, Load's workers and Verify all
 * go through it. Load runs one thread per index. Each thread registers ids of its own, unregisters
 * every third, and keeps a private list that is appended to the shared ledger under the mutex only
 * when the thread returns. Verify replays that ledger as unregistrations. AddressFlood owns a
 * thread that runs from construction until Stop, and ConnectFrom is a standalone socket helper.
 */
#include "keeper_load.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>

#include "process_util.h"

namespace keeperload {

Answer Ask(std::uint16_t port, const qtest::bytes::Bytes& request, int timeout_ms) {
    Answer answer;
    testutil::RawClient client(port);
    // When the connection or the send fails, sent stays false, so callers can tell that the
    // request never left and cannot have been applied.
    if (!client.connected() || !client.Send(request)) return answer;
    answer.sent = true;
    bool closed = false;
    answer.reply = qtest::bytes::Parse(client.ReadAll(timeout_ms, closed));
    return answer;
}

int Register(std::uint16_t port, const std::string& id) {
    return Ask(port, qtest::bytes::Reg(id)).code();
}

AddressFlood::AddressFlood(std::uint16_t port, int sources, int per_source,
                           qtest::bytes::Bytes first, int per_second)
    : thread_([=] { Run(port, sources, per_source, first, per_second); }) {}

void AddressFlood::Stop() {
    stop_ = true;
    // The joinable check lets Stop run twice, once explicitly and again from the destructor.
    if (thread_.joinable()) thread_.join();
}

void AddressFlood::Run(std::uint16_t port, int sources, int per_source,
                       const qtest::bytes::Bytes& first, int per_second) {
    std::vector<std::deque<std::unique_ptr<testutil::RawClient>>> held(sources);
    const auto start = std::chrono::steady_clock::now();
    for (long n = 0; !stop_; ++n) {
        if (per_second > 0) {
            // Connection n is due n / per_second seconds after start; for example, with per_second
            // 200, n = 3 is due at 15000 µs. Sleeping in 1 ms steps keeps Stop responsive.
            const auto due = start + std::chrono::microseconds(n * 1000000 / per_second);
            while (!stop_ && std::chrono::steady_clock::now() < due) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // Sources are used round robin, and the source number is split into the last two octets;
        // for example, source 300 gives 127.4.1.44.
        const int source = static_cast<int>(n % sources);
        const std::string address =
            "127.4." + std::to_string(source / 256) + "." + std::to_string(source % 256);
        auto& own = held[source];
        // Destroying the oldest client closes its connection, so each source never holds more than
        // per_source connections at once.
        if (static_cast<int>(own.size()) >= per_source) own.pop_front();
        auto client = std::make_unique<testutil::RawClient>(port, address.c_str(), 500);
        // Only connections that both connected and sent first are counted, but failed clients are
        // held as well.
        if (client->connected() && client->Send(first)) ++opened_;
        own.push_back(std::move(client));
    }
}

Load::Load(std::string tag, int threads, std::function<std::uint16_t(int)> port_of)
    : tag_(std::move(tag)), threads_(threads), port_of_(std::move(port_of)) {}

Load::~Load() { Stop(); }

void Load::Start() {
    stop_ = false;
    // Stop clears workers_, so Start can be called again after it.
    for (int t = 0; t < threads_; ++t) workers_.emplace_back([this, t] { Run(t); });
}

void Load::Stop() {
    stop_ = true;
    // Each worker adds its ids to ledger_ only as it returns, so Ledger is complete only after
    // Stop.
    for (auto& w : workers_) w.join();
    workers_.clear();
}

std::vector<std::pair<std::string, State>> Load::Ledger() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ledger_;
}

void Load::Run(int thread) {
    std::vector<std::pair<std::string, State>> mine;
    // Applies one request to the ledger entry `index`; `add` tells which.
    auto apply = [&](std::size_t index, bool add) {
        // mine belongs to this thread alone, so the index and the state need no lock.
        auto& [id, state] = mine[index];
        const Answer answer =
            Ask(port_of_(thread), add ? qtest::bytes::Reg(id) : qtest::bytes::Unreg(id));
        const int code = answer.code();
        if (code == 0) {
            state = add ? State::kPresent : State::kAbsent;
            ++acked_;
        } else if (code == 5) {
            ++refused_storage_;  // the batch was not applied: state as before
            // A storage refusal normally leaves the state as it was.
            if (refusals_in_doubt_) state = State::kUnknown;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // as clients would
        } else if (code < 0) {
            // A request that never went out cannot have been applied, so the state changes only if
            // it was sent.
            if (answer.sent) state = State::kUnknown;
            ++unanswered_;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else {
            ++unexpected_;
            state = State::kUnknown;
        }
    };
    for (long i = 0; !stop_; ++i) {
        mine.emplace_back(tag_ + "-" + std::to_string(thread) + "-" + std::to_string(i),
                          State::kAbsent);
        apply(mine.size() - 1, true);
        // Every third id is unregistered again right after.
        if (i % 3 == 2 && mine.back().second == State::kPresent) apply(mine.size() - 1, false);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ledger_.insert(ledger_.end(), mine.begin(), mine.end());
}

std::vector<std::string> Verify(std::uint16_t port,
                                const std::vector<std::pair<std::string, State>>& ledger,
                                int threads) {
    std::mutex mutex;
    std::vector<std::string> problems;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // Thread t checks indices t, t + threads, and so on; for example, with 8 threads,
            // thread 3 checks 3, 11, 19.
            for (std::size_t i = static_cast<std::size_t>(t); i < ledger.size();
                 i += static_cast<std::size_t>(threads)) {
                const auto& [id, state] = ledger[i];
                const int code = Ask(port, qtest::bytes::Unreg(id)).code();
                // An unknown state accepts either an ACK or code 3. Any other code, including -1
                // for no reply, is reported as a problem.
                const bool ok = state == State::kPresent  ? code == 0
                                : state == State::kAbsent ? code == 3
                                                          : (code == 0 || code == 3);
                if (!ok) {
                    std::lock_guard<std::mutex> lock(mutex);
                    problems.push_back(id + ": expected " +
                                       (state == State::kPresent  ? "present"
                                        : state == State::kAbsent ? "absent"
                                                                  : "present or absent") +
                                       ", unregistration answered " + std::to_string(code));
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    return problems;
}

int ConnectFrom(std::uint32_t source, std::uint16_t port) {
    // Because the socket is non-blocking, connect returns EINPROGRESS instead of waiting, and this
    // is treated as success.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding first fixes source as the local address, with port 0 so the system picks the local
    // port.
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace keeperload
