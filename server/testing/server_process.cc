/*
 * Drives the lanzhou-middleware binary for tests. ServerConfigToml turns ServerOptions into a TOML
 * file; Start writes it, spawns the binary with a port file and polls that file until the server
 * writes its port. The other methods signal the child or read its log: WaitForLog, MetricsPort and
 * BalancerPort all parse the log text again on each call. SeedSqliteFile runs the same binary's
 * seed command to prepare a SQLite database.
 */
#include "server/testing/server_process.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/paths.h"

namespace lanzhou::testing {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Sections are emitted in a fixed order: [server], with `server_extra` appended raw to it, then
// [limits], [databases.qvxf], the allowlist of three statements and finally `tables`; a non-empty
// `mariadb_database` wins over `sqlite_path`.
std::string ServerConfigToml(const ServerOptions& o) {
  std::string t;
  t += "[server]\n";
  t += "listen = \"127.0.0.1:" + std::to_string(o.port) + "\"\n";
  t += "certificate = \"" + o.certificate.certificate + "\"\n";
  t += "private_key = \"" + o.certificate.key + "\"\n";
  t += "deployment_integer = " + std::to_string(o.deployment_integer) + "\n";
  t += "session_idle_seconds = " + std::to_string(o.session_idle_seconds) + "\n";
  t += "shutdown_grace_seconds = " + std::to_string(o.shutdown_grace_seconds) + "\n";
  t += o.server_extra;
  t += "\n[limits]\n" + o.limits + "\n";
  t += "[databases.qvxf]\n";
  if (!o.mariadb_database.empty()) {
    t += "backend = \"mariadb\"\n" + o.mariadb_database + "\n";
  } else {
    t += "backend = \"sqlite\"\npath = \"" + o.sqlite_path + "\"\n\n";
  }
  t += R"toml(
[[statements]]
database = "qvxf"
mode = "query"
text = "select * from zuidaxiaofei where 附加信息 = ?"
lookup = true

[[statements]]
database = "qvxf"
mode = "query"
text = "select * from InformationSheet where 附加信息 = ?"

[[statements]]
mode = "setting"
text = "set names gbk"
)toml";
  return t + "\n" + o.tables;
}

bool ServerProcess::Start(const ServerOptions& options, std::string* error) {
  // Counting starts gives each start its own file (server-1.toml, server-2.toml, ...), which
  // config_path then names.
  ++starts_;
  const std::string config = config_path();
  const std::string port_file = dir_ + "/server.port";
  // Removing the old port file keeps a restart from reading the port written by the previous run.
  unlink(port_file.c_str());
  if (!WriteFileText(config, ServerConfigToml(options))) {
    *error = "cannot write " + config;
    return false;
  }
  if (!child_.Spawn(
          {BinDir() + "/lanzhou-middleware", "--config", config, "--port-file", port_file},
          dir_ + "/server.log", options.env)) {
    *error = "cannot start " + BinDir() + "/lanzhou-middleware";
    return false;
  }
  const auto until = Clock::now() + std::chrono::seconds(30);
  // Polls every 20 ms; the port file is read before the liveness check, so a port written just
  // before an exit is still taken.
  while (Clock::now() < until) {
    const std::string text = ReadFileText(port_file);
    if (!text.empty()) {
      // Any text that does not parse as a positive number makes Start fail while leaving the child
      // running.
      port_ = std::atoi(text.c_str());
      return port_ > 0;
    }
    if (!child_.Running()) {
      *error = "the server exited at start:\n" + Log();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child_.Kill();
  *error = "the server did not start listening within 30 s:\n" + Log();
  return false;
}

int ServerProcess::Stop(int timeout_ms) {
  // SIGCONT first so a child stopped by Pause can act on the SIGTERM.
  child_.Signal(SIGCONT);
  child_.Signal(SIGTERM);
  const int status = child_.Wait(timeout_ms);
  if (status == -1) child_.Kill();
  return status;
}

void ServerProcess::Pause() {
  // Returns once the process is stopped (state T), so nothing it already read gets answered.
  child_.Signal(SIGSTOP);
  const std::string stat = "/proc/" + std::to_string(child_.pid()) + "/stat";
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < until) {
    const std::string text = ReadFileText(stat);
    const size_t paren = text.rfind(')');
    // Only the main thread's state is read, and after 2 s the loop gives up without reporting
    // whether the process stopped.
    if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'T') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
void ServerProcess::Resume() { child_.Signal(SIGCONT); }

std::string ServerProcess::Log() const { return ReadFileText(dir_ + "/server.log"); }

bool ServerProcess::WaitForLog(const std::string& text, int times, int timeout_ms) const {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const std::string log = Log();
    int seen = 0;
    // Searching again from `at + 1` counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++seen;
    // The log is checked once before the deadline, so a `timeout_ms` of 0 still reports a line
    // already there.
    if (seen >= times) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// The port a start's log line names after `what` ("metrics on port 9464"); 0 when none does.
int LoggedPort(const std::string& log, const std::regex& line) {
  std::smatch m;
  // regex_search finds the earliest match in the whole log, and capture group 1 holds the digits.
  return std::regex_search(log, m, line) ? std::stoi(m[1]) : 0;
}

}  // namespace

int ServerProcess::MetricsPort() const {
  // Compiled once and reused on every call.
  static const std::regex kLine(R"(metrics on port (\d+))");
  return LoggedPort(Log(), kLine);
}

int ServerProcess::BalancerPort() const {
  static const std::regex kLine(R"(balancer listener on port (\d+))");
  return LoggedPort(Log(), kLine);
}

std::string ServerProcess::config_path() const {
  return dir_ + "/server-" + std::to_string(starts_) + ".toml";
}

bool SeedSqliteFile(const std::string& path, std::string* error) {
  ChildProcess seed;
  // The seed's output goes to a log file next to the database and becomes the error text when the
  // seed fails.
  const std::string log = path + ".seed.log";
  if (!seed.Spawn({BinDir() + "/lanzhou-middleware", "seed", "--sqlite", path}, log)) {
    *error = "cannot run the seed command";
    return false;
  }
  // Up to 120 s; a time-out shows up as a non-zero status in the error.
  const int status = seed.Wait(120000);
  if (status != 0) {
    *error = "seed failed (" + std::to_string(status) + "): " + ReadFileText(log);
    return false;
  }
  return true;
}

}  // namespace lanzhou::testing
