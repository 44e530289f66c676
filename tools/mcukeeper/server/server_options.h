// What the event loop is told at start (server/loop.h), and what a reload
// may change of it (Server::Reconfigure). Kept apart from the loop so that
// the table of options (options.h) can describe them without the loop.
#ifndef MCUKEEPER_SERVER_SERVER_OPTIONS_H
#define MCUKEEPER_SERVER_SERVER_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/access.h"

namespace mcukeeper {

struct ServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    int deadline_ms = 5000;
    std::size_t max_connections = 1024;
    // Connections one source address may hold at once with every slot
    // taken (capped at max_connections); more while slots are free.
    std::size_t max_per_source = 64;
    // The bits of a source address that name its network, when weighing
    // sources for eviction.
    int source_prefix = 24;
    AccessRules access;
    // A log line for every request answered (server/request_log.h).
    bool log_requests = false;
    // How long a stop may take to answer the requests it has read.
    int drain_ms = 3000;
    // How long a batch may be with the store before the keeper counts as
    // not ready: half the deadline, so that it says so well before the
    // batch's clients are closed unanswered.
    std::int64_t CommitWaitMs() const { return deadline_ms / 2 > 0 ? deadline_ms / 2 : 1; }
    // How often the summary line is due (when anything was counted).
    std::int64_t summary_interval_ms = 60000;
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_SERVER_SERVER_OPTIONS_H
