/*
 * Checks a loaded configuration against what it names outside itself: the certificate and key
 * pair, whether every listed statement goes into an allowlist, and whether each database opens and
 * prepares the query statements meant for it. Problems are gathered as newline-separated lines,
 * and an empty result means none were found. In offline mode MariaDB databases are not contacted,
 * and only their passwords are checked for readability; sqlite databases are still opened but
 * prepare nothing.
 */
#include "server/config_check.h"

#include <vector>

#include "server/allowlist.h"
#include "server/mariadb_database.h"
#include "server/sqlite_database.h"
#include "server/tls_key_pair.h"

namespace lanzhou::server {
namespace {

void AddLine(const std::string& line, std::string* lines) {
  // Puts a newline between lines, so the result has no trailing newline and stays empty when
  // nothing is added.
  if (!lines->empty()) lines->push_back('\n');
  *lines += line;
}

// The problems of one database, each as "database NAME: why".
void CheckDatabase(const DatabaseConfig& d, const std::vector<AllowedStatement>& listed,
                   bool offline, std::string* problems) {
  const std::string prefix = "database " + d.name + ": ";
  std::string error;
  // Offline, a MariaDB database is never connected; only its password source is checked.
  if (offline && d.backend != "sqlite") {
    std::string password;
    if (!ReadPassword(d, &password, &error)) AddLine(prefix + error, problems);
    return;
  }
  const std::unique_ptr<Database> db = OpenDatabase(d, &error);
  if (!db) {
    AddLine(prefix + error, problems);
    return;
  }
  // An offline sqlite database is opened to prove its file is usable, but its statements are not
  // prepared.
  if (offline) return;
  for (const AllowedStatement& s : listed) {
    // Only query statements are prepared, and only those for this database or for every database.
    if (s.mode != StatementMode::kQuery || !(s.database.empty() || s.database == d.name)) {
      continue;
    }
    const DbStatus st = db->Prepare(s.sql);
    if (!st.ok()) AddLine(prefix + "listed statement \"" + s.name + "\": " + st.message, problems);
  }
}

}  // namespace

std::unique_ptr<Database> OpenDatabase(const DatabaseConfig& config, std::string* error) {
  return config.backend == "sqlite" ? OpenSqliteDatabase(config.path, config.pool_size, error)
                                    : OpenMariadbDatabase(config, error);
}

std::string CheckConfig(const ServerConfig& config, bool offline) {
  std::string problems, error;
  PemKeyPair pair;
  if (!LoadPemKeyPair(config.certificate, config.private_key, &pair, &error)) {
    AddLine(error, &problems);
  }
  Allowlist allowlist;
  for (const ListedStatement& s : config.statements) {
    // Statements are added here without their names, so labels play no part in this check.
    if (!allowlist.Add(s.database, s.mode, s.text, s.lookup, &error)) AddLine(error, &problems);
  }
  for (const auto& [name, d] : config.databases) {
    CheckDatabase(d, allowlist.statements(), offline, &problems);
  }
  return problems;
}

}  // namespace lanzhou::server
