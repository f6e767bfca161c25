// Checks of a configuration short of starting the server: the start's own steps up to
// listening, for --check-config.
#pragma once

#include <memory>
#include <string>

#include "server/config.h"
#include "server/database.h"

namespace lanzhou::server {

// Opens a configured database as the server does at start and at a reload: its SQLite file,
// or a connection to a MariaDB server (over verified TLS when configured) that takes
// statements. Null and `error` (naming no secret) when that fails.
std::unique_ptr<Database> OpenDatabase(const DatabaseConfig& config, std::string* error);

// What the start would find wrong with `config`: its certificate and private key, and each
// database opened as the start opens it, with each listed query prepared on the databases it
// is listed for (its syntax, its tables and the account's right to read them). `offline`
// reaches no MariaDB server, for a machine without one: their password sources are read
// instead. Returns each problem, one a line, those of a database as "database NAME: why";
// empty when there is none.
std::string CheckConfig(const ServerConfig& config, bool offline);

}  // namespace lanzhou::server
