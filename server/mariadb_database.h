// The MariaDB/MySQL backend through Connector/C: a pool of connections, each with its
// prepared statements, running every statement as a prepared statement with bound values.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/config.h"
#include "server/database.h"

namespace lanzhou::server {

// Connects once to check the settings. Returns null and sets `error` (never holding the
// password) when that fails.
std::unique_ptr<Database> OpenMariadbDatabase(const DatabaseConfig& config, std::string* error);

// One connection for administration (seeding): runs `sql` statements in order. Returns
// false and sets `error` on the first failure.
class MariadbAdmin {
 public:
  static std::unique_ptr<MariadbAdmin> Connect(const DatabaseConfig& config, std::string* error);
  virtual ~MariadbAdmin() = default;
  virtual bool Run(const std::string& sql, std::string* error) = 0;
  // Runs a query and hands back its first column, row by row (NULL as empty).
  virtual bool Strings(const std::string& sql, std::vector<std::string>* column,
                       std::string* error) = 0;
  // `text` as a quoted string literal for this connection's character set.
  virtual std::string Quote(const std::string& text) = 0;
};

}  // namespace lanzhou::server
