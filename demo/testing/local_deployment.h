// Test support: the complete local deployment in child processes, for tests that run the
// program's window or the real program against it. The HTTPS server serves a site folder of
// the test's own (the configuration texts, the shared-note page), the public address
// service answers with the caller's address, and the middleware server runs on a freshly
// seeded SQLite database. Everything binds 127.0.0.1; ports are picked by the system unless
// given. The processes are stopped when the object goes.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "deploy/deployment.h"
#include "runtime/tsan_suppressions.h"
#include "server/testing/server_process.h"
#include "testing/demo_services.h"
#include "testing/temp_dir.h"

namespace lanzhou::testing {

struct LocalDeploymentOptions {
  int https_port = 0;         // 0: a free port
  int address_port = 0;       // 0: a free port
  bool log_requests = false;  // the HTTPS server writes a line per request (HttpsLog)
};

class LocalDeployment {
 public:
  LocalDeployment() = default;
  LocalDeployment(const LocalDeployment&) = delete;
  LocalDeployment& operator=(const LocalDeployment&) = delete;
  ~LocalDeployment();

  // Seeds the database and starts the three services; each wait is bounded. On failure
  // `*error` says which service and why.
  bool Start(const LocalDeploymentOptions& options, std::string* error);

  // Writes a file of the served site ("qvcjshuju/qvzjjwz.txt", say), or removes it when
  // `text` is null. Takes effect with the next request.
  void WriteSiteFile(const std::string& relative, const char* text) const;
  void WriteSiteFile(const std::string& relative, const std::string& text) const {
    WriteSiteFile(relative, text.c_str());
  }

  int https_port() const { return https_port_; }
  int address_port() const { return address_port_; }
  int middleware_port() const { return middleware_.port(); }
  std::string MiddlewareLog() const { return middleware_.Log(); }
  // What the HTTPS server wrote; with log_requests a line per request, such as
  // "\"GET /qvcjshuju/qvcjwzgg.txt HTTP/1.1\" 200 -".
  std::string HttpsLog() const;
  ServerProcess& middleware() { return middleware_; }
  // A folder for the test's own files, removed with the deployment.
  std::string Folder(const std::string& name) const;

  // The deployment values that reach these services (host names, ports, the demo CA).
  Deployment ClientDeployment() const;

 private:
  TempDir dir_{"lz-deployment"};
  std::unique_ptr<LocalHttpsServer> https_;
  std::unique_ptr<LocalAddressService> address_;
  ServerProcess middleware_{dir_.path()};
  int https_port_ = 0;
  int address_port_ = 0;
};

// The libraries that the race checker cannot see into, as suppression lines
// (runtime/tsan_suppressions.h).
inline constexpr char kUninstrumentedLibraries[] = LANZHOU_TSAN_DEPLOYMENT;

// The environment for a program that a test starts: under the race checker, TSAN_OPTIONS
// with kUninstrumentedLibraries as suppressions (written to a file in `dir`) and calls from
// any other library not built for the checker ignored; else nothing.
std::map<std::string, std::string> ChildSanitizerEnvironment(const std::string& dir);

// The port of a "localhost:<port>" deployment host value (the demo deployment's form); 0 for
// any other form.
int LocalhostPort(const std::string& host);

// A configuration text that names `address` and `port`, with `label` on a line before.
std::string ConfigurationText(const std::string& label, const std::string& address, int port);

// A shared-note page whose first note holds `note_html` (as the share service embeds it:
// "<" written as "\u003C" inside the JSON state).
std::string SharedNotePage(const std::string& note_html);

// The site paths of the three configuration sources.
inline constexpr char kPrimaryPath[] = "qvcjshuju/qvzjjwz.txt";
inline constexpr char kFallbackPath[] = "qvzjj/qvzjjwz.txt";
inline constexpr char kSharedNotePath[] = "s/demo-note";

}  // namespace lanzhou::testing
