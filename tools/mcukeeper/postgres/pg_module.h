// The PostgreSQL backend as a module (mcukeeper-postgres.so): what the
// keeper asks of it, without libpq in the keeper itself. The keeper loads
// it only with --postgres (base/module_loader.h).
#ifndef MCUKEEPER_POSTGRES_PG_MODULE_H
#define MCUKEEPER_POSTGRES_PG_MODULE_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/log_sink.h"
#include "core/backend.h"

namespace mcukeeper {

// The module's file and its entry point, which returns its PgModule.
constexpr const char kPgModuleFile[] = "mcukeeper-postgres.so";
constexpr const char kPgModuleEntry[] = "mcukeeper_postgres_module";

// An opened registry: the backend, its registrations when opened, and where
// it is, for the start-up log line.
struct PgOpened {
    std::unique_ptr<Backend> backend;
    std::size_t registrations = 0;
    std::string where;
};

struct PgModule {
    // The build the module comes from; the keeper takes only its own.
    const char* build;
    // PgBackend::Open (pg_backend.h): null backend and `error` set when the
    // database cannot be reached or holds something else.
    PgOpened (*open)(const std::string& conninfo, std::size_t capacity, LogSink& log,
                     std::string& error, std::function<bool()> stop, int stop_fd);
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_POSTGRES_PG_MODULE_H
