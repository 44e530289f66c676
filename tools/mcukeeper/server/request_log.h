// The keeper's log lines about connections and requests: each one begins
// with the peer's address and port, or with "mcukeeper: " for the keeper's
// own. Lines marked `always` are written with --quiet too.
#ifndef MCUKEEPER_SERVER_REQUEST_LOG_H
#define MCUKEEPER_SERVER_REQUEST_LOG_H

#include <netinet/in.h>

#include "base/log_sink.h"
#include "core/request.h"
#include "server/stats.h"

namespace mcukeeper {

class RequestLog {
  public:
    // Counts every request's outcome in `stats`, logged or not.
    RequestLog(LogSink& sink, bool quiet, KeeperStats& stats)
        : sink_(sink), quiet_(quiet), stats_(stats) {}

    // One line about a connection (`peer`), or about the keeper (null).
    void Line(const sockaddr_in* peer, bool always, const char* format, ...) const
        __attribute__((format(printf, 4, 5)));
    // The outcome of a request: operation, subject, ACK or NAK with code.
    // A storage failure is always logged.
    void Outcome(const sockaddr_in& peer, const Reply& reply) const;

  private:
    LogSink& sink_;
    bool quiet_;
    KeeperStats& stats_;
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_SERVER_REQUEST_LOG_H
