/*
 * Finds and loads the library at run time, and diverts standard output around one library call so
 * the caller can read what the call printed. LoadQuorvane tries a set of candidates in order: the
 * environment override, then the file beside the executable, then each directory a by-name load
 * searches, then a plain by-name load. Each failed Open adds a line to the shared error text, and
 * `loaded` holds the last name tried. Platform pieces are defined once per branch of _WIN32, so
 * the shared code calls a single set of names. BeginStdoutCapture and EndStdoutCapture share two
 * file-scope descriptors and run as a pair, Begin first; End without a successful Begin returns an
 * empty string.
 */
#include "host_platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#endif

namespace host {

namespace {

#ifdef _WIN32
const char kLibraryName[] = "Quorvane.dll";
const char kSeparator = '\\';

// LoadLibrary's own search by name starts beside the program already.
std::vector<std::string> SearchDirectories() { return {}; }

void* Open(const std::string& name, std::string& error) {
    HMODULE module = LoadLibraryA(name.c_str());
    // The error text is appended to, not replaced, so after several failed attempts it holds one
    // line per name tried; GetLastError is read right after the failing call.
    if (module == nullptr) error += name + ": error " + std::to_string(GetLastError()) + "\n";
    return reinterpret_cast<void*>(module);
}

std::string ExecutablePath() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A result equal to the buffer size means the path was cut short, so that case and 0 both give
    // an empty path, and LoadQuorvane then finds no separator and skips the beside-executable
    // attempt.
    return n > 0 && n < sizeof path ? std::string(path, n) : std::string();
}
#else
const char kLibraryName[] = "libQuorvane.so";
const char kSeparator = '/';

void* Open(const std::string& name, std::string& error) {
    // RTLD_NOW resolves every symbol now, so a library with unmet dependencies fails here rather
    // than at its first call; RTLD_LOCAL keeps its symbols out of the global namespace.
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // The dlerror text already names the file; the bare name is used only when there is no
        // message.
        const char* why = dlerror();
        error += std::string(why ? why : name.c_str()) + "\n";
    }
    return handle;
}

// The directories a dlopen from this program searches by name: its run path,
// LD_LIBRARY_PATH, the system directories. Tried one by one with full paths,
// so the search stays this program's own even when a tool interposed on
// dlopen (a sanitizer runtime, say) would make the run path its own instead.
std::vector<std::string> SearchDirectories() {
    std::vector<std::string> directories;
#ifdef __GLIBC__
    // A null name gives a handle to the main program, whose search list is what dlinfo reports.
    void* self = dlopen(nullptr, RTLD_NOW);
    Dl_serinfo sizes;
    if (self == nullptr || dlinfo(self, RTLD_DI_SERINFOSIZE, &sizes) != 0) return directories;
    // The first query fills only dls_size and dls_cnt; a buffer of that size, seeded with them as
    // RTLD_DI_SERINFO expects, then receives the paths from the second query.
    std::vector<unsigned char> buffer(sizes.dls_size);
    auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
    *info = sizes;
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, info) == 0 && dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
        for (unsigned i = 0; i < info->dls_cnt; ++i) {
            directories.emplace_back(info->dls_serpath[i].dls_name);
        }
    }
#endif
    // The list is empty off glibc or when a query fails, and LoadQuorvane then goes straight to
    // the load by name.
    return directories;
}

std::string ExecutablePath() {
    char path[PATH_MAX];
    // readlink does not add a terminating zero, so n bounds the string; n equal to the buffer size
    // may mean truncation and gives an empty path.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    return n > 0 && static_cast<std::size_t>(n) < sizeof path
               ? std::string(path, static_cast<std::size_t>(n))
               : std::string();
}
#endif

bool FileExists(const std::string& path) {
    // Existence is tested by opening the file for reading, so an unreadable file counts as absent
    // and is skipped without an Open error line.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file != nullptr) std::fclose(file);
    return file != nullptr;
}

}  // namespace

