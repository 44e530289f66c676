#include "settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace mcukeeper {

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trimmed(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// What a file that is not a regular one is, for the message refusing it.
const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

// A control character the line may not hold (tab is a blank), or 0.
unsigned char ForbiddenIn(const std::string& line) {
    for (const char ch : line) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return c == 0 ? 0xFF : c;
    }
    return 0;
}

// A value's text as the setting takes it: quotes removed; the problem when
// it breaks the grammar's rules on quotes and comments.
bool ValueOf(const std::string& raw, std::string& value, std::string& problem) {
    if (!raw.empty() && raw.front() == '"') {
        const std::size_t close = raw.find('"', 1);
        if (close == std::string::npos) {
            problem = "a quote opened and not closed";
            return false;
        }
        if (close + 1 != raw.size()) {
            problem =
                "text after the closing quote (a quoted value is the whole value, and holds "
                "no quote)";
            return false;
        }
        value = raw.substr(1, close - 1);
        return true;
    }
    // "db = # none" or "port = 7340 ; default": a comment the writer meant,
    // which would otherwise name a file or fail later for another reason.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if ((raw[i] == '#' || raw[i] == ';') && (i == 0 || IsBlank(raw[i - 1]))) {
            problem = std::string("'") + raw[i] + (i == 0 ? "' opening" : "' after a blank in") +
                      " a value: comments take a line of their own (quote the value to keep it)";
            return false;
        }
    }
    value = raw;
    return true;
}

// One line, its line end and outer blanks already gone; adds its setting,
// if it has one, or sets `problem`.
bool ParseLine(const std::string& line, const std::string& where, std::vector<Setting>& settings,
               std::string& problem) {
    if (line.empty() || line[0] == '#' || line[0] == ';') return true;
    if (line[0] == '[') {
        problem = line + ": the file has no sections";
        return false;
    }
    const std::size_t equals = line.find('=');
    const std::string name = equals == std::string::npos ? "" : Trimmed(line.substr(0, equals));
    if (name.empty()) {
        problem = "not a setting (name = value, # for a comment)";
        return false;
    }
    std::string value;
    if (!ValueOf(Trimmed(line.substr(equals + 1)), value, problem)) return false;
    settings.push_back({name, value, where});
    return true;
}

}  // namespace

bool ParseSettings(const std::string& path, const std::string& text, std::vector<Setting>& settings,
                   std::string& error) {
    std::size_t at = text.compare(0, 3, kByteOrderMark) == 0 ? 3 : 0;
    for (int number = 1; at < text.size(); ++number) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string where = path + ":" + std::to_string(number);
        if (const unsigned char c = ForbiddenIn(line)) {
            char what[64];
            if (c == 0xFF) {
                std::snprintf(what, sizeof what, "a NUL byte (a settings file is text)");
            } else {
                std::snprintf(what, sizeof what, "a control character (0x%02x)", c);
            }
            error = where + ": " + what;
            return false;
        }
        std::string problem;
        if (!ParseLine(Trimmed(line), where, settings, problem)) {
            error = where + ": " + problem;
            return false;
        }
    }
    return true;
}

bool ReadSettingsFile(const std::string& path, std::vector<Setting>& settings, std::string& error) {
    // Opened without waiting (a FIFO with no writer would block here) and
    // looked at before a byte is read: reading a FIFO or a device could
    // wait for ever or never end.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    std::string text;
    if (fstat(fd, &st) != 0) {
        error = path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = path + ": not a regular file (" + KindOf(st.st_mode) + ")";
    } else if (static_cast<unsigned long long>(st.st_size) > kMaxSettingsFileSize) {
        error = path + ": larger than 1 MiB (" + std::to_string(st.st_size) + " bytes)";
    } else {
        // One byte more than the limit: a file that grew meanwhile is
        // refused, not cut.
        text.resize(kMaxSettingsFileSize + 1);
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = read(fd, &text[got], text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = path + ": " + std::strerror(errno);
                break;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
        if (error.empty() && got > kMaxSettingsFileSize) {
            error = path + ": larger than 1 MiB";
        }
    }
    close(fd);
    return error.empty() && ParseSettings(path, text, settings, error);
}

}  // namespace mcukeeper
