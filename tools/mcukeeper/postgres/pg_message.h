// libpq's messages end with a line break (and sometimes carry more inside);
// the keeper's log wants one line per message.
#ifndef MCUKEEPER_POSTGRES_PG_MESSAGE_H
#define MCUKEEPER_POSTGRES_PG_MESSAGE_H

#include <string>

namespace mcukeeper::pg {

// A libpq message without the line ends it comes with ("" for null).
inline std::string WithoutLineEnds(const char* message) {
    std::string text = message ? message : "";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace mcukeeper::pg

#endif  // MCUKEEPER_POSTGRES_PG_MESSAGE_H