void* LoadQuorvane(std::string& loaded, std::string& error) {
    // A non-empty override is the only file tried, with no fallback; an empty variable counts as
    // unset.
    const char* chosen = std::getenv("QUORVANE_LIBRARY");
    if (chosen != nullptr && *chosen != '\0') {
        loaded = chosen;
        return Open(loaded, error);
    }
    const std::string executable = ExecutablePath();
    // Everything up to and including the last separator is the directory, e.g.
    // "/opt/q/bin/quorvane" gives "/opt/q/bin/libQuorvane.so".
    const auto slash = executable.find_last_of(kSeparator);
    if (slash != std::string::npos) {
        const std::string beside = executable.substr(0, slash + 1) + kLibraryName;
        if (FileExists(beside)) {
            loaded = beside;
            // If Open fails here the search goes on; its line stays in error.
            if (void* library = Open(beside, error)) return library;
        }
    }
    for (const std::string& directory : SearchDirectories()) {
        const std::string candidate = directory + kSeparator + kLibraryName;
        if (FileExists(candidate)) {
            loaded = candidate;
            if (void* library = Open(candidate, error)) return library;
        }
    }
    // The bare name hands the search to the system; on Windows this is the only search after the
    // beside-executable check.
    loaded = kLibraryName;
    void* library = Open(loaded, error);
#ifdef QUORVANE_SOVERSION
    // A runtime-only install may carry just the versioned name.
    if (library == nullptr) {
        loaded = std::string(kLibraryName) + "." QUORVANE_SOVERSION;
        library = Open(loaded, error);
    }
#endif
    return library;
}

void* FindFunction(void* library, const char* name) {
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
#else
    return dlsym(library, name);
#endif
}

void SetBinaryStdin() {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
}

namespace {

// -1 means no capture is in progress; Begin sets both descriptors and End resets them.
int g_saved_stdout = -1;
int g_capture_read = -1;

#ifdef _WIN32
int MakePipe(int fds[2]) { return _pipe(fds, 65536, _O_BINARY); }
int Dup(int fd) { return _dup(fd); }
int Dup2(int from, int to) { return _dup2(from, to); }
int Close(int fd) { return _close(fd); }
int Read(int fd, char* buffer, unsigned size) { return _read(fd, buffer, size); }
#else
int MakePipe(int fds[2]) { return pipe(fds); }
int Dup(int fd) { return dup(fd); }
int Dup2(int from, int to) { return dup2(from, to); }
int Close(int fd) { return close(fd); }
int Read(int fd, char* buffer, unsigned size) { return static_cast<int>(read(fd, buffer, size)); }
#endif

}  // namespace

bool BeginStdoutCapture(std::string& error) {
    // Flushing before the redirect sends output buffered earlier to the real standard output, not
    // into the pipe.
    std::fflush(stdout);
    int fds[2];
    if (MakePipe(fds) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    // A copy of the real descriptor 1 is kept so End can put it back.
    g_saved_stdout = Dup(1);
    if (g_saved_stdout < 0 || Dup2(fds[1], 1) < 0) {
        error = std::string("cannot redirect standard output: ") + std::strerror(errno);
        // On failure every descriptor opened here is closed and the state is reset, so a later End
        // returns empty.
        if (g_saved_stdout >= 0) Close(g_saved_stdout);
        Close(fds[0]);
        Close(fds[1]);
        g_saved_stdout = -1;
        return false;
    }
    // After the dup2, descriptor 1 is the only write end, so reads reach end of file once End
    // restores descriptor 1.
    Close(fds[1]);
#ifdef _WIN32
    // The library's lines end in CR LF on a text-mode stream, as they would
    // without the pipe.
    _setmode(1, _O_TEXT);
#endif
    g_capture_read = fds[0];
    return true;
}

std::string EndStdoutCapture() {
    std::string captured;
    if (g_capture_read < 0) return captured;
    // The library may write through the C stream: flush it into the pipe,
    // then give descriptor 1 back, which closes the pipe's last write end.
    std::fflush(stdout);
    Dup2(g_saved_stdout, 1);
    Close(g_saved_stdout);
    g_saved_stdout = -1;
    char buffer[4096];
    for (;;) {
        // Reading stops only at end of file or an error; a read interrupted by a signal is
        // retried, and any other error ends the loop with what was read so far.
        const int n = Read(g_capture_read, buffer, sizeof buffer);
        if (n > 0) {
            captured.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    Close(g_capture_read);
    g_capture_read = -1;
    return captured;
}

bool WriteStdout(const std::string& bytes) {
    // Bytes already buffered in the C stream go out first, keeping the order on descriptor 1.
    if (std::fflush(stdout) != 0) return false;
#ifdef _WIN32
    // Binary mode keeps CR LF endings produced during capture from being translated again; the
    // earlier mode is restored afterwards.
    const int mode = _setmode(1, _O_BINARY);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const int n = _write(1, bytes.data() + done, static_cast<unsigned>(bytes.size() - done));
        // A failed or empty write ends the loop, and the short count makes the result false.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (mode != -1) _setmode(1, mode);
    return done == bytes.size();
#else
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() &&
           std::fflush(stdout) == 0;
#endif
}

}  // namespace host
