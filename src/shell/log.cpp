#include "shell/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace quorvane {

void LogLine(const char* format, ...) {
    // Room for the text, the line end and vsnprintf's terminating zero.
    char text[kMaxLogText + 2];
    std::size_t length = 0;
    if (std::strchr(format, '%') == nullptr) {
        // A fixed text (every acknowledgement but the lookup's) needs no
        // formatting: copied as it stands, which spares the exchange a
        // vsnprintf call.
        while (length < static_cast<std::size_t>(kMaxLogText) && format[length] != '\0') {
            text[length] = format[length];
            ++length;
        }
    } else {
        va_list args;
        va_start(args, format);
        const int wanted = std::vsnprintf(text, kMaxLogText + 1, format, args);
        va_end(args);
        if (wanted < 0) return;
        // vsnprintf cut the text to kMaxLogText characters.
        length = wanted > kMaxLogText ? static_cast<std::size_t>(kMaxLogText)
                                      : static_cast<std::size_t>(wanted);
    }
    text[length++] = '\n';
    // Text and line end in one write: the C library locks the stream for the
    // whole call, so lines of threads logging at once never run together.
    // The stream is in text mode, so on Windows the line end comes out as
    // CR LF.
    std::fwrite(text, 1, length, stdout);
}

}  // namespace quorvane
