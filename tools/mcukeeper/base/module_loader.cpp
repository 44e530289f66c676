/*
 * Resolves a keeper module by trying a fixed list of paths in order: two built from the running
 * program's directory, then the configured module directory. The search stops at the first path
 * that exists. The module handle is never closed, so the returned entry point stays valid for the
 * rest of the process.
 */
#include "base/module_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace mcukeeper {

namespace {

// The directory of the running program, "" when it cannot be read.
std::string ProgramDirectory() {
    char path[PATH_MAX];
    // readlink does not add a terminator and may fill the buffer, so one byte is held back and the
    // length it returns is used instead.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    const std::string program(path, static_cast<std::size_t>(n));
    // For "/opt/q/bin/mcukeeper" this yields "/opt/q/bin"; a program at the root, "/mcukeeper",
    // yields "", which drops both program-relative places.
    const std::size_t slash = program.rfind('/');
    return slash == std::string::npos ? "" : program.substr(0, slash);
}

}  // namespace

std::vector<std::string> ModuleCandidates(const std::string& file) {
    std::vector<std::string> places;
    const std::string program_dir = ProgramDirectory();
    if (!program_dir.empty()) {
        places.push_back(program_dir + "/" + file);
        places.push_back(program_dir + "/" MCUKEEPER_MODULE_RELATIVE_DIR "/" + file);
    }
    places.push_back(MCUKEEPER_MODULE_DIR "/" + file);
    return places;
}

void* LoadModuleEntry(const std::string& file, const char* entry, std::string& error) {
    const std::vector<std::string> places = ModuleCandidates(file);
    for (const std::string& place : places) {
        // Only a missing file moves the search on: a file that exists but fails to load or lacks
        // the entry ends the search with that error.
        if (access(place.c_str(), F_OK) != 0) continue;
        void* module = dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            error = std::string("cannot load ") + place + ": " + dlerror();
            return nullptr;
        }
        // Never closed: what it made lives as long as the keeper.
        void* found = dlsym(module, entry);
        if (found == nullptr) error = place + " is not a keeper module (no " + entry + ")";
        return found;
    }
    error = "not found (looked for";
    // For two places a and b this builds "not found (looked for a, b)".
    for (std::size_t i = 0; i < places.size(); ++i) {
        error += (i == 0 ? " " : ", ") + places[i];
    }
    error += ")";
    return nullptr;
}

}  // namespace mcukeeper
