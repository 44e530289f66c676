// A settings file (--config): the keeper's long options without their
// dashes, one "name = value" line each (port = 7340, allow = 10.0.0.0/8), a
// name repeated where the option may be; flags take true or false
// (log-requests = true). The grammar, in full:
//
//   - The file is a regular file of at most kMaxSettingsFileSize bytes
//     (1 MiB), read whole before any of it is used. A FIFO, a device, a
//     directory or a socket is refused at once, without reading from it.
//   - Lines end with LF or CR LF, and may be of any length within the file's
//     size. A UTF-8 byte order mark at the very start is skipped. A NUL
//     byte, or any other control character but tab, is refused with its
//     line.
//   - Blanks (spaces, tabs) at the start and end of a line are dropped: an
//     indented line is a line of its own, never the continuation of the one
//     above. A line left empty is skipped.
//   - A line whose first character is '#' or ';' is a comment. Comments
//     take whole lines: a '#' or ';' that opens a value or follows a blank
//     inside it ("deadline-ms = 100 # ms", "db = # none") is refused rather
//     than guessed at; one with no blank before it (in a password, a file
//     name) is part of the value.
//   - Otherwise a line is NAME = VALUE, blanks around both dropped. A value
//     wholly in double quotes has them removed, and what is inside is taken
//     as it stands, blanks, '#' and ';' included (db = "my store.db"); it
//     may not hold a double quote itself, and a value that opens a quote
//     without closing it is refused. There are no escapes; single quotes
//     are not special (a PostgreSQL connection string uses them).
//   - "[name]" lines (sections) are refused: the file has none.
//
// Every problem is reported as "FILE:LINE: what is wrong", or "FILE: what
// is wrong" for the file as a whole.
#ifndef MCUKEEPER_SETTINGS_FILE_H
#define MCUKEEPER_SETTINGS_FILE_H

#include <cstddef>
#include <string>
#include <vector>

namespace mcukeeper {

// The largest settings file read.
constexpr std::size_t kMaxSettingsFileSize = 1024 * 1024;

struct Setting {
    std::string name;
    std::string value;
    std::string where;  // "FILE:LINE", for messages
};

// Reads the settings of `path` in file order; false with `error` ("FILE:LINE:
// what is wrong", or why the file cannot be read) otherwise.
bool ReadSettingsFile(const std::string& path, std::vector<Setting>& settings, std::string& error);

// The settings in `text`, the whole of a file named `path` (for messages);
// false with `error` as ReadSettingsFile gives it.
bool ParseSettings(const std::string& path, const std::string& text, std::vector<Setting>& settings,
                   std::string& error);

}  // namespace mcukeeper

#endif  // MCUKEEPER_SETTINGS_FILE_H
