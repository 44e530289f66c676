/*
 * Loads the optional PostgreSQL and HTTP modules that the options ask for. Each comes from a
 * file's entry function, which returns a module table, and a table whose build string differs from
 * this keeper's is refused. LoadKeeperModules stops at the first module that fails, with error
 * naming the option and the file.
 */
#include "keeper_modules.h"

#include <cstring>

#include "base/module_loader.h"

namespace mcukeeper {

namespace {

// The module table behind `file`'s entry point, checked to come from this
// build; null with `error` set.
template <typename Module>
const Module* LoadModule(const char* option, const char* file, const char* entry,
                         std::string& error) {
    std::string problem;
    // The loader's reason is kept apart so that error can name the option before it.
    void* found = LoadModuleEntry(file, entry, problem);
    if (found == nullptr) {
        error = std::string(option) + " needs the module " + file + ": " + problem;
        return nullptr;
    }
    using Entry = const Module* (*)();
    const Module* module = reinterpret_cast<Entry>(found)();
    // The build strings must match exactly, and a null table is reported with the build "unknown".
    if (module == nullptr || std::strcmp(module->build, MCUKEEPER_MODULE_BUILD) != 0) {
        error = std::string(option) + ": the module " + file + " is from another build (" +
                (module == nullptr ? "unknown" : module->build) + ", the keeper is " +
                MCUKEEPER_MODULE_BUILD + ")";
        return nullptr;
    }
    return module;
}

}  // namespace

bool LoadKeeperModules(const KeeperOptions& options, KeeperModules& modules, std::string& error) {
    if (!options.postgres.empty()) {
        // When this fails, the HTTP module is not tried.
        modules.postgres = LoadModule<PgModule>("--postgres", kPgModuleFile, kPgModuleEntry, error);
        if (modules.postgres == nullptr) return false;
    }
    if (!options.http_address.empty()) {
        modules.http = LoadModule<HttpModule>("--http", kHttpModuleFile, kHttpModuleEntry, error);
        if (modules.http == nullptr) return false;
    }
    return true;
}

}  // namespace mcukeeper
