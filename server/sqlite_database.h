// The SQLite backend: a pool of read-only connections to one database file. A file replaced
// on disk (renamed over by a restore or a fresh seed) is noticed by its identity (device and
// inode), looked at when a statement starts at most once per `check_file_every`: the pool
// opens the new file from then on, and calls in flight finish on the old one.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "server/database.h"

namespace lanzhou::server {

// Looking at the file costs a stat() system call, which a small statement need not make
// every time: a replaced file is read from at most this long after the rename.
inline constexpr std::chrono::milliseconds kSqliteFileCheckEvery{100};

// Opens the file read-only with at most `pool_size` connections (at least 1). Returns null
// and sets `error` when the file cannot be opened.
std::unique_ptr<Database> OpenSqliteDatabase(
    const std::string& path, int pool_size, std::string* error,
    std::chrono::steady_clock::duration check_file_every = kSqliteFileCheckEvery);

}  // namespace lanzhou::server
