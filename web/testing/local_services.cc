/*
 * Starts the demo Python services as child processes, learns the port each one reports, and stops
 * them, with helpers that locate the demo and pki folders. ServiceProcess spawns an argument
 * vector with its standard output on a pipe. It reads until a complete "PORT <n>" line appears or
 * a minute passes, then closes the pipe; its destructor sends SIGTERM and reaps the child.
 * LocalHttpsServer and LocalAddressService only build the script arguments and expose the port.
 * UnusedLoopbackPort and RunProgram are standalone socket and process helpers.
 */
#include "web/testing/local_services.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

// Passed to posix_spawnp so each child inherits this process's environment.
extern char** environ;

namespace lanzhou::testing {
namespace {

// An empty variable counts as unset, so LANZHOU_SOURCE_DIR="" falls back to the compiled-in
// folder.
std::string FromEnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// The pointers alias the strings of `argv`, so the result is valid only while `argv` lives
// unchanged; the trailing null ends the vector as posix_spawnp requires.
std::vector<char*> ArgPointers(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

// Reads "PORT <n>" from `fd`, waiting up to a minute in all (a loaded machine starts
// python slowly).
std::uint16_t ReadPort(int fd) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Polling 500 ms at a time lets the deadline be checked again even while the child prints
    // nothing.
    if (poll(&p, 1, 500) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // End of file (the child closed its output or exited) or a read error gives up at once with 0.
    if (n <= 0) return 0;
    seen.append(buffer, static_cast<std::size_t>(n));
    const std::size_t at = seen.find("PORT ");
    // The port counts only once its line is complete, since a read may stop mid-number: "PORT 412"
    // followed by "34\n" yields 41234, not 412.
    const std::size_t end = at == std::string::npos ? at : seen.find('\n', at);
    if (end != std::string::npos) return static_cast<std::uint16_t>(std::atoi(&seen[at + 5]));
  }
  return 0;
}

}  // namespace

std::string DemoDir() {
  const std::string source = FromEnvOr("LANZHOU_SOURCE_DIR", "");
  return source.empty() ? std::string(LANZHOU_DEMO_DIR) : source + "/demo";
}

std::string DemoSiteDir() { return DemoDir() + "/site"; }

std::string PkiDir() {
  const std::string binary = FromEnvOr("LANZHOU_BINARY_DIR", "");
  return binary.empty() ? std::string(LANZHOU_PKI_DIR) : binary + "/pki";
}

ServiceProcess::ServiceProcess(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  // On failure pid_ stays -1 and port_ 0, which the destructor and port() treat as not started.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the child's standard output, so only that copy of the pipe
  // survives the exec.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<char*> args = ArgPointers(argv);
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's write end lets the child's exit show as end of file in ReadPort instead
  // of a minute's wait.
  close(pipe_fds[1]);
  if (pid_ > 0) port_ = ReadPort(pipe_fds[0]);
  // The services write nothing more to standard output once the port is known.
  close(pipe_fds[0]);
}

ServiceProcess::~ServiceProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Blocks until the child has exited, so no zombie is left behind.
  waitpid(pid_, nullptr, 0);
}

// plain_ is declared before process_ and so is set first; "--port 0" leaves the choice of port to
// the script, which reports it on its PORT line.
LocalHttpsServer::LocalHttpsServer(const HttpsServerOptions& o)
    : plain_(o.plain),
      process_(o.plain ? std::vector<std::string>{"python3", DemoDir() + "/https_server.py",
                                                  "--root", o.root, "--plain", "--port", "0"}
                       : std::vector<std::string>{"python3", DemoDir() + "/https_server.py",
                                                  "--root", o.root, "--cert", o.cert, "--key",
                                                  o.key, "--port", "0"}) {}

CWString LocalHttpsServer::Url(const std::string& path) const {
  return Utf8ToWide((plain_ ? "http://" : "https://") + host() + path);
}

LocalAddressService::LocalAddressService(const std::string& mode)
    : process_({"python3", DemoDir() + "/address_service.py", "--port", "0", "--mode", mode}) {}

std::uint16_t UnusedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  // Binding port 0 makes the kernel choose a free port, which getsockname reads back; if either
  // call fails the result stays 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  // Closing releases the port, so another process may take it before the caller uses it.
  close(fd);
  return port;
}

int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args = ArgPointers(argv);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal also gives -1, like a failed spawn or wait.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace lanzhou::testing
