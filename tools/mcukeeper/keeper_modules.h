// The modules a keeper's options need: the PostgreSQL backend for
// --postgres, the HTTP side for --http. Loaded once, at start, before
// anything else is opened; a keeper without those options loads neither.
#ifndef MCUKEEPER_KEEPER_MODULES_H
#define MCUKEEPER_KEEPER_MODULES_H

#include <string>

#include "options.h"
#include "postgres/pg_module.h"
#include "server/http_module.h"

namespace mcukeeper {

struct KeeperModules {
    const PgModule* postgres = nullptr;  // with --postgres
    const HttpModule* http = nullptr;    // with --http
};

// Loads what `options` need into `modules`; false with `error` naming the
// module and why it cannot be used (not installed, does not load, from
// another build).
bool LoadKeeperModules(const KeeperOptions& options, KeeperModules& modules, std::string& error);

}  // namespace mcukeeper

#endif  // MCUKEEPER_KEEPER_MODULES_H
