// The middleware as an installed service: `cmake --install --component middleware` into a
// temporary prefix, its systemd unit checked by systemd-analyze, and the installed server
// started with the installed configuration as systemd would start it (NOTIFY_SOCKET set).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>

#include "server/testing/server_process.h"
#include "server/testing/test_pki.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/paths.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace {

using lanzhou::testing::ChildProcess;
using lanzhou::testing::ReadFileText;
using lanzhou::testing::RunShell;
using lanzhou::testing::RunShellCapture;
using lanzhou::testing::ShellResult;
using lanzhou::testing::TempDir;

// The service manager's end of NOTIFY_SOCKET: a datagram socket bound in a folder.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // The next message, or empty when none comes within `timeout`.
  std::string Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

  // The messages already sent, without waiting.
  std::string Drain() {
    std::string all;
    for (std::string m; !(m = Receive(std::chrono::milliseconds(0))).empty();) all += m + "\n";
    return all;
  }

  // Messages until one holds `state` (a line such as "READY=1"); that one, or empty.
  std::string WaitFor(const std::string& state, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string message = Receive(std::chrono::milliseconds(200));
      if (("\n" + message + "\n").find("\n" + state + "\n") != std::string::npos) return message;
    }
    return {};
  }

 private:
  const std::string path_;
  int fd_ = -1;
};

class InstalledMiddleware : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new TempDir("lz-middleware-install");
    install_ = new ShellResult(
        RunShellCapture("'" LANZHOU_CMAKE_COMMAND "' --install '" + lanzhou::testing::BinaryDir() +
                        "' --component middleware --prefix '" + prefix_->path().string() + "'"));
  }
  static void TearDownTestSuite() {
    delete install_;
    delete prefix_;
  }
  void SetUp() override { ASSERT_EQ(install_->status, 0) << install_->output; }

  static std::string Installed(const std::string& relative) { return prefix_->File(relative); }

  // The installed server started as systemd starts it (NOTIFY_SOCKET set), with `config` and
  // what an operator puts in place (address, certificate, a seeded database in `dir`) given on
  // the command line; returns the READY=1 message it sent once listening, empty if none.
  static std::string StartService(const TempDir& dir, NotifySocket* manager,
                                  const std::string& config, ChildProcess* server) {
    std::string error;
    if (!lanzhou::testing::SeedSqliteFile(dir.File("qvxf.sqlite"), &error)) {
      ADD_FAILURE() << error;
      return {};
    }
    const lanzhou::testing::KeyPair pair = lanzhou::testing::DemoServerCertificate();
    if (!server->Spawn({Installed("bin/lanzhou-middleware"), "--config", config, "--listen",
                        "127.0.0.1:0", "--certificate", pair.certificate, "--private-key", pair.key,
                        "--sqlite", dir.File("qvxf.sqlite"), "--port-file", dir.File("port")},
                       dir.File("server.log"), {{"NOTIFY_SOCKET", manager->path()}})) {
      ADD_FAILURE() << "cannot start " << Installed("bin/lanzhou-middleware");
      return {};
    }
    return manager->WaitFor("READY=1", std::chrono::seconds(60));
  }
  static constexpr char kUnit[] = "lib/systemd/system/lanzhou-middleware.service";

  static TempDir* prefix_;
  static ShellResult* install_;
};

TempDir* InstalledMiddleware::prefix_ = nullptr;
ShellResult* InstalledMiddleware::install_ = nullptr;

bool HaveSystemdAnalyze() { return RunShell("command -v systemd-analyze >/dev/null") == 0; }

// The lines of systemd-analyze's output, less those that begin with another unit file's
// path: it loads the machine's own units too and reports their faults (an installed
// package's unit run as nobody, say), which are no fault of this one.
std::string MessagesAboutOtherUnitsLeftOut(const std::string& output) {
  static const std::regex other_unit(
      R"(^/\S+\.(service|socket|target|timer|path|mount|slice):\d+: )");
  std::istringstream lines(output);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, other_unit) &&
        line.find("lanzhou-middleware") == std::string::npos) {
      continue;
    }
    kept += line + "\n";
  }
  return kept;
}

// systemd-analyze reports unknown or misspelt settings only as messages, with status 0.
TEST_F(InstalledMiddleware, TheUnitPassesSystemdAnalyzeVerifyWithoutAMessage) {
  if (!HaveSystemdAnalyze()) GTEST_SKIP() << "systemd-analyze (package systemd) is missing";
  // --man=no: the man page is installed in the prefix, not where man(1) looks.
  const ShellResult verify =
      RunShellCapture("systemd-analyze verify --man=no '" + Installed(kUnit) + "'");
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(MessagesAboutOtherUnitsLeftOut(verify.output), "") << verify.output;
  const std::string unit = ReadFileText(Installed(kUnit));
  EXPECT_NE(unit.find("ExecStart=" + Installed("bin/lanzhou-middleware") + " --config " +
                      Installed("etc/lanzhou/lanzhou-middleware.toml") + "\n"),
            std::string::npos)
      << unit;
}

