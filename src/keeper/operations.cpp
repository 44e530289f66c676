// The three exported keeper operations, each a row of the same exchange.
#include "keeper/exchange.h"
#include "keeper/frame.h"
#include "quorvane.h"

namespace quorvane {

// When no connection can be made, registration reports 1 while
// unregistration and lookup report 0; callers rely on these values.
// A lookup answered with a type other than 41 or 42 (also a keeper that
// closed without replying) returns 1: 0 would claim an id was filled in.
//
// The log texts are exactly what log readers and hosts match on, odd as some
// look: the unregistration refusal says NAK_REG_MCU_ENDPOINT, the lookup
// acknowledgement has two blanks before "(ID", and the module's start-failure
// line ("socket initialize failed. ", shell/module_entry.cpp) ends in a
// blank. Do not "correct" them.
const ExchangeRow kRegisterRow = {
    REG_MCU_ENDPOINT,           QUORVANE_ENDPOINT_RECORD_SIZE, ACK_REG_MCU_ENDPOINT,
    "<- ACK_REG_MCU_ENDPOINT",  NAK_REG_MCU_ENDPOINT,          "<- NAK_REG_MCU_ENDPOINT (%d)",
    /*connectFailureResult=*/1, /*ackCarriesId=*/false,
    /*nakResultIsCode=*/false,  /*otherReplyResult=*/0,
};

const ExchangeRow kUnregisterRow = {
    UNREG_MCU_ENDPOINT,         QUORVANE_ENDPOINT_RECORD_SIZE,
    ACK_UNREG_MCU_ENDPOINT,     "<- ACK_UNREG_MCU_ENDPOINT",
    NAK_UNREG_MCU_ENDPOINT,     "<- NAK_REG_MCU_ENDPOINT: Code (%d)",
    /*connectFailureResult=*/0, /*ackCarriesId=*/false,
    /*nakResultIsCode=*/false,  /*otherReplyResult=*/0,
};

const ExchangeRow kLookupRow = {
    GET_MCU_ENDPOINT,           QUORVANE_ENDPOINT_QUERY_SIZE,
    ACK_GET_MCU_ENDPOINT,       "<- ACK_GET_MCU_ENDPOINT:  (ID %s)",
    NAK_GET_MCU_ENDPOINT,       "<- NAK_GET_MCU_ENDPOINT: Code (%d)",
    /*connectFailureResult=*/0, /*ackCarriesId=*/true,
    /*nakResultIsCode=*/true,   /*otherReplyResult=*/1,
};

}  // namespace quorvane

extern "C" QUORVANE_API int QUORVANE_CALL RegMCU(const void* record) {
    return quorvane::KeeperExchange(quorvane::kRegisterRow, record, nullptr);
}

extern "C" QUORVANE_API int QUORVANE_CALL UnRegMCU(const void* record) {
    return quorvane::KeeperExchange(quorvane::kUnregisterRow, record, nullptr);
}

extern "C" QUORVANE_API int QUORVANE_CALL GetMCU(const void* query, void* idOut) {
    return quorvane::KeeperExchange(quorvane::kLookupRow, query, idOut);
}
