// What became of one keeper operation, read from the library's log line for
// the call: the exported functions return 0 both for an acknowledgement and
// for a refusal (and GetMCU returns a refusal code 0 as 0 too), so the line
// is what tells them apart.
#ifndef QUORVANE_OUTCOME_H
#define QUORVANE_OUTCOME_H

#include <string>

namespace host {

enum class Operation { kRegister, kUnregister, kLookUp };

enum class Outcome {
    kAcknowledged,  // the keeper acknowledged (a look-up: the id was written)
    kRefused,       // the keeper refused, with a code
    kNoReply,       // connected, but no usable reply: the keeper closed
                    // without one, or the exchange failed or timed out
    kNotReached,    // no connection: nothing was sent
};

// Judges the call from its result, the bytes it wrote to standard output
// and, for a look-up, whether it wrote the id. On kRefused `code` holds the
// refusal code from the line.
Outcome JudgeOutcome(Operation operation, int result, const std::string& output, bool id_written,
                     int& code);

// What a keeper's refusal code means, in a few words.
const char* RefusalMeaning(int code);

}  // namespace host

#endif  // QUORVANE_OUTCOME_H
