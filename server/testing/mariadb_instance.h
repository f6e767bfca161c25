// A private MariaDB server for one test program: a fresh data folder made with
// mariadb-install-db, mariadbd on a unix socket (and, when asked, on 127.0.0.1 at a free
// port, with TLS), started as root with --user=root, stopped at the end. Startup and
// shutdown are bounded.
#pragma once

#include <memory>
#include <string>

#include "server/testing/server_process.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace lanzhou::testing {

class MariadbInstance {
 public:
  // True when mariadbd and mariadb-install-db are installed.
  static bool Available();
  // True when Galera's provider library is installed as well.
  static bool GaleraAvailable();

  MariadbInstance();
  ~MariadbInstance();

  // How the server is reached besides its socket.
  struct Listening {
    bool tcp = false;  // on 127.0.0.1 at a free port as well
    KeyPair tls;       // certificate and key: TLS offered; empty: none
    // A Galera node that starts a cluster of its own (group communication on 127.0.0.1 at a
    // free port). A node stopped by Kill() is not safe to start a cluster from again.
    bool galera = false;
  };

  // Makes the data folder (once; a restart keeps it and its TCP port) and starts the
  // server; waits at most 90 s for it.
  bool Start(std::string* error, const Listening& listening);
  bool Start(std::string* error);  // on its socket only
  void Stop();
  // SIGKILL: the server dies at once, as on a crash, its connections cut.
  void Kill();
  // SIGSTOP: the server stops answering and keeps its connections open, as a hung host or a
  // host cut off by the network does; returns once every thread of it has stopped (within
  // 5 s). Thaw() lets it go on.
  void Freeze();
  void Thaw();

  const std::string& socket() const { return socket_; }
  int port() const { return port_; }              // with `tcp`; 0 otherwise
  int group_port() const { return group_port_; }  // with `galera`; 0 otherwise
  // The name of the cluster a node with `galera` starts.
  static constexpr char kGaleraCluster[] = "lanzhou-test";
  // Runs SQL as root through the mariadb client; `output`, when given, gets what it printed
  // (tab-separated rows after a header line).
  bool Sql(const std::string& sql, std::string* error, std::string* output = nullptr);
  std::string ErrorLog() const;

 private:
  TempDir dir_;
  std::string socket_;
  int port_ = 0;
  int group_port_ = 0;  // with `galera`
  ChildProcess server_;
};

}  // namespace lanzhou::testing
