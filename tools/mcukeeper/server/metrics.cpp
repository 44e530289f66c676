/*
 * Turns the keeper's counters, gauges and histograms into the Prometheus text format, and keeps
 * the batch accounting that feeds them. Histogram stores one count per bucket plus a running sum,
 * and rebuilds the cumulative counts only when rendered. KeeperMetrics holds references to the
 * shared KeeperStats and Readiness. RecordBatch judges each answered batch, tells readiness the
 * verdict and updates the counts and histograms. RenderMetrics walks the stats in a fixed order
 * and builds the whole page as one string through Append. Each Append call formats at most 511
 * characters.
 */
#include "server/metrics.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "core/wire.h"

namespace mcukeeper {

namespace {

// Batches are at most as large as the connections held; commits take from
// well under a millisecond (SQLite in memory) to seconds (a disk or a
// database server in trouble).
std::vector<double> BatchSizeBounds() { return {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024}; }
// Both lists must stay ascending, because Histogram::Observe stops at the first bound that is not
// below the value.
std::vector<double> CommitSecondsBounds() {
    return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
            0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};
}

// A label value as the text format wants it: backslash, double quote and
// line break escaped.
std::string LabelValue(const std::string& text) {
    // Example: the text a"b followed by a line break and c becomes a\"b\nc, with the line break
    // turned into two characters.
    std::string out;
    for (const char c : text) {
        // A backslash is added in front of a backslash or a quote, and the character itself is
        // then appended further down.
        if (c == '\\' || c == '"') out += '\\';
        // A line break is written as the two characters \n, and continue keeps the raw break out
        // of the output.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Uses wall-clock time with a fractional part, because the start and reload timestamps are shown
// as Unix time rather than monotonic time.
double RealTimeSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The attribute has the compiler check the arguments against the format as for printf: argument 2
// is the format and the variable arguments start at 3.
void Append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string& out, const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // vsnprintf returns the length it would have written. Example: with n = 600, only the 511
    // characters that fit are appended. When n is 0 or negative, nothing is appended.
    if (n > 0) out.append(line, static_cast<std::size_t>(n) < sizeof line ? n : sizeof line - 1);
}

// Writes the HELP line and then the TYPE line, with the name repeated in each.
void Header(std::string& out, const char* name, const char* type, const char* help) {
    Append(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// A metric without labels: its header followed by one sample line.
void Single(std::string& out, const char* name, const char* type, const char* help,
            std::uint64_t value) {
    Header(out, name, type, help);
    Append(out, "%s %" PRIu64 "\n", name, value);
}

// One histogram's series; `labels` ("" or `a="x",b="y"`) go before `le`.
void RenderHistogramSeries(std::string& out, const char* name, const std::string& labels,
                           const Histogram& h) {
    // The comma separates the caller's labels from le, and is left out when there are no labels.
    const char* comma = labels.empty() ? "" : ",";
    // Example: with bounds {1,2} and observations 0.5, 1.5 and 3, the lines read le="1" 1, le="2"
    // 2 and le="+Inf" 3.
    for (std::size_t i = 0; i < h.bounds().size(); ++i) {
        Append(out, "%s_bucket{%s%sle=\"%g\"} %" PRIu64 "\n", name, labels.c_str(), comma,
               h.bounds()[i], h.CumulativeCount(i));
    }
    // Passing bounds().size() reaches the bucket above every bound, so this is the total count,
    // used for both +Inf and _count.
    const std::uint64_t count = h.CumulativeCount(h.bounds().size());
    Append(out, "%s_bucket{%s%sle=\"+Inf\"} %" PRIu64 "\n", name, labels.c_str(), comma, count);
    // The _sum and _count lines carry the labels in braces but no le, and with no labels they
    // carry the bare name.
    const std::string braced = labels.empty() ? "" : "{" + labels + "}";
    Append(out, "%s_sum%s %.9g\n", name, braced.c_str(), h.Sum());
    Append(out, "%s_count%s %" PRIu64 "\n", name, braced.c_str(), count);
}

void RenderHistogram(std::string& out, const char* name, const char* help, const Histogram& h) {
    Header(out, name, "histogram", help);
    RenderHistogramSeries(out, name, "", h);
}

void SignedGauge(std::string& out, const char* name, const char* help, std::int64_t value) {
    Header(out, name, "gauge", help);
    // The cast makes the value match %lld whatever type std::int64_t is on the platform.
    Append(out, "%s %lld\n", name, static_cast<long long>(value));
}

// CPU seconds (user and system) and resident bytes from /proc/self/stat.
bool ReadProcessStat(double& cpu_seconds, double& resident_bytes) {
    // The file exists only on Linux. When it can't be opened the function returns false, and
    // RenderMetrics leaves out the CPU and memory lines.
    std::FILE* f = std::fopen("/proc/self/stat", "r");
    if (f == nullptr) return false;
    char buffer[1024];
    // Reads at most 1023 bytes and ends them with a terminator. An empty read finds no ')' and
    // returns false.
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    buffer[n] = '\0';
    // The command name may hold spaces and parentheses: fields are counted
    // from the last ')'.
    const char* p = nullptr;
    for (const char* q = buffer; *q != '\0'; ++q) {
        if (*q == ')') p = q;
    }
    if (p == nullptr) return false;
    // utime and stime are fields 14 and 15, counted in clock ticks. The resident size is field 24,
    // counted in pages.
    unsigned long long utime = 0, stime = 0;
    long long rss_pages = 0;
    // Fields 3.. after ") ": state, then 11 numbers before utime (field 14).
    if (std::sscanf(p + 1,
                    " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d %*d "
                    "%*d %*u %*u %lld",
                    &utime, &stime, &rss_pages) != 3) {
        // Returns false when the text after ')' doesn't yield all three numbers.
        return false;
    }
    // Example: 250 + 50 ticks at 100 ticks a second gives 3.0 seconds, and 1000 pages of 4096
    // bytes gives 4096000 bytes.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    cpu_seconds = static_cast<double>(utime + stime) / ticks;
    resident_bytes = static_cast<double>(rss_pages) * static_cast<double>(sysconf(_SC_PAGESIZE));
    return true;
}

// Counts the entries in /proc/self/fd, skipping "." and "..". Returns -1 when the directory can't
// be opened, and the gauge is then left out.
long CountOpenDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    long count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    // The open directory stream holds a descriptor that is listed in the directory itself, so it
    // is taken off the count.
    return count - 1;  // not the one opendir holds
}

}  // namespace

std::vector<double> RequestSecondsBounds() {
    return {0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
            0.05,    0.1,    0.25,    0.5,    1,     2.5,    5,     10};
}

// There is one bucket more than there are bounds, and that last bucket takes every value above the
// highest bound.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(bounds_.size() + 1) {}

void Histogram::Observe(double value) {
    std::size_t i = 0;
    while (i < bounds_.size() && value > bounds_[i]) ++i;
    buckets_[i].Add();
    sum_ += value;
}

std::uint64_t Histogram::CumulativeCount(std::size_t i) const {
    std::uint64_t total = 0;
    // Adds up buckets 0 through i. The check j < buckets_.size() caps any i past the last bucket
    // at the total.
    for (std::size_t j = 0; j <= i && j < buckets_.size(); ++j) total += buckets_[j].Get();
    return total;
}

// The reload timestamp starts at the start time, so the gauge shows the start until a reload
// takes.
KeeperMetrics::KeeperMetrics(KeeperStats& counts, Readiness& told)
    : stats(counts),
      readiness(told),
      batch_sizes(BatchSizeBounds()),
      commit_seconds(CommitSecondsBounds()),
      start_time(RealTimeSeconds()),
      config_last_reload_success_time(start_time) {}

// A failed reload only clears the flag, so the timestamp of the last success stays as it was.
void KeeperMetrics::RecordReload(bool successful) {
    config_last_reload_successful = successful;
    if (successful) config_last_reload_success_time = RealTimeSeconds();
}

void KeeperMetrics::RecordBatch(const Backend::Item* items, std::size_t count, double seconds) {
    // Every verdict goes to readiness first. A failed batch is then counted and nothing else about
    // it is recorded.
    const BatchVerdict verdict = JudgeBatch(items, count);
    readiness.Observe(verdict);
    if (verdict == BatchVerdict::kFailed) {
        stats.batches_failed.Add();
        return;
    }
    stats.batches_committed.Add();
    batch_sizes.Observe(static_cast<double>(count));
    commit_seconds.Observe(seconds);
    // Only a batch that wrote something can change the registration total, so kWroteNothing
    // returns after the histograms.
    if (verdict == BatchVerdict::kWroteNothing) return;
    std::int64_t change = 0;
    // Counts +1 for each sent and accepted register and -1 for each sent and accepted unregister.
    // Example: 3 accepted registers, 1 accepted unregister and 1 refused register give +2.
    for (std::size_t i = 0; i < count; ++i) {
        const Reply& reply = *items[i].reply;
        if (reply.send && reply.accepted && reply.operation == Operation::kRegister) ++change;
        if (reply.send && reply.accepted && reply.operation == Operation::kUnregister) --change;
    }
    // The gauge is read and written back only when the net change is non-zero.
    if (change != 0) stats.registrations.Set(stats.registrations.Get() + change);
}

// log_lines_dropped comes in as an argument because it is not kept in KeeperStats. The 64 KiB
// reserve lets most pages grow without reallocating.
std::string RenderMetrics(const KeeperMetrics& metrics, std::uint64_t log_lines_dropped) {
    const KeeperStats& s = metrics.stats;
    std::string out;
    out.reserve(65536);
    Header(out, "mcukeeper_requests_total", "counter",
           "Requests answered, by operation and outcome (ack, or the refusal code), counted as "
           "each reply goes out.");
    // Writes one line for every pair of operation and outcome, even at zero, so each series exists
    // from the start. Outcome 0 is labelled ack, and any other outcome carries its refusal code as
    // a number.
    for (std::size_t op = 0; op < KeeperStats::kOperations; ++op) {
        for (std::size_t outcome = 0; outcome <= KeeperStats::kMaxRefusalCode; ++outcome) {
            const std::string label = outcome == 0 ? "ack" : std::to_string(outcome);
            Append(out, "mcukeeper_requests_total{operation=\"%s\",outcome=\"%s\"} %" PRIu64 "\n",
                   kCountedOperations[op].label, label.c_str(), s.requests[op][outcome].Get());
        }
    }
    Header(out, "mcukeeper_request_duration_seconds", "histogram",
           "Seconds from a request read whole to its reply written whole (or given up, the "
           "client gone), by operation and outcome as in mcukeeper_requests_total; each "
           "series' count equals that counter once the replies counted are out.");
    // Walks the same grid as the counter above. The label text is built without braces so that
    // RenderHistogramSeries can add le after it.
    for (std::size_t op = 0; op < KeeperStats::kOperations; ++op) {
        for (std::size_t outcome = 0; outcome <= KeeperStats::kMaxRefusalCode; ++outcome) {
            const std::string labels = std::string("operation=\"") + kCountedOperations[op].label +
                                       "\",outcome=\"" +
                                       (outcome == 0 ? "ack" : std::to_string(outcome)) + "\"";
            RenderHistogramSeries(out, "mcukeeper_request_duration_seconds", labels,
                                  s.request_seconds[op][outcome]);
        }
    }
    Single(out, "mcukeeper_requests_unknown_type_total", "counter",
           "Request frames of a type the keeper does not serve.", s.unknown_type.Get());
    Single(out, "mcukeeper_connections_accepted_total", "counter",
           "Connections accepted on the protocol port.", s.connections_accepted.Get());
    SignedGauge(out, "mcukeeper_connections_open",
                "Connections on the protocol port holding a slot now (reading a request, "
                "waiting for the store, writing or finishing a reply).",
                s.connections_open.Get());
    SignedGauge(out, "mcukeeper_connections_max",
                "Connection slots on the protocol port (--max-connections, after the descriptor "
                "limit): at this many open, each newcomer closes an idle connection.",
                s.max_connections.Get());
    SignedGauge(out, "mcukeeper_connections_per_source_max",
                "Connections one source address may hold at once "
                "(--max-connections-per-source, at most the slots).",
                s.max_connections_per_source.Get());
    Single(out, "mcukeeper_connections_closed_at_deadline_total", "counter",
           "Connections closed when their deadline passed.", s.closed_at_deadline.Get());
    Single(out, "mcukeeper_connections_evicted_total", "counter",
           "Connections closed to make room for a newcomer.", s.evicted.Get());
    // One header covers the two labelled samples that follow, one for each refusal reason.
    Header(out, "mcukeeper_connections_refused_total", "counter",
           "Connections closed at accept, by reason: allow_list (source not allowed), "
           "per_source (the source holds its maximum).");
    Append(out, "mcukeeper_connections_refused_total{reason=\"allow_list\"} %" PRIu64 "\n",
           s.refused_by_allow_list.Get());
    Append(out, "mcukeeper_connections_refused_total{reason=\"per_source\"} %" PRIu64 "\n",
           s.refused_per_source.Get());
    Single(out, "mcukeeper_batches_committed_total", "counter",
           "Batches of requests committed to the store.", s.batches_committed.Get());
    Single(out, "mcukeeper_batches_failed_total", "counter",
           "Batches the store failed to commit (their requests were refused with code 5).",
           s.batches_failed.Get());
    RenderHistogram(out, "mcukeeper_batch_size", "Requests per committed batch.",
                    metrics.batch_sizes);
    RenderHistogram(out, "mcukeeper_commit_seconds",
                    "Seconds from handing a batch to the store until its commit was answered.",
                    metrics.commit_seconds);
    // Every store failure fails its batch: one count under two names.
    Single(out, "mcukeeper_store_errors_total", "counter", "Store failures.",
           s.batches_failed.Get());
    Header(out, "mcukeeper_database_reachable", "gauge",
           "1 while the store can be reached (a PostgreSQL connection is up; always for "
           "SQLite), else 0. Readiness is mcukeeper_ready.");
    // This gauge and mcukeeper_ready are written with Append after their own headers, not through
    // SignedGauge.
    Append(out, "mcukeeper_database_reachable %lld\n",
           static_cast<long long>(s.database_reachable.Get()));
    Header(out, "mcukeeper_ready", "gauge",
           "1 while the keeper serves and a registration can be committed now, as far as the "
           "keeper knows (what /readyz says), else 0 (also while it stops).");
    Append(out, "mcukeeper_ready %lld\n", static_cast<long long>(s.ready.Get()));
    SignedGauge(out, "mcukeeper_registrations",
                "Registrations in the registry: exact for SQLite; for PostgreSQL the registry's "
                "total as read from the database at most a few seconds ago, plus this keeper's "
                "own changes since.",
                s.registrations.Get());
    SignedGauge(out, "mcukeeper_registrations_max",
                "Registrations the registry may hold (--max-endpoints); registering more is "
                "refused with code 6.",
                s.max_endpoints.Get());
    // The WAL gauge appears only when store_log_bytes is set and returns a value of 0 or more.
    // Otherwise the metric is left out entirely.
    if (const std::int64_t log_bytes = metrics.store_log_bytes ? metrics.store_log_bytes() : -1;
        log_bytes >= 0) {
        SignedGauge(out, "mcukeeper_store_wal_bytes",
                    "Size of the SQLite store's write-ahead log file in bytes.", log_bytes);
    }
    Single(out, "mcukeeper_log_lines_dropped_total", "counter",
           "Log lines dropped because standard error was not read in time.", log_lines_dropped);
    Single(out, "mcukeeper_log_lines_left_out_total", "counter",
           "Lines about single connections left out beyond 5 a second (log-lines-left-out in "
           "the summary line).",
           s.event_lines_left_out.Get());
    Single(out, "mcukeeper_connections_reset_at_drain_limit_total", "counter",
           "Connections reset without their reply when a stop's drain reached --drain-ms "
           "(drain-limit-reset in the summary line).",
           s.reset_at_drain_limit.Get());
    Header(out, "mcukeeper_http_connections_refused_total", "counter",
           "HTTP connections closed at accept, by reason: allow_list (source not in "
           "--http-allow).");
    Append(out, "mcukeeper_http_connections_refused_total{reason=\"allow_list\"} %" PRIu64 "\n",
           s.http_refused_by_allow_list.Get());
    Header(out, "mcukeeper_http_big_replies_refused_total", "counter",
           "Big HTTP replies (listing pages, metrics) not given, by reason: places_held (503, "
           "every big-reply place held), too_slow (reset, taken below the minimum rate).");
    Append(out, "mcukeeper_http_big_replies_refused_total{reason=\"places_held\"} %" PRIu64 "\n",
           s.http_big_replies_turned_away.Get());
    Append(out, "mcukeeper_http_big_replies_refused_total{reason=\"too_slow\"} %" PRIu64 "\n",
           s.http_big_replies_too_slow.Get());
    Single(out, "mcukeeper_config_last_reload_successful", "gauge",
           "1 when the last reload of the settings file (SIGHUP) took, or none was tried; 0 when "
           "it left the running settings as they were.",
           metrics.config_last_reload_successful ? 1 : 0);
    Header(out, "mcukeeper_config_last_reload_success_timestamp_seconds", "gauge",
           "When the settings last took, Unix time: the start, or the last reload that took.");
    Append(out, "mcukeeper_config_last_reload_success_timestamp_seconds %.3f\n",
           metrics.config_last_reload_success_time);

    Header(out, "mcukeeper_build_info", "gauge",
           "Always 1; the label version is the keeper's version.");
    // The version is escaped as a label value, and an empty version is shown as "unknown".
    Append(out, "mcukeeper_build_info{version=\"%s\"} 1\n",
           LabelValue(metrics.version.empty() ? "unknown" : metrics.version).c_str());

    double cpu = 0, resident = 0;
    // The CPU and memory lines depend on reading /proc/self/stat. The descriptor gauge below is
    // decided on its own.
    if (ReadProcessStat(cpu, resident)) {
        Header(out, "process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.");
        Append(out, "process_cpu_seconds_total %.6g\n", cpu);
        Header(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        Append(out, "process_resident_memory_bytes %.17g\n", resident);
    }
    const long fds = CountOpenDescriptors();
    if (fds >= 0) {
        Header(out, "process_open_fds", "gauge", "Number of open file descriptors.");
        Append(out, "process_open_fds %ld\n", fds);
    }
    Header(out, "process_start_time_seconds", "gauge",
           "Start time of the process since the Unix epoch in seconds.");
    // The start time is the wall-clock time taken when KeeperMetrics was constructed.
    Append(out, "process_start_time_seconds %.3f\n", metrics.start_time);
    return out;
}

}  // namespace mcukeeper
