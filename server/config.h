// The server's configuration, read from a TOML file (see lanzhou-middleware.example.toml).
// Relative paths in the file are taken from the file's own folder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "server/allowlist.h"

namespace lanzhou::server {

struct DatabaseConfig {
  std::string name;     // the name clients use ("qvxf")
  std::string backend;  // "sqlite" or "mariadb"
  int pool_size = 4;
  // sqlite
  std::string path;
  // mariadb
  std::string host;  // empty with a socket or hosts
  int port = 3306;
  // Several servers (a cluster's nodes) as "HOST:PORT", instead of host and port: a new
  // connection tries them in order, starting from the one that last answered.
  std::vector<std::string> hosts;
  std::string socket;
  std::string user;
  std::string password_env;   // name of an environment variable holding the password
  std::string password_file;  // a file readable only by the server's user
  std::string schema;         // the database on the server; default: the name
  int connect_timeout_seconds = 5;
  int read_timeout_seconds = 30;
  // TLS to the database server. With `tls` the connection is encrypted or not made, and the
  // server's certificate must chain to `tls_ca` (the system's CAs when empty) and name the
  // host connected to. `tls_cert` and `tls_key` present a client certificate.
  bool tls = false;
  std::string tls_ca;
  std::string tls_cert;
  std::string tls_key;
};

struct RateLimit {
  double burst = 0;       // failed lookups allowed at once
  double per_minute = 0;  // regained per minute
};

struct ListedStatement {
  std::string name;      // its `statement` label in metrics; empty: a hash of its shape
  std::string database;  // empty: every database
  StatementMode mode = StatementMode::kQuery;
  std::string text;
  bool lookup = false;
};

struct ServerConfig {
  std::string listen = "127.0.0.1:7000";
  std::string certificate;  // PEM chain
  std::string private_key;  // PEM key
  std::int32_t deployment_integer = 0;
  int session_idle_seconds = 60;
  int max_sessions = 1000;
  int max_sessions_per_address = 50;
  int max_connections_per_session = 16;
  int shutdown_grace_seconds = 5;
  // A drain (lanzhou-middleware --drain PID): the balancer gets drain_notice_seconds to see
  // /healthz answer 503 before the sessions are moved; the whole drain takes at most
  // drain_seconds before the server stops.
  int drain_notice_seconds = 5;
  int drain_seconds = 30;
  std::int64_t max_result_bytes = 64 << 20;
  // Result bytes held at once by the statements running; more statements wait their turn.
  std::int64_t result_bytes_in_flight = 64 << 20;
  // One session's share of result_bytes_in_flight; 0: a quarter of it.
  std::int64_t result_bytes_per_session = 0;
  // Statements in flight at once, per session and per client address; more are refused.
  int max_statements_per_session = 4;
  int max_statements_per_address = 32;
  // A statement's call is cancelled when its client takes no result bytes for this long, or
  // has not taken the whole result this long after the call came (whatever its deadline).
  int write_timeout_seconds = 30;
  int call_timeout_seconds = 300;
  int handshake_timeout_seconds = 10;  // a TLS handshake not done by then is dropped
  int max_threads = 200;               // threads serving calls, at most
  RateLimit per_address{30, 30};
  RateLimit per_identity{10, 6};  // keyed by the caller's address and its claimed identity
  // Calls refused for a wrong deployment integer or an unknown session, per address; over
  // the limit, that address's calls without a valid session are refused unexamined.
  RateLimit refused_calls_per_address{20, 60};
  std::string metrics_listen;  // address:port of the /metrics HTTP listener; empty: none
  // What one HTTP peer may hold there: connections from one address, and the time each has
  // to send its request and take the answer.
  int metrics_connections_per_address = 8;
  int metrics_request_timeout_seconds = 5;
  // A listener for connections relayed by balancers, each starting with a PROXY protocol v2
  // header, and the balancers' addresses (or networks) that may connect there. Both or none.
  std::string balancer_listen;
  std::vector<std::string> balancer_from;
  // Relayed connections whose PROXY headers name one client address, at most; and how long
  // a relayed connection may pass no byte either way before it is closed.
  int balancer_connections_per_address = 50;
  int balancer_idle_timeout_seconds = 300;
  std::string log_level = "info";  // trace, debug, info, warn, error, critical or off
  std::map<std::string, DatabaseConfig> databases;
  std::vector<ListedStatement> statements;
};

// Reads and checks the file: an unknown key or table, a key in the wrong table, a value of
// the wrong type or out of its range, a malformed listening address is refused. Returns
// false and lists every mistake in `error`, one a line, each as "FILE:LINE:COLUMN: what".
bool LoadConfig(const std::string& path, ServerConfig* config, std::string* error);

// The same for TOML text, mistakes placed as "line L, column C: what"; `base_dir` resolves
// relative paths.
bool ParseConfig(const std::string& text, const std::string& base_dir, ServerConfig* config,
                 std::string* error);

// The settings whose changes take effect only at the next start, as the file names them
// ("[server] max_threads"); a reload keeps their running values.
std::vector<std::string> SettingsAppliedAtStart();

// Those of them whose values differ between the running configuration and `next`.
std::vector<std::string> ChangedSettingsAppliedAtStart(const ServerConfig& running,
                                                       const ServerConfig& next);

// Sets the settings that take effect only at the next start back in `next` to their values
// in `running`: what a reload keeps running with.
void KeepSettingsAppliedAtStart(const ServerConfig& running, ServerConfig* next);

// Whether two databases have the same settings, every key of [databases.NAME] compared: a
// reload keeps a database open whose settings it leaves as they were.
bool SameDatabaseSettings(const DatabaseConfig& a, const DatabaseConfig& b);

// The password of a MariaDB database: from its environment variable, else from its file,
// which must be a regular file that only its owner (the server's user) can read or write.
// Empty when neither is set. Returns false when a named source is missing or unsafe.
bool ReadPassword(const DatabaseConfig& db, std::string* password, std::string* error);

}  // namespace lanzhou::server
