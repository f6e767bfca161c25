/*
 * Starts the local deployment and describes it to the client. Start brings up the HTTPS server
 * over the site folder, then the address service, then seeds the SQLite file and starts the
 * middleware; it stops at the first failure and leaves a message in `*error`. ClientDeployment
 * turns the ports those services got into the client's Deployment values. The free functions build
 * what tests pass on or serve: the race checker environment for child programs, configuration
 * texts, and a shared-note page whose note is escaped for a JSON string inside a script.
 */
#include "demo/testing/local_deployment.h"

#include <cstdlib>
#include <filesystem>

#include "testing/demo_services.h"
#include "testing/files.h"

namespace lanzhou::testing {

namespace {

namespace fs = std::filesystem;

std::string JsonEscapedNote(const std::string& html) {
  std::string out;
  for (char c : html) {
    if (c == '<') {
      out += "\\u003C";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Only the middleware is stopped here. The members are then destroyed in reverse order of
// declaration, so the temporary folder, declared first, goes last, after the processes that use
// it.
LocalDeployment::~LocalDeployment() { middleware_.Stop(); }

bool LocalDeployment::Start(const LocalDeploymentOptions& options, std::string* error) {
  fs::create_directories(dir_.File("site"));
  const KeyPair certificate = DemoServerCertificate();
  // A port of 0 in the options lets the server pick a free one. The port it reports is 0 when it
  // did not start, and the check below relies on that.
  https_ =
      std::make_unique<LocalHttpsServer>(HttpsServerOptions{.root = dir_.File("site"),
                                                            .cert = certificate.certificate,
                                                            .key = certificate.key,
                                                            .port = options.https_port,
                                                            .log_requests = options.log_requests});
  https_port_ = https_->port();
  if (https_port_ == 0) {
    *error = "the HTTPS server did not start: " + https_->error();
    return false;
  }
  address_ = std::make_unique<LocalAddressService>("address", options.address_port);
  address_port_ = address_->port();
  if (address_port_ == 0) {
    *error = "the address service did not start: " + address_->error();
    return false;
  }
  // The middleware is a child process, so it takes the race checker settings through its
  // environment; in a build without TSan the map is empty.
  ServerOptions server;
  server.env = ChildSanitizerEnvironment(dir_.path());
  server.sqlite_path = dir_.File("qvxf.sqlite");
  // The database is seeded afresh before the server starts on it. A seeding failure leaves its own
  // message in `*error` and the middleware unstarted.
  if (!SeedSqliteFile(server.sqlite_path, error)) return false;
  return middleware_.Start(server, error);
}

// `relative` is taken under the site folder, so the HTTPS server serves what a test writes here.
// Errors from remove and create_directories are ignored, which makes removing a missing file a
// no-op.
void LocalDeployment::WriteSiteFile(const std::string& relative, const char* text) const {
  const fs::path path = dir_.path() / "site" / relative;
  std::error_code ignored;
  if (text == nullptr) {
    fs::remove(path, ignored);
    return;
  }
  fs::create_directories(path.parent_path(), ignored);
  WriteFileText(path.string(), text);
}

std::string LocalDeployment::HttpsLog() const { return https_ ? https_->Log() : std::string(); }

// Creates the folder under the deployment's temporary folder if needed, keeping one that exists,
// and returns its path.
std::string LocalDeployment::Folder(const std::string& name) const {
  const std::string path = dir_.File(name);
  fs::create_directories(path);
  return path;
}

Deployment LocalDeployment::ClientDeployment() const {
  Deployment d = CompiledDeployment();
  const std::string host = "localhost:" + std::to_string(https_port_);
  d.primary_host = host;
  d.fallback_host = host;
  d.notice_host = host;
  d.list_host = host;
  d.shared_note_url = "https://" + host + "/" + kSharedNotePath;
  d.probe_host = "localhost";
  d.probe_port = static_cast<std::uint16_t>(address_port_);
  d.ca_bundle = DemoCaBundle();
  return d;
}

std::map<std::string, std::string> ChildSanitizerEnvironment(const std::string& dir) {
#if defined(__SANITIZE_THREAD__)
  // The suppressions file is rewritten in `dir` on every call. An existing TSAN_OPTIONS value is
  // kept, and the two settings are appended after it, e.g. "halt_on_error=1
  // suppressions=<dir>/tsan-suppressions.txt ignore_noninstrumented_modules=1".
  const std::string file = dir + "/tsan-suppressions.txt";
  WriteFileText(file, kUninstrumentedLibraries);
  const char* options = std::getenv("TSAN_OPTIONS");
  // The program on a real display also runs the X client libraries; none of them is built
  // for the checker, so interceptor calls from any library not built for it are ignored.
  return {{"TSAN_OPTIONS", std::string(options ? options : "") + " suppressions=" + file +
                               " ignore_noninstrumented_modules=1"}};
#else
  return {};
#endif
}

int LocalhostPort(const std::string& host) {
  const std::string prefix = "localhost:";
  return host.rfind(prefix, 0) == 0 ? std::atoi(host.c_str() + prefix.size()) : 0;
}

// Builds three newline-ended lines: the label, then the address and then the port, each set
// between its fixed key text and its fixed trailing text. The port is written in decimal.
std::string ConfigurationText(const std::string& label, const std::string& address, int port) {
  return label + "\n中间件服务器IP=" + address + "哈哈\n服务器端口号=" + std::to_string(port) +
         "嘿嘿\n";
}

// The escaped note becomes the html_content of the first note_list entry in window.syncData. That
// script's closing line ends in \r\n, and a second script then sets window.ready.
std::string SharedNotePage(const std::string& note_html) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>分享笔记</title>\n"
         "<script>window.syncData = {\"shareInfo\": {\"note_list\": [{\"html_content\": \"" +
         JsonEscapedNote(note_html) +
         "\"}]}};\r\n</script><script>window.ready = true;</script>\n"
         "</head><body></body></html>\n";
}

}  // namespace lanzhou::testing
