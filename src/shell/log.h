// The library's one output channel: a progress line on standard output.
#ifndef QUORVANE_SHELL_LOG_H
#define QUORVANE_SHELL_LOG_H

#if defined(__GNUC__)
#define QUORVANE_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define QUORVANE_PRINTF_LIKE(f, a)
#endif

namespace quorvane {

// Longest line text written; longer texts are cut to this many characters.
constexpr int kMaxLogText = 4095;

// Formats one line (printf-style) and writes it, followed by a line end, to
// standard output. Never fails towards the caller; the text is written as
// formatted and never formatted again, so a '%' inside a value is safe.
void LogLine(const char* format, ...) QUORVANE_PRINTF_LIKE(1, 2);

// Writes a fixed text as one line, as LogLine("%s", text) would, without a
// formatting call: the acknowledgement lines are written on every exchange.
void LogText(const char* text);

}  // namespace quorvane

#endif
