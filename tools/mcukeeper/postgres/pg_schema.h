// The registry's tables in PostgreSQL: created in a database that holds
// nothing, checked in one that holds a registry, never changed in a database
// that holds anything else.
#ifndef MCUKEEPER_POSTGRES_PG_SCHEMA_H
#define MCUKEEPER_POSTGRES_PG_SCHEMA_H

#include <string>

struct pg_conn;

namespace mcukeeper::pg {

// Creates the registry in an empty database, or checks the schema version of
// the one there, over a blocking connection; on success `count` holds the
// registrations it holds. Two keepers starting at once take turns on an
// advisory lock. False with `error` naming what was found otherwise.
bool EnsureSchema(pg_conn* conn, long long& count, std::string& error);

}  // namespace mcukeeper::pg

#endif  // MCUKEEPER_POSTGRES_PG_SCHEMA_H
