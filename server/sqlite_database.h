// The SQLite backend: a pool of read-only connections to one database file.
#pragma once

#include <memory>
#include <string>

#include "server/database.h"

namespace lanzhou::server {

// Opens the file read-only with at most `pool_size` connections (at least 1). Returns null
// and sets `error` when the file cannot be opened.
std::unique_ptr<Database> OpenSqliteDatabase(const std::string& path, int pool_size,
                                             std::string* error);

}  // namespace lanzhou::server
