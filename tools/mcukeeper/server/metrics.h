// The keeper's figures for its metrics page: the running counts, gauges and
// request durations (server/stats.h), histograms of the committed batches'
// sizes and commit times, and the page itself in the Prometheus text format
// (version 0.0.4).
#ifndef MCUKEEPER_SERVER_METRICS_H
#define MCUKEEPER_SERVER_METRICS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/backend.h"
#include "server/readiness.h"
#include "server/stats.h"

namespace mcukeeper {

struct KeeperMetrics {
    // Tells `told` (readiness) what each answered batch showed of the store.
    KeeperMetrics(KeeperStats& counts, Readiness& told);

    // A batch the backend has answered, its replies final, `seconds` after
    // it was handed over: counts the batch as committed (its size and
    // time) or failed, and the registrations it added or removed. (Each
    // request's outcome is counted as its reply goes out.)
    void RecordBatch(const Backend::Item* items, std::size_t count, double seconds);
    // A reload of the settings (SIGHUP) that took, or left them as they were.
    void RecordReload(bool successful);

    KeeperStats& stats;
    Readiness& readiness;
    Histogram batch_sizes;     // requests per committed batch
    Histogram commit_seconds;  // from handing a batch over to its answer
    double start_time;         // Unix time, seconds
    std::string version;       // the build's, for mcukeeper_build_info
    // The last reload's outcome (true at start: the settings then took), and
    // when settings last took (at start, or at the last good reload).
    bool config_last_reload_successful = true;
    double config_last_reload_success_time;  // Unix time, seconds
    // The size of the store's write-ahead log in bytes, read at each
    // rendering (absent, or -1: no such log, no metric).
    std::function<std::int64_t()> store_log_bytes;
};

// The metrics page: `metrics` and the log lines dropped so far, then the
// process's own figures read from /proc.
std::string RenderMetrics(const KeeperMetrics& metrics, std::uint64_t log_lines_dropped);

}  // namespace mcukeeper

#endif  // MCUKEEPER_SERVER_METRICS_H
