#include "shell/log.h"

#include <cstdarg>
#include <cstdio>

namespace quorvane {
namespace {

// Writes the TEXT of LENGTH characters in BUFFER (room for one more) with
// its line end. Text and line end go in one write: the C library locks the
// stream for the whole call, so lines of threads logging at once never run
// together. The stream is in text mode, so on Windows the line end comes out
// as CR LF.
void WriteLine(char* buffer, std::size_t length) {
    buffer[length++] = '\n';
    std::fwrite(buffer, 1, length, stdout);
}

}  // namespace

void LogLine(const char* format, ...) {
    // Room for the text, the line end and vsnprintf's terminating zero.
    char text[kMaxLogText + 2];
    va_list args;
    va_start(args, format);
    const int wanted = std::vsnprintf(text, kMaxLogText + 1, format, args);
    va_end(args);
    if (wanted < 0) return;
    // vsnprintf cut the text to kMaxLogText characters.
    WriteLine(text, wanted > kMaxLogText ? static_cast<std::size_t>(kMaxLogText)
                                         : static_cast<std::size_t>(wanted));
}

void LogText(const char* text) {
    char line[kMaxLogText + 1];
    std::size_t length = 0;
    while (length < static_cast<std::size_t>(kMaxLogText) && text[length] != '\0') {
        line[length] = text[length];
        ++length;
    }
    WriteLine(line, length);
}

}  // namespace quorvane
