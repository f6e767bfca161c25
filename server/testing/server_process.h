// Runs lanzhou-middleware as a child process for a test: starts it with a generated
// configuration, waits until it listens, stops it with SIGTERM or SIGKILL, and
// keeps its log. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "server/testing/test_pki.h"
#include "testing/child_process.h"

namespace lanzhou::testing {

struct ServerOptions {
  std::string sqlite_path;       // the qvxf database as a SQLite file, or
  std::string mariadb_database;  // the body of [databases.qvxf] for MariaDB
  KeyPair certificate = DemoServerCertificate();
  int deployment_integer = 527;
  int port = 0;  // 0: a free port
  std::string limits =
      "failed_lookups_per_address_burst = 0\n"
      "failed_lookups_per_identity_burst = 0\n";  // [limits] body
  int session_idle_seconds = 60;
  int shutdown_grace_seconds = 5;
  std::string server_extra;  // more lines of [server]
  std::string tables;        // more tables, after the allowlist ("[metrics]\n...")
  std::map<std::string, std::string> env;
};

// The demo configuration (the example file's allowlist) for `options`.
std::string ServerConfigToml(const ServerOptions& options);

class ServerProcess {
 public:
  // Keeps its configuration, port file and log in `dir`.
  explicit ServerProcess(std::string dir) : dir_(std::move(dir)) {}

  // Starts the server and waits (at most 30 s) until it listens.
  bool Start(const ServerOptions& options, std::string* error);
  int port() const { return port_; }
  // SIGTERM, then waits up to `timeout_ms`; returns the exit status (-1: time-out, killed).
  int Stop(int timeout_ms = 20000);
  void Kill() { child_.Kill(); }
  void Pause();
  void Resume();
  std::string Log() const;
  // Waits (at most `timeout_ms`) until the log holds `text` `times` times or more.
  bool WaitForLog(const std::string& text, int times = 1, int timeout_ms = 20000) const;
  // The port of the /metrics listener as the start's log line names it; 0 when there is none.
  int MetricsPort() const;
  // The port of the balancer listener as the start's log line names it; 0 when there is none.
  int BalancerPort() const;
  // The configuration file of the last start; a test may rewrite it before a SIGHUP.
  std::string config_path() const;
  ChildProcess& child() { return child_; }

 private:
  const std::string dir_;
  ChildProcess child_;
  int port_ = 0;
  int starts_ = 0;
};

// Polls `ready` every 50 ms until it is true (then true) or `timeout_ms` passed (false).
template <typename Ready>
bool WaitFor(Ready&& ready, int timeout_ms = 15000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Seeds a SQLite file with `lanzhou-middleware seed --sqlite`.
bool SeedSqliteFile(const std::string& path, std::string* error);

}  // namespace lanzhou::testing
