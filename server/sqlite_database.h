// The SQLite backend: a pool of read-only connections to one database file. A file replaced
// on disk (renamed over by a restore or a fresh seed) is noticed by its identity (device and
// inode) when a connection is borrowed: the pool opens the new file from then on, and calls
// in flight finish on the old one.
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
