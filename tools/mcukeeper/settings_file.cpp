#include "settings_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#if MCUKEEPER_WITH_INIH
#include <ini.h>
#endif

namespace mcukeeper {

#if MCUKEEPER_WITH_INIH

namespace {

// The file being read: libinih reads through ReadLine, which counts lines,
// then calls OnSetting for the line just read, so `line` names it.
struct Reading {
    std::FILE* file = nullptr;
    std::string path;
    int line = 0;
    std::vector<Setting>* settings = nullptr;
    std::string problem;  // the first one
};

char* ReadLine(char* text, int size, void* stream) {
    auto* reading = static_cast<Reading*>(stream);
    char* got = std::fgets(text, size, reading->file);
    if (got != nullptr) ++reading->line;
    return got;
}

std::string Where(const Reading& reading) {
    return reading.path + ":" + std::to_string(reading.line);
}

int OnSetting(void* user, const char* section, const char* name, const char* value) {
    auto* reading = static_cast<Reading*>(user);
    if (section != nullptr && *section != '\0') {
        if (reading->problem.empty()) {
            reading->problem = Where(*reading) + ": [" + section + "]: the file has no sections";
        }
        return 0;
    }
    reading->settings->push_back({name, value != nullptr ? value : "", Where(*reading)});
    return 1;
}

}  // namespace

bool ReadSettingsFile(const std::string& path, std::vector<Setting>& settings, std::string& error) {
    Reading reading;
    reading.path = path;
    reading.settings = &settings;
    reading.file = std::fopen(path.c_str(), "re");
    if (reading.file == nullptr) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    const int first_bad_line = ini_parse_stream(ReadLine, &reading, OnSetting, &reading);
    const bool read_error = std::ferror(reading.file) != 0;
    std::fclose(reading.file);
    if (read_error) {
        error = path + ": cannot read it";
        return false;
    }
    if (!reading.problem.empty()) {
        error = reading.problem;
        return false;
    }
    if (first_bad_line != 0) {
        error = path + ":" + std::to_string(first_bad_line) +
                ": not a setting (name = value, # for a comment)";
        return false;
    }
    return true;
}

#else

bool ReadSettingsFile(const std::string& path, std::vector<Setting>&, std::string& error) {
    error = path + ": this keeper was built without settings files (libinih)";
    return false;
}

#endif

}  // namespace mcukeeper
