// Connections to MariaDB/MySQL servers through Connector/C: the servers a database names,
// connecting to the first of them that answers and is ready, and what a failed call says of
// its connection.
#pragma once

#include <mysql.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "server/config.h"

namespace lanzhou::server::mariadb {

// One connection of the pool, with the statements prepared on it.
struct Connection {
  MYSQL* mysql = nullptr;
  std::string server;        // the HOST:PORT (or socket) it went to, for logs
  size_t server_index = 0;   // which of the servers
  std::uint64_t serial = 0;  // the order in which connections were made, from 1
  std::map<std::string, MYSQL_STMT*> statements;

  ~Connection() {
    for (auto& [sql, stmt] : statements) mysql_stmt_close(stmt);
    if (mysql) mysql_close(mysql);
  }
};

// A server to connect to: a host and port, or (host empty) the socket, or the library's
// default when both are empty.
struct Endpoint {
  std::string host;
  unsigned int port = 0;
  std::string label;  // as the configuration names it
};

// The servers of `c` in the order they are tried: its hosts, or its one host (or socket).
// The hosts' form was checked when the configuration was read.
std::vector<Endpoint> EndpointsOf(const DatabaseConfig& c);

// Connects to the first of `servers` that answers (and takes `setup`, when given), trying
// them in order from `*first` on and wrapping around; `*first` becomes the one connected
// to, `*label` its name. A server that answers but is not ready for statements is skipped
// like one that does not answer; each server that is skipped is logged with the reason.
MYSQL* ConnectAny(const DatabaseConfig& c, const std::vector<Endpoint>& servers, size_t* first,
                  const std::function<bool(MYSQL*, std::string*)>& setup, std::string* label,
                  std::string* error);

// Read-only and bounded, whatever the account may do.
bool SetUpSession(const DatabaseConfig& c, MYSQL* m, std::string* error);

// Whether an idle connection can still serve: the server sends nothing unasked, so anything
// to read (an error packet before it hung up, the end of the stream) means it closed it.
bool StillOpen(Connection& c);

// What a failed call says of its connection.
enum class Broken {
  kNo,        // the statement failed; the connection still serves
  kLost,      // its server went away, hung up or is shutting down, or the link to it broke
  kNotReady,  // a Galera node that stopped being ready: it refuses every statement
              // (ER_UNKNOWN_COM_ERROR) until it rejoins its cluster's primary component
};

// What the error number of a failed call says of its connection.
Broken BrokenBy(unsigned int err);

}  // namespace lanzhou::server::mariadb
