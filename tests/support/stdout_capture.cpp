/*
 * Redirects descriptor 1 to a fresh temporary file while an instance lives. The first Raw call,
 * made explicitly or from the destructor, restores the saved descriptor, reads and deletes the
 * file, and caches its contents. Later Raw and Text calls return those same bytes.
 */
#include "stdout_capture.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace {
std::atomic<int> g_sequence{0};
}

StdoutCapture::StdoutCapture() {
    std::ostringstream name;
    // The process id plus a per-process counter keeps file names apart between concurrent test
    // processes and between successive captures in one process.
    name << "quorvane-stdout-" << getpid() << "-" << g_sequence++ << ".txt";
    path_ = (std::filesystem::temp_directory_path() / name.str()).string();
    // Flushing before each descriptor swap keeps buffered stdio output on the side of the swap
    // where it was written.
    std::fflush(stdout);
    saved_ = dup(1);
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    dup2(fileno(f), 1);
    std::fclose(f);
#ifdef _WIN32
    // A redirected standard output starts in text mode; the dup took the
    // file's binary mode, so set it back.
    _setmode(1, _O_TEXT);
#endif
}

StdoutCapture::~StdoutCapture() { Raw(); }

std::string StdoutCapture::Raw() {
    if (done_) return captured_;
    done_ = true;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    in.close();
    std::remove(path_.c_str());
    captured_ = all.str();
    return captured_;
}

std::string StdoutCapture::Text() {
    std::string raw = Raw();
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        text += raw[i];
    }
    return text;
}