// The sandbox as systemd itself scores it: 1.2 for the whole sandbox on systemd 252; a unit
// that lost any one of ProtectSystem=strict, ProtectHome=, PrivateTmp=, NoNewPrivileges=,
// the empty capability set or the system call filter scores 1.4 or more.
TEST_F(InstalledMiddleware, TheUnitsSandboxLeavesLittleExposed) {
  if (!HaveSystemdAnalyze()) GTEST_SKIP() << "systemd-analyze (package systemd) is missing";
  const ShellResult security =
      RunShellCapture("systemd-analyze security --offline=yes '" + Installed(kUnit) + "'");
  const std::string marker = "Overall exposure level for lanzhou-middleware.service: ";
  const std::size_t at = security.output.find(marker);
  ASSERT_NE(at, std::string::npos) << security.output;
  const double exposure = std::atof(security.output.c_str() + at + marker.size());
  EXPECT_LT(exposure, 1.35) << security.output;
}

TEST_F(InstalledMiddleware, ReportsReadyOnceListeningAndStoppingOnSigterm) {
  TempDir dir("lz-notify");
  NotifySocket manager(dir.File("notify"));
  ASSERT_TRUE(manager.ok());
  ChildProcess server;
  const std::string ready =
      StartService(dir, &manager, Installed("etc/lanzhou/lanzhou-middleware.toml"), &server);
  ASSERT_NE(ready, "") << ReadFileText(dir.File("server.log"));
  // Ready means listening: the port is known and written by then.
  const std::string port = ReadFileText(dir.File("port"));
  ASSERT_NE(std::atoi(port.c_str()), 0);
  EXPECT_NE(ready.find("STATUS=listening on port " + std::to_string(std::atoi(port.c_str()))),
            std::string::npos)
      << ready;

  server.Signal(SIGTERM);
  EXPECT_NE(manager.WaitFor("STOPPING=1", std::chrono::seconds(30)), "")
      << ReadFileText(dir.File("server.log"));
  EXPECT_EQ(server.Wait(30000), 0) << ReadFileText(dir.File("server.log"));
}

// "systemctl reload" once reported success for a configuration the server refused: the unit's
// ExecReload= only sent SIGHUP, and systemd 252 takes the command's exit as the reload's end.
// Here the test plays systemd: it runs the installed unit's ExecReload= command line against the
// installed server; the command returns only once the server has told NOTIFY_SOCKET it is ready
// again, and its exit status is the reload's outcome.
TEST_F(InstalledMiddleware, TheUnitsReloadWaitsForTheServerAndFailsWhenTheReloadFails) {
  TempDir dir("lz-reload");
  NotifySocket manager(dir.File("notify"));
  ASSERT_TRUE(manager.ok());
  const std::string config = dir.File("lanzhou-middleware.toml");
  const std::string good = ReadFileText(Installed("etc/lanzhou/lanzhou-middleware.toml"));
  lanzhou::testing::WriteFileText(config, good);
  ChildProcess server;
  ASSERT_NE(StartService(dir, &manager, config, &server), "")
      << ReadFileText(dir.File("server.log"));

  // The command as systemd runs it, $MAINPID given.
  const std::string unit = ReadFileText(Installed(kUnit));
  const std::size_t at = unit.find("\nExecReload=");
  ASSERT_NE(at, std::string::npos) << unit;
  std::string command = unit.substr(at + 12, unit.find('\n', at + 1) - at - 12);
  const std::size_t mainpid = command.find("$MAINPID");
  ASSERT_NE(mainpid, std::string::npos) << command;
  command.replace(mainpid, 8, std::to_string(server.pid()));

  const struct {
    const char* name;
    std::string file;
    int status;          // the command's exit status: 0, or failed (any other)
    const char* notice;  // what the server told NOTIFY_SOCKET by the command's end
    const char* log;     // the server's own line about it
  } cases[] = {
      {"the file as installed", good, 0, "STATUS=configuration reloaded", "reloaded "},
      {"an unknown key", good + "\nno_such_key = 1\n", 1,
       "STATUS=reload failed; the running configuration stays",
       "reload failed; the running configuration stays:"},
      {"the file mended again", good, 0, "STATUS=configuration reloaded", "reloaded "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lanzhou::testing::WriteFileText(config, c.file);
    const std::string log_before = ReadFileText(dir.File("server.log"));
    const ShellResult reload = RunShellCapture(command);
    EXPECT_EQ(reload.status == 0, c.status == 0) << reload.output;
    const std::string notices = manager.Drain();
    EXPECT_NE(notices.find("RELOADING=1\n"), std::string::npos) << notices;
    EXPECT_NE(notices.find("READY=1\n" + std::string(c.notice) + "\n"), std::string::npos)
        << notices;
    const std::string log = ReadFileText(dir.File("server.log")).substr(log_before.size());
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
  EXPECT_TRUE(server.Running());
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(30000), 0) << ReadFileText(dir.File("server.log"));
}

}  // namespace
