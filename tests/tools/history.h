// A checker for recorded histories of a keeper's registry: what clients
// asked, when (invocation and completion on one clock), and what came back.
// A history passes when, for every id, the operations on it can be put in
// one order that respects real time (an operation that completed before
// another was invoked comes first) and in which a sequential registry gives
// every definite outcome seen:
//   - an ACK or a refusal code happened exactly as answered;
//   - no reply, or code 5 (storage failure), may or may not have happened,
//     at any time after its invocation.
// Look-ups count for every id their filter matches: an ACK says the id
// handed out was registered at some moment of the look-up, code 4 that no
// matching id was.
#ifndef TESTS_TOOLS_HISTORY_H
#define TESTS_TOOLS_HISTORY_H

#include <cstdint>
#include <string>
#include <vector>

namespace history {

enum class Kind { kRegister, kUnregister, kLookUp };

struct Operation {
    Kind kind = Kind::kLookUp;
    std::string subject;         // the id, or the look-up's filter
    std::int64_t invoked = 0;    // any clock, the same for all
    std::int64_t completed = 0;  // when the reply (or its absence) was seen
    int code = -1;               // 0: ACK, a refusal code, -1: no reply
    std::string handed_out;      // the id an acknowledged look-up carried
};

// The problems found, one line each; empty when the history passes. `ids`
// is the id space (every id any operation may touch); all start unregistered.
std::vector<std::string> Check(const std::vector<Operation>& operations,
                               const std::vector<std::string>& ids);

}  // namespace history

#endif  // TESTS_TOOLS_HISTORY_H
