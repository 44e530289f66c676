// The entry point of mcukeeper-postgres.so.
#include "postgres/pg_module.h"

#include <utility>

#include "postgres/pg_backend.h"

namespace mcukeeper {

namespace {

// Fits PgBackend::Open to the module's plain function type. On failure it returns an empty
// PgOpened, leaving `error` as Open set it.
PgOpened OpenRegistry(const std::string& conninfo, std::size_t capacity, LogSink& log,
                      std::string& error, std::function<bool()> stop, int stop_fd) {
    PgOpened opened;
    auto backend = PgBackend::Open(conninfo, capacity, log, error, std::move(stop), stop_fd);
    if (!backend) return opened;
    opened.registrations = backend->size();
    opened.where = backend->where();
    opened.backend = std::move(backend);
    return opened;
}

// Static, so the pointer handed out stays valid while the library is loaded.
constexpr PgModule kModule{MCUKEEPER_MODULE_BUILD, &OpenRegistry};

}  // namespace

}  // namespace mcukeeper

// C linkage and default visibility keep the symbol findable under the name kPgModuleEntry gives.
extern "C" __attribute__((visibility("default"))) const mcukeeper::PgModule*
mcukeeper_postgres_module() {
    return &mcukeeper::kModule;
}
