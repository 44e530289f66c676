// The request path, shared by every backend: a finished frame is decoded
// into a request (or answered at once when it needs no store), the store
// answers it, and once the fate of its batch is known the reply is settled:
// the store's answer when the batch committed, a storage-failure refusal
// when it did not.
#ifndef MCUKEEPER_CORE_REQUEST_H
#define MCUKEEPER_CORE_REQUEST_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/ids.h"
#include "core/store.h"
#include "core/wire.h"

namespace mcukeeper {

enum class Operation { kNone, kRegister, kUnregister, kLookUp };

// "reg", "unreg", "get": the operation's name in log lines.
const char* OperationName(Operation operation);

// What the keeper answers to one request, and what it did, for the log.
struct Reply {
    bool send = false;  // false: close the connection without a reply
    std::uint8_t bytes[kMaxReplySize] = {};
    std::size_t size = 0;

    Operation operation = Operation::kNone;
    bool accepted = false;   // ACK sent
    std::uint8_t code = 0;   // refusal code when a NAK is sent
    std::uint16_t type = 0;  // request type
    std::uint16_t length = 0;
    // The request's id or filter text ("" when malformed) and, for an
    // accepted look-up, the id handed out. Both zero-terminated.
    char subject[kMaxFilterLength + 1] = {};
    char handed_out[kIdSize] = {};
};

// A request taken from a complete frame.
struct Request {
    Operation operation = Operation::kNone;
    std::string_view text;  // the id or the look-up filter, in the reader's payload
};

// One request on its way through a batch.
struct PendingRequest {
    Request request;
    Reply* reply = nullptr;
    // Answered without the store (malformed, unknown type, a filter that
    // matches none): its reply is final already.
    bool answered_without_store = false;
    StoreResult result = StoreResult::kError;  // the store's answer, once in
    char found[kIdSize] = {};                  // the id an accepted look-up hands out
};

// Takes the frame a reader has finished (status other than kNeedMore) into
// a batch: decodes it into `pending`, and answers at once what needs no
// store. Returns true when the store must answer it.
bool AdmitRequest(const FrameReader& reader, Reply& reply, PendingRequest& pending);

// Answers a finished frame from a source that may not change the registry:
// a well-formed registration or unregistration is refused with code 7, a
// malformed one as anywhere else. Returns false for a look-up (or a frame of
// an unknown type), which takes the usual way and is left untouched.
bool RefuseChange(const FrameReader& reader, Reply& reply);

// Writes the final reply of a request that went to the store: its answer
// when the batch committed, code 5 (storage failure) when it did not.
void SettleRequest(const PendingRequest& pending, bool committed);

}  // namespace mcukeeper

#endif  // MCUKEEPER_CORE_REQUEST_H
