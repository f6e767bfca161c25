// Test support: the local deployment's HTTPS server (demo/https_server.py) and public
// address service (demo/address_service.py) started as child processes on 127.0.0.1 with
// ephemeral ports, stopped when the object goes. For tests and benchmarks only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/text.h"
#include "server/testing/temp_dir.h"

namespace lanzhou::testing {

std::string DemoDir();      // the source tree's demo/ folder
std::string DemoSiteDir();  // demo/site
std::string PkiDir();       // the build folder's pki/ (ca.crt, ca.key, server.crt, server.key)

// A child process started with an argument vector. Its standard output is read until the
// line "PORT <n>" appears; then it runs until this object is destroyed (SIGTERM, reaped).
class ServiceProcess {
 public:
  explicit ServiceProcess(const std::vector<std::string>& argv);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // 0 when the process did not start or reported no port within a minute.
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

struct HttpsServerOptions {
  std::string root = DemoSiteDir();
  std::string cert = PkiDir() + "/server.crt";
  std::string key = PkiDir() + "/server.key";
  bool plain = false;  // plain HTTP instead of TLS
};

class LocalHttpsServer {
 public:
  explicit LocalHttpsServer(const HttpsServerOptions& options = {});

  std::uint16_t port() const { return process_.port(); }
  // "localhost:<port>", the form of the deployment's host values.
  std::string host() const { return "localhost:" + std::to_string(port()); }
  // "https://localhost:<port>" (or http://) followed by `path`.
  CWString Url(const std::string& path) const;

 private:
  const bool plain_;
  ServiceProcess process_;
};

class LocalAddressService {
 public:
  // `mode` as demo/address_service.py --mode takes it.
  explicit LocalAddressService(const std::string& mode = "address");
  std::uint16_t port() const { return process_.port(); }

 private:
  ServiceProcess process_;
};


// A port on 127.0.0.1 where nothing listens (bound once, then released).
std::uint16_t UnusedLoopbackPort();

// Runs `argv` to its end with an argument vector; returns its exit status (-1 when it
// could not be started).
int RunProgram(const std::vector<std::string>& argv);

}  // namespace lanzhou::testing
