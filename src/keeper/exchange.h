// The one request, one reply exchange behind the three keeper operations.
#ifndef QUORVANE_KEEPER_EXCHANGE_H
#define QUORVANE_KEEPER_EXCHANGE_H

#include <cstdint>

namespace quorvane {

// What tells the three operations apart: a row of constants.
struct ExchangeRow {
    std::uint16_t requestType;
    std::uint16_t payloadSize;
    std::uint16_t ackType;
    const char* ackLine;  // with one %s for the id when ackCarriesId
    std::uint16_t nakType;
    const char* nakLine;  // with one %d for the refusal code
    std::int32_t connectFailureResult;
    bool ackCarriesId;              // an acknowledgement returns an endpoint id
    bool nakResultIsCode;           // a refusal returns its code instead of 0
    std::int32_t otherReplyResult;  // result for a reply of any other type
};

extern const ExchangeRow kRegisterRow;
extern const ExchangeRow kUnregisterRow;
extern const ExchangeRow kLookupRow;

// Runs one exchange with the keeper named in the settings: connect, send the
// request frame built from `payload` (row.payloadSize bytes), read the reply
// header and payload, log and return the row's result. `idOut` (24 bytes) is
// written only for a row whose acknowledgement carries an id.
std::int32_t KeeperExchange(const ExchangeRow& row, const void* payload, void* idOut);

}  // namespace quorvane

#endif
