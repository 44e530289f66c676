/*
 * Decides what became of an operation by scanning the captured log text line by line for the
 * library's fixed connect-failure, refusal and acknowledgement texts. LinesOf chooses the refusal
 * prefix and acknowledgement text for each operation. JudgeOutcome returns at the first line that
 * settles the case, so earlier lines take precedence, and it gives kNoReply when no line does.
 * RefusalMeaning turns a refusal code into words for the error message.
 */
#include "outcome.h"

#include <cstdlib>
#include <cstring>

namespace host {

namespace {

struct Lines {
    const char* ack;  // the acknowledgement line, or its start
    const char* nak;  // the start of the refusal line, up to the code
};

Lines LinesOf(Operation operation) {
    switch (operation) {
        case Operation::kRegister:
            return {"<- ACK_REG_MCU_ENDPOINT", "<- NAK_REG_MCU_ENDPOINT ("};
        case Operation::kUnregister:
            // The library names refused unregistrations NAK_REG as well.
            return {"<- ACK_UNREG_MCU_ENDPOINT", "<- NAK_REG_MCU_ENDPOINT: Code ("};
        case Operation::kLookUp:
            break;
    }
    // Only kLookUp reaches here; its acknowledgement is a prefix because the line goes on with the
    // id.
    return {"<- ACK_GET_MCU_ENDPOINT:  (ID ", "<- NAK_GET_MCU_ENDPOINT: Code ("};
}

bool StartsWith(const std::string& line, const char* prefix) {
    return line.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

Outcome JudgeOutcome(Operation operation, int result, const std::string& output, bool id_written,
                     int& code) {
    const Lines lines = LinesOf(operation);
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        // A trailing CR is dropped so Windows CR LF lines compare like plain ones.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start = end + 1;
        if (StartsWith(line, "can't connect to mcuKeeper (")) return Outcome::kNotReached;
        if (StartsWith(line, lines.nak)) {
            // atoi reads the digits after the prefix and stops at the first non-digit: "<-
            // NAK_GET_MCU_ENDPOINT: Code (4)" gives 4, and no digits gives 0.
            code = std::atoi(line.c_str() + std::strlen(lines.nak));
            return Outcome::kRefused;
        }
        const bool ack =
            operation == Operation::kLookUp ? StartsWith(line, lines.ack) : line == lines.ack;
        // An acknowledgement line alone is not enough: the result must be 0 and a look-up must
        // have written the id, otherwise scanning goes on and may end in kNoReply.
        if (ack && result == 0 && (operation != Operation::kLookUp || id_written)) {
            return Outcome::kAcknowledged;
        }
    }
    return Outcome::kNoReply;
}

const char* RefusalMeaning(int code) {
    switch (code) {
        case 1:
            return "malformed request";
        case 2:
            return "already registered";
        case 3:
            return "not registered";
        case 4:
            return "no endpoint available";
        case 5:
            return "storage failure";
        case 6:
            return "keeper full";
        case 7:
            return "not permitted";
        default:
            return "a code this program does not know";
    }
}

}  // namespace host
