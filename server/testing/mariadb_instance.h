// A private MariaDB server for one test program: a fresh data folder made with
// mariadb-install-db, mariadbd on a unix socket only (no TCP port to collide with), started
// as root with --user=root, stopped at the end. Startup and shutdown are bounded.
#pragma once

#include <memory>
#include <string>

#include "server/testing/server_process.h"
#include "server/testing/temp_dir.h"

namespace lanzhou::testing {

class MariadbInstance {
 public:
  // True when mariadbd and mariadb-install-db are installed.
  static bool Available();

  MariadbInstance();
  ~MariadbInstance();

  // Makes the data folder and starts the server; waits at most 90 s for it.
  bool Start(std::string* error);
  void Stop();

  const std::string& socket() const { return socket_; }
  // Runs SQL as root through the mariadb client.
  bool Sql(const std::string& sql, std::string* error);
  std::string ErrorLog() const;

 private:
  TempDir dir_;
  std::string socket_;
  ChildProcess server_;
};

}  // namespace lanzhou::testing
