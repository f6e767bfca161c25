#include "server/testing/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "server/testing/temp_dir.h"

extern char** environ;

namespace lanzhou::testing {
namespace {

using Clock = std::chrono::steady_clock;

int StatusCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::~ChildProcess() { Kill(); }

bool ChildProcess::Spawn(const std::vector<std::string>& argv, const std::string& log_path,
                         const std::map<std::string, std::string>& extra_env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!extra_env.count(name)) env_text.push_back(entry);
  }
  for (const auto& [k, v] : extra_env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The child starts with no signal blocked, whatever the test's threads block.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const int rc = posix_spawn(&pid_, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  status_ = -1;
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = StatusCode(status);
    pid_ = -1;
    return false;
  }
  return r == 0;
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

int ChildProcess::Wait(int timeout_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Running()) {
    if (Clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGCONT);
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  status_ = StatusCode(status);
  pid_ = -1;
}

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
  ++starts_;
  const std::string config = config_path();
  const std::string port_file = dir_ + "/server.port";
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
  while (Clock::now() < until) {
    const std::string text = ReadFileText(port_file);
    if (!text.empty()) {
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
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++seen;
    if (seen >= times) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// The port a start's log line names after `what` ("metrics on port 9464"); 0 when none does.
int LoggedPort(const std::string& log, const std::regex& line) {
  std::smatch m;
  return std::regex_search(log, m, line) ? std::stoi(m[1]) : 0;
}

}  // namespace

int ServerProcess::MetricsPort() const {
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
  const std::string log = path + ".seed.log";
  if (!seed.Spawn({BinDir() + "/lanzhou-middleware", "seed", "--sqlite", path}, log)) {
    *error = "cannot run the seed command";
    return false;
  }
  const int status = seed.Wait(120000);
  if (status != 0) {
    *error = "seed failed (" + std::to_string(status) + "): " + ReadFileText(log);
    return false;
  }
  return true;
}

}  // namespace lanzhou::testing
