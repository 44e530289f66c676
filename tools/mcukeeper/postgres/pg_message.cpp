/*
 * Turns libpq messages into single log lines, and classifies server notices by their non-localized
 * severity and SQLSTATE, so the tests hold on servers whose messages are translated.
 */
#include "postgres/pg_message.h"

#include <libpq-fe.h>

#include <cstring>

namespace mcukeeper::pg {

// "ERROR: x\nDETAIL:  y\n" becomes "ERROR: x DETAIL:  y". The breaks and the spaces or tabs right
// after them are dropped and one space joins the lines; a leading or trailing break adds nothing.
std::string OneLine(const char* message) {
    std::string line;
    if (message == nullptr) return line;
    bool after_break = false;
    for (const char* c = message; *c != '\0'; ++c) {
        if (*c == '\n' || *c == '\r') {
            after_break = true;
            continue;
        }
        if (after_break) {
            if (*c == ' ' || *c == '\t') continue;
            if (!line.empty()) line += ' ';
            after_break = false;
        }
        line += *c;
    }
    return line;
}

namespace {

// A missing field becomes "", so strcmp never sees null and the test just fails.
const char* Field(const pg_result* notice, int code) {
    const char* value = PQresultErrorField(notice, code);
    return value != nullptr ? value : "";
}

bool IsWarning(const pg_result* notice) {
    return std::strcmp(Field(notice, PG_DIAG_SEVERITY_NONLOCALIZED), "WARNING") == 0;
}

}  // namespace

bool SaysCommitOnlyLocal(const pg_result* notice) {
    if (!IsWarning(notice)) return false;
    const char* state = Field(notice, PG_DIAG_SQLSTATE);
    return std::strcmp(state, "01000") == 0 || std::strcmp(state, "57P01") == 0;
}

bool SaysNoTransaction(const pg_result* notice) {
    return IsWarning(notice) && std::strcmp(Field(notice, PG_DIAG_SQLSTATE), "25P01") == 0;
}

}  // namespace mcukeeper::pg
