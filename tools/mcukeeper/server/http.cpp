#include "server/http.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/ids.h"

namespace mcukeeper {

namespace {

// Connections served at once; more wait in the listen queue. A scraper and
// an operator's few requests need far fewer.
constexpr unsigned kMaxHttpConnections = 32;
// Seconds a connection may sit idle, or with a reader that takes nothing,
// before it is closed.
constexpr unsigned kHttpTimeoutSeconds = 5;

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

MHD_Result Handle(void* context, MHD_Connection* connection, const char* url, const char* method,
                  const char* /*version*/, const char* /*upload_data*/,
                  std::size_t* upload_data_size, void** /*request_state*/) {
    auto* server = static_cast<HttpServer*>(context);
    HttpServer::Answer answer;
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
        std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
        answer.status = MHD_HTTP_METHOD_NOT_ALLOWED;
        answer.body = "only GET and HEAD\n";
    } else if (*upload_data_size != 0) {
        answer.status = MHD_HTTP_BAD_REQUEST;
        answer.body = "no request body expected\n";
    } else {
        answer = server->Get(
            url, MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "after"),
            MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "limit"));
    }
    MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(),
                                                             MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (answer.status == MHD_HTTP_METHOD_NOT_ALLOWED) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    const MHD_Result queued = MHD_queue_response(connection, answer.status, response);
    MHD_destroy_response(response);
    return queued;
}

}  // namespace

HttpServer::~HttpServer() {
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

bool HttpServer::Start(const std::string& address, std::uint16_t port, std::string& error) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
        error = "not an IPv4 address: " + address;
        return false;
    }
    // No MHD_USE_INTERNAL_POLLING_THREAD: the loop drives it (see http.h).
    // No MHD_USE_ERROR_LOG: its messages would bypass the non-blocking log.
    errno = 0;
    daemon_ = MHD_start_daemon(MHD_USE_EPOLL, port, nullptr, nullptr, &Handle, this,
                               MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&where),
                               MHD_OPTION_CONNECTION_LIMIT, kMaxHttpConnections,
                               MHD_OPTION_CONNECTION_TIMEOUT, kHttpTimeoutSeconds, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        error = "cannot serve HTTP on " + address + ":" + std::to_string(port) + ": " +
                std::strerror(errno != 0 ? errno : EADDRINUSE);
        return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info != nullptr ? info->port : port;
    return true;
}

int HttpServer::Descriptor() const {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    return info != nullptr ? info->epoll_fd : -1;
}

std::int64_t HttpServer::WakeAt(std::int64_t now) const {
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (MHD_get_timeout(daemon_, &ms) != MHD_YES) return -1;
    return now + static_cast<std::int64_t>(std::min<MHD_UNSIGNED_LONG_LONG>(ms, 60000));
}

unsigned HttpServer::Connections() const {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    return info != nullptr ? info->num_connections : 0;
}

void HttpServer::Serve() {
    // At the cap, libmicrohttpd takes its listening socket out of its epoll
    // set, and puts it back only at the start of a run. When this run
    // closed connections below the cap, one more run puts it back; without
    // it, clients in the listen queue would wait for an event that never
    // comes.
    const unsigned before = Connections();
    MHD_run(daemon_);
    if (before >= kMaxHttpConnections && Connections() < kMaxHttpConnections) MHD_run(daemon_);
}

HttpServer::Answer HttpServer::Get(const std::string& path, const char* after, const char* limit) {
    Answer answer;
    if (path == "/metrics") {
        answer.content_type = "text/plain; version=0.0.4; charset=utf-8";
        answer.body = RenderMetrics(metrics_, log_.dropped_total());
    } else if (path == "/healthz") {
        // Answered by the loop itself: that it answers is the news.
        answer.body = "ok\n";
    } else if (path == "/readyz") {
        // What the loop decided at the end of this pass (server/readiness.h),
        // the same figure as the metric.
        if (metrics_.stats.database_reachable.Get() != 0) {
            answer.body = "ready\n";
        } else {
            answer.status = MHD_HTTP_SERVICE_UNAVAILABLE;
            answer.body =
                "not ready: a registration cannot be committed now (the store is "
                "unreachable, refuses writes, or a commit is waiting too long)\n";
        }
    } else if (path == "/registrations") {
        answer = Registrations(after, limit);
    } else {
        answer.status = MHD_HTTP_NOT_FOUND;
        answer.body = "not found; try /metrics, /healthz, /readyz or /registrations\n";
    }
    return answer;
}

HttpServer::Answer HttpServer::Registrations(const char* after, const char* limit) {
    Answer answer;
    answer.content_type = "application/json";
    std::size_t page = kDefaultRegistrationsPage;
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
        page = static_cast<std::size_t>(n);
    }
    // One more than the page, to know whether another page follows.
    std::vector<Registration> found;
    if (!backend_.List(after != nullptr ? after : "", page + 1, found)) {
        answer.status = MHD_HTTP_SERVICE_UNAVAILABLE;
        answer.body = "{\"error\":\"this store cannot list its registrations now\"}\n";
        return answer;
    }
    const bool more = found.size() > page;
    if (more) found.resize(page);
    std::string& out = answer.body;
    out.reserve(found.size() * (kMaxIdLength + 48) + 64);
    out += "{\"registrations\":[";
    for (std::size_t i = 0; i < found.size(); ++i) {
        out += i == 0 ? "\n" : ",\n";
        out += "{\"id\":";
        AppendJsonString(out, found[i].id);
        out += ",\"registered_at\":\"" + Utc(found[i].registered_at) + "\"}";
    }
    out += "\n]";
    if (more) {
        out += ",\"next_after\":";
        AppendJsonString(out, found.back().id);
    }
    out += "}\n";
    return answer;
}

}  // namespace mcukeeper
