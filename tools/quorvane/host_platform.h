// What the command-line host needs from the operating system, kept in one
// place: loading the library by name and finding its functions.
#ifndef QUORVANE_HOST_PLATFORM_H
#define QUORVANE_HOST_PLATFORM_H

#include <string>

namespace host {

// Loads the Quorvane library the way a host application would: the file
// named by the QUORVANE_LIBRARY environment variable when it is set (and
// nothing else then), otherwise the library beside this executable,
// otherwise the first one in the directories a load by name searches (on
// Linux: the program's run path, LD_LIBRARY_PATH, the system directories),
// otherwise the system's own search by name. Returns null on failure, with
// what was tried and why in `error`; `loaded` names what was loaded.
void* LoadQuorvane(std::string& loaded, std::string& error);

// The address of an exported function, or null.
void* FindFunction(void* library, const char* name);

// Makes standard input a byte stream (no text-mode translation).
void SetBinaryStdin();

// Sends what is written to standard output (descriptor 1) into a pipe
// until EndStdoutCapture, which puts standard output back and returns what
// was written. The host makes one library call in one thread in between,
// and so learns the call's log line; the line (at most a few KiB) fits in
// the pipe, so the call never waits for a reader. Returns false, with the
// reason in `error`, when standard output cannot be redirected.
bool BeginStdoutCapture(std::string& error);
std::string EndStdoutCapture();

// Writes bytes to standard output unchanged (no line-end translation) and
// flushes; false on a write error.
bool WriteStdout(const std::string& bytes);

}  // namespace host

#endif  // QUORVANE_HOST_PLATFORM_H
