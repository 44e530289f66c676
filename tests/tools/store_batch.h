// Requests answered in process, the way the keeper's loop hands a batch to
// a store's backend, with the replies as text.
#ifndef TESTS_TOOLS_STORE_BATCH_H
#define TESTS_TOOLS_STORE_BATCH_H

#include <string>
#include <vector>

#include "core/store_backend.h"
#include "protocol_test_util.h"

namespace keepertest {

// A reply as text: type, then the refusal code or the id handed out
// ("22 5", "41 node-a"); "none" when nothing is sent.
std::string ReplyText(const mcukeeper::Reply& reply);

// Answers the requests as one batch, which the backend must take whole and
// answer at once (a synchronous store); the replies as ReplyText.
std::vector<std::string> AnswerInOneBatch(mcukeeper::StoreBackend& backend,
                                          const std::vector<qtest::bytes::Bytes>& requests);

}  // namespace keepertest

#endif  // TESTS_TOOLS_STORE_BATCH_H
