#include "demo/testing/local_deployment.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace lanzhou::testing {

namespace {

namespace fs = std::filesystem;

// Waits for a service started with --port-file to write its port; 0 when it ends first or
// takes longer than a minute.
int WaitForPortFile(ChildProcess& child, const std::string& port_file) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    const std::string text = ReadFileText(port_file);
    if (!text.empty() && text.back() == '\n') return std::atoi(text.c_str());
    if (!child.Running()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// Starts one of the deployment's Python services and returns its port (0 on failure).
int StartPythonService(ChildProcess& child, const std::string& dir, const std::string& name,
                       std::vector<std::string> arguments) {
  const std::string port_file = dir + "/" + name + ".port";
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(LANZHOU_DEMO_DIR) + "/" + name + ".py"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.insert(argv.end(), {"--port-file", port_file});
  if (!child.Spawn(argv, dir + "/" + name + ".log")) return 0;
  return WaitForPortFile(child, port_file);
}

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

LocalDeployment::~LocalDeployment() {
  middleware_.Stop();
  https_.Kill();
  address_.Kill();
}

bool LocalDeployment::Start(const LocalDeploymentOptions& options, std::string* error) {
  fs::create_directories(dir_.path() + "/site");
  const KeyPair certificate = DemoServerCertificate();
  std::vector<std::string> https_arguments = {
      "--root", dir_.path() + "/site", "--cert", certificate.certificate,
      "--key",  certificate.key,       "--port", std::to_string(options.https_port)};
  if (options.log_requests) https_arguments.push_back("--verbose");
  https_port_ = StartPythonService(https_, dir_.path(), "https_server", https_arguments);
  if (https_port_ == 0) {
    *error = "the HTTPS server did not start: " + ReadFileText(dir_.path() + "/https_server.log");
    return false;
  }
  address_port_ = StartPythonService(address_, dir_.path(), "address_service",
                                     {"--port", std::to_string(options.address_port)});
  if (address_port_ == 0) {
    *error =
        "the address service did not start: " + ReadFileText(dir_.path() + "/address_service.log");
    return false;
  }
  ServerOptions server;
  server.env = ChildSanitizerEnvironment(dir_.path());
  server.sqlite_path = dir_.path() + "/qvxf.sqlite";
  if (!SeedSqliteFile(server.sqlite_path, error)) return false;
  return middleware_.Start(server, error);
}

void LocalDeployment::WriteSiteFile(const std::string& relative, const char* text) const {
  const fs::path path = fs::path(dir_.path()) / "site" / relative;
  std::error_code ignored;
  if (text == nullptr) {
    fs::remove(path, ignored);
    return;
  }
  fs::create_directories(path.parent_path(), ignored);
  WriteFileText(path.string(), text);
}

std::string LocalDeployment::HttpsLog() const {
  return ReadFileText(dir_.path() + "/https_server.log");
}

std::string LocalDeployment::Folder(const std::string& name) const {
  const std::string path = dir_.path() + "/" + name;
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

std::string ConfigurationText(const std::string& label, const std::string& address, int port) {
  return label + "\n中间件服务器IP=" + address + "哈哈\n服务器端口号=" + std::to_string(port) +
         "嘿嘿\n";
}

std::string SharedNotePage(const std::string& note_html) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>分享笔记</title>\n"
         "<script>window.syncData = {\"shareInfo\": {\"note_list\": [{\"html_content\": \"" +
         JsonEscapedNote(note_html) +
         "\"}]}};\r\n</script><script>window.ready = true;</script>\n"
         "</head><body></body></html>\n";
}

}  // namespace lanzhou::testing
