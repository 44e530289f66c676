// A settings file: one "name = value" line per setting, whose names are the
// keeper's long options without their dashes (port = 7340, allow =
// 10.0.0.0/8), a name repeated where the option may be; lines starting with
// '#' or ';' are comments. Flags take true or false (log-requests = true). Read
// with libinih; a keeper built without it refuses --config.
#ifndef MCUKEEPER_SETTINGS_FILE_H
#define MCUKEEPER_SETTINGS_FILE_H

#include <string>
#include <vector>

namespace mcukeeper {

struct Setting {
    std::string name;
    std::string value;
    std::string where;  // "FILE:LINE", for messages
};

// Reads the settings of `path` in file order; false with `error` ("FILE:LINE:
// what is wrong", or why the file cannot be read) otherwise.
bool ReadSettingsFile(const std::string& path, std::vector<Setting>& settings, std::string& error);

}  // namespace mcukeeper

#endif  // MCUKEEPER_SETTINGS_FILE_H
