// Finds and loads one of the keeper's modules: the parts that bring large
// libraries with them (PostgreSQL's libpq, libmicrohttpd) are shared objects
// of their own, loaded only when an option asks for them, so that a keeper
// on SQLite alone starts without mapping and relocating those libraries.
//
// A module is looked for, in order: next to the running program (the build
// tree), in the module directory relative to the program (an installed
// prefix, moved or not), and in the module directory the build was
// configured with (MCUKEEPER_MODULE_DIR). It must come from the same build
// as the program: each module says which one.
#ifndef MCUKEEPER_BASE_MODULE_LOADER_H
#define MCUKEEPER_BASE_MODULE_LOADER_H

#include <string>
#include <vector>

namespace mcukeeper {

// The places searched for `file`, in order.
std::vector<std::string> ModuleCandidates(const std::string& file);

// Loads `file` (e.g. "mcukeeper-postgres.so") from the first place it is
// found and returns its entry point `entry`; null with `error` set (what
// was searched, or why the file found does not load).
void* LoadModuleEntry(const std::string& file, const char* entry, std::string& error);

}  // namespace mcukeeper

#endif  // MCUKEEPER_BASE_MODULE_LOADER_H
