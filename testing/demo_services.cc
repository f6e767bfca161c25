/*
 * Runs a demo Python service as a child process and learns its port from a file the service
 * writes. LocalHttpsServer and LocalAddressService only build the argument list and hand it to a
 * DemoService, keeping any start error for error(). Start stops any earlier run, then polls the
 * port file until the port appears, the child ends, or a minute passes.
 */
#include "testing/demo_services.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "testing/files.h"

namespace lanzhou::testing {

// dir_ is declared after name_ in the class, so name_ is already set when "lz-" + name_ is built.
DemoService::DemoService(std::string name) : name_(std::move(name)), dir_("lz-" + name_) {}

DemoService::~DemoService() { Stop(); }

bool DemoService::Start(const std::vector<std::string>& arguments, std::string* error) {
  Stop();
  const std::string port_file = dir_.File(name_ + ".port");
  std::vector<std::string> argv = {"python3", DemoDir() + "/" + name_ + ".py"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.insert(argv.end(), {"--port-file", port_file});
  if (!child_.Spawn(argv, dir_.File(name_ + ".log"))) {
    *error = "cannot start python3 for " + name_;
    return false;
  }
  // The service writes the file whole (renamed into place) once it accepts connections.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    const std::string text = ReadFileText(port_file);
    // A trailing newline marks a finished write, and text without it is treated as not ready yet.
    // atoi reads the leading digits, so "8443\n" gives 8443.
    if (!text.empty() && text.back() == '\n') {
      port_ = static_cast<std::uint16_t>(std::atoi(text.c_str()));
      return true;
    }
    if (!child_.Running()) {
      *error = name_ + " ended at start: " + Log();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child_.Kill();
  *error = name_ + " reported no port within a minute: " + Log();
  return false;
}

void DemoService::Stop() {
  // port_ is cleared even when no child runs, so port() reads 0 after any Stop.
  port_ = 0;
  if (!child_.Running()) return;
  child_.Signal(SIGTERM);
  if (child_.Wait(5000) == -1) child_.Kill();
}

std::string DemoService::Log() const { return ReadFileText(dir_.File(name_ + ".log")); }

LocalHttpsServer::LocalHttpsServer(const HttpsServerOptions& o) : plain_(o.plain) {
  std::vector<std::string> arguments = {"--root", o.root, "--port", std::to_string(o.port)};
  if (o.plain) {
    arguments.push_back("--plain");
  } else {
    arguments.insert(arguments.end(), {"--cert", o.cert, "--key", o.key});
  }
  if (o.log_requests) arguments.push_back("--verbose");
  process_.Start(arguments, &error_);
}

std::string LocalHttpsServer::Url(const std::string& path) const {
  return (plain_ ? "http://" : "https://") + host() + path;
}

LocalAddressService::LocalAddressService(const std::string& mode, int port) {
  process_.Start({"--port", std::to_string(port), "--mode", mode}, &error_);
}

std::uint16_t UnusedLoopbackPort() {
  // Binding port 0 lets the kernel pick a free loopback port, and getsockname reads which one. The
  // result stays 0 when socket, bind or getsockname fails.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace lanzhou::testing
