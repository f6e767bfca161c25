// One statement on a MariaDB connection: prepared once per connection and kept, run with
// its values bound, its rows read into a result set.
#pragma once

#include <mysql.h>

#include <string>
#include <vector>

#include "server/database.h"
#include "server/mariadb_connect.h"

namespace lanzhou::server::mariadb {

// `sql` prepared on `conn`, once: kept in conn->statements.
DbStatus Prepared(Connection* conn, const std::string& sql, MYSQL_STMT** out, Broken* broken);

// Runs `sql` with `values` on `conn` into `out`. A failure that says the connection cannot
// serve any more sets `broken`.
DbStatus Run(Connection* conn, const std::string& sql, const std::vector<BoundValue>& values,
             const QueryControl& control, ResultSet* out, Broken* broken);

}  // namespace lanzhou::server::mariadb
