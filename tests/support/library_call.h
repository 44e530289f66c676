// Calling the library's operation for a qtest::Op, for tests and fuzz
// targets that drive all three operations alike.
#ifndef QUORVANE_TESTS_LIBRARY_CALL_H
#define QUORVANE_TESTS_LIBRARY_CALL_H

#include "protocol_test_util.h"
#include "quorvane.h"

namespace qtest {

// Runs `op` with `payload`: the 24-byte record for a registration or
// unregistration, the 161-byte query for a look-up, which alone uses idOut.
inline int CallOperation(Op op, const void* payload, void* idOut) {
    switch (op) {
        case Op::kRegister:
            return RegMCU(payload);
        case Op::kUnregister:
            return UnRegMCU(payload);
        case Op::kLookup:
            return GetMCU(payload, idOut);
    }
    return -1;
}

}  // namespace qtest

#endif
