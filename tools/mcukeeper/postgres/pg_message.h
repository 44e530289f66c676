// libpq's messages end with a line break and often carry more inside (a
// DETAIL or HINT line, one line per host tried); the keeper's log wants one
// line per message.
#ifndef MCUKEEPER_POSTGRES_PG_MESSAGE_H
#define MCUKEEPER_POSTGRES_PG_MESSAGE_H

#include <string>

struct pg_result;

namespace mcukeeper::pg {

// A libpq message as one line ("" for null): the line ends it comes with
// dropped, each inner line break (with the indentation after it) made one
// space.
std::string OneLine(const char* message);
inline std::string OneLine(const std::string& message) { return OneLine(message.c_str()); }

// Whether a notice may say that a commit was made only locally: its wait
// for the synchronous standby was cancelled (an operator's cancel request,
// a shutdown), so the change may not be on the standby. The server sends
// that as a WARNING with SQLSTATE 01000 (57P01 when it shuts down). Its
// words may be translated (lc_messages), so the kind alone decides; taken
// at a commit, a warning of that kind can only turn an acknowledgement into
// "not known to be done", which is true of it either way.
bool SaysCommitOnlyLocal(const pg_result* notice);

// Whether a notice only says that a ROLLBACK found no transaction to end:
// the keeper sends such ROLLBACKs on purpose (see PgPipeline::Send), so the
// notice is expected and not logged.
bool SaysNoTransaction(const pg_result* notice);

// Told of every notice the server sends, after it has been logged.
class NoticeListener {
  public:
    virtual void OnNotice(const pg_result* notice) = 0;

  protected:
    ~NoticeListener() = default;
};

}  // namespace mcukeeper::pg

#endif  // MCUKEEPER_POSTGRES_PG_MESSAGE_H
