#include "shell/log.h"

#include <cstdarg>
#include <cstdio>

void LogLine(const char* format, ...) {
    char text[kMaxLogText + 1];
    va_list args;
    va_start(args, format);
    const int wanted = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (wanted < 0) return;
    // vsnprintf cut the text to the buffer; write what it holds.
    const std::size_t length = wanted > kMaxLogText ? static_cast<std::size_t>(kMaxLogText)
                                                    : static_cast<std::size_t>(wanted);
    // Text and line end are two separate writes; the stream is in text mode,
    // so on Windows the line end comes out as CR LF.
    std::fwrite(text, 1, length, stdout);
    std::fwrite("\n", 1, 1, stdout);
}
