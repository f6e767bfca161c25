// The local deployment's Python services for tests: the HTTPS server (demo/https_server.py)
// and the public address service (demo/address_service.py), each a ChildProcess on
// 127.0.0.1 with a port the system picks unless one is given. Each keeps its port file and
// log in a folder of its own and is stopped (SIGTERM, then SIGKILL) when the object goes.
// One owner, one thread, as ChildProcess.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace lanzhou::testing {

// One service, demo/<name>.py, started with --port-file.
class DemoService {
 public:
  explicit DemoService(std::string name);
  ~DemoService();
  DemoService(const DemoService&) = delete;
  DemoService& operator=(const DemoService&) = delete;

  // Starts the service with `arguments` and waits (at most a minute: a loaded machine
  // starts python slowly) until it reports its port. On failure `*error` says why, with
  // the service's log.
  bool Start(const std::vector<std::string>& arguments, std::string* error);
  void Stop();

  std::uint16_t port() const { return port_; }
  // What the service wrote to its standard output and error.
  std::string Log() const;

 private:
  const std::string name_;
  TempDir dir_;
  ChildProcess child_;
  std::uint16_t port_ = 0;
};

struct HttpsServerOptions {
  std::string root = DemoSiteDir();
  std::string cert = PkiDir() + "/server.crt";
  std::string key = PkiDir() + "/server.key";
  bool plain = false;         // plain HTTP instead of TLS
  int port = 0;               // 0: a free port
  bool log_requests = false;  // a line per request in Log()
};

// Started by the constructor; port() is 0 and error() says why when it did not start.
class LocalHttpsServer {
 public:
  explicit LocalHttpsServer(const HttpsServerOptions& options = {});

  std::uint16_t port() const { return process_.port(); }
  const std::string& error() const { return error_; }
  // "localhost:<port>", the form of the deployment's host values.
  std::string host() const { return "localhost:" + std::to_string(port()); }
  // "https://localhost:<port>" (or http://) followed by `path`.
  std::string Url(const std::string& path) const;
  // With log_requests a line per request, such as
  // "\"GET /qvcjshuju/qvcjwzgg.txt HTTP/1.1\" 200 -".
  std::string Log() const { return process_.Log(); }

 private:
  const bool plain_;
  DemoService process_{"https_server"};
  std::string error_;
};

// Started by the constructor with `mode` as demo/address_service.py --mode takes it, on
// `port` (0: a free one); port() is 0 and error() says why when it did not start.
class LocalAddressService {
 public:
  explicit LocalAddressService(const std::string& mode = "address", int port = 0);

  std::uint16_t port() const { return process_.port(); }
  const std::string& error() const { return error_; }
  std::string Log() const { return process_.Log(); }

 private:
  DemoService process_{"address_service"};
  std::string error_;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
std::uint16_t UnusedLoopbackPort();

}  // namespace lanzhou::testing
