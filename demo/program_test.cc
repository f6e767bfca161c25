// The real lanzhou-query program on a real X display (Xvfb) against the complete local
// deployment, driven as a user would: type a code, press the button, close the window.
//
// The program takes its deployment values from its build: the demo deployment's fixed ports
// on localhost. So that those ports are free and nothing else answers on them, each test
// runs again inside a private network namespace of its own (a user namespace with its own
// loopback), where it starts the deployment, the display and the program. Without such
// namespaces, or without xdotool to type and click, the tests are skipped.
//
// LANZHOU_PROGRAM names another copy of the program to run instead of the build's: the
// packaging test runs an installed one this way.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "app/blocking_step.h"
#include "app/main_window.h"
#include "demo/testing/local_deployment.h"
#include "demo/testing/silent_listener.h"
#include "demo/testing/window_close.h"
#include "platform/os/instance_lock.h"
#include "runtime/ui/test_application.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/network_namespace.h"
#include "testing/paths.h"
#include "testing/shell.h"

namespace {

namespace fs = std::filesystem;
using lanzhou::testing::ChildProcess;
using lanzhou::testing::LocalDeployment;
using lanzhou::testing::LocalhostPort;
using lanzhou::testing::ReadFileText;
using lanzhou::testing::RunShell;
using lanzhou::testing::WaitFor;

constexpr char kInsideNamespace[] = "LANZHOU_TEST_IN_NETWORK_NAMESPACE";
constexpr char kTitle[] = "岚舟余额使用记录查询2024网站";
constexpr char kGuardName[] = "岚舟查询";

std::string ProgramPath() {
  const char* program = std::getenv("LANZHOU_PROGRAM");
  return program && *program ? program : lanzhou::testing::BinDir() + "/lanzhou-query";
}

bool BringLoopbackUp() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
  ::close(s);
  return up;
}

// Runs a shell command and returns what it printed (stdout), trailing line break removed.
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class ProgramTest : public ::testing::Test {
 protected:
  // True in the run inside the private network namespace.
  static bool InsideOwnNetwork() {
    return lanzhou::testing::InNetworkNamespaceRun(kInsideNamespace);
  }

  // Runs this very test again inside a private network namespace, and judges by its result.
  void RunAgainInOwnNetwork() {
    const lanzhou::Deployment compiled = lanzhou::CompiledDeployment();
    const int https_port = LocalhostPort(compiled.primary_host);
    if (https_port == 0 || compiled.fallback_host != compiled.primary_host ||
        compiled.probe_host != "localhost") {
      GTEST_SKIP() << "the build's deployment is not the local demo deployment";
    }
    if (RunShell("unshare -rn true 2>/dev/null") != 0) {
      GTEST_SKIP() << "no private network namespace can be made here";
    }
    if (RunShell("command -v xdotool >/dev/null && command -v Xvfb >/dev/null") != 0) {
      GTEST_SKIP() << "xdotool and Xvfb are needed to drive the program's window";
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    const lanzhou::testing::NamespaceRun run =
        lanzhou::testing::RunTestInNetworkNamespace(filter, kInsideNamespace, "-rn");
    EXPECT_TRUE(run.passed()) << run.output;
  }

  // Inside the namespace: the deployment on the build's ports, a display, the program. With
  // `hung_https`, the build's HTTPS port belongs to a server that accepts and never answers
  // (the configuration texts, the notice, the shared note), the deployment's HTTPS server to
  // a free port.
  void StartEverything(bool hung_https = false) {
    ASSERT_NO_FATAL_FAILURE(StartDeployment(hung_https));
    ASSERT_NO_FATAL_FAILURE(StartDisplay());
    ASSERT_NO_FATAL_FAILURE(StartProgram(program_));
  }

  void StartDeployment(bool hung_https = false) {
    ASSERT_TRUE(BringLoopbackUp());
    const lanzhou::Deployment compiled = lanzhou::CompiledDeployment();
    if (hung_https) {
      hung_https_ =
          std::make_unique<lanzhou::testing::SilentListener>(LocalhostPort(compiled.primary_host));
      ASSERT_NE(hung_https_->port(), 0);
    }
    std::string error;
    ASSERT_TRUE(deployment_.Start({hung_https ? 0 : LocalhostPort(compiled.primary_host),
                                   int{compiled.probe_port}, /*log_requests=*/true},
                                  &error))
        << error;
    deployment_.WriteSiteFile(lanzhou::testing::kPrimaryPath,
                              lanzhou::testing::ConfigurationText("主服务器", "127.0.0.1",
                                                                  deployment_.middleware_port()));
    deployment_.WriteSiteFile(kNoticePath, kNotice);

    // The program's start-up guard lives in its runtime folder: one of this test's own,
    // shared with the test process, which asks the guard too.
    work_dir_ = deployment_.Folder("work");
    fs::current_path(work_dir_);
    runtime_dir_ = deployment_.Folder("runtime");
    ::chmod(runtime_dir_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
  }

  void StartDisplay() {
    const std::string display_file = deployment_.Folder("x") + "/display";
    ASSERT_TRUE(xvfb_.Spawn(
        {"/bin/sh", "-c",
         "exec Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>'" + display_file + "'"},
        deployment_.Folder("x") + "/xvfb.log"));
    ASSERT_TRUE(
        WaitFor([&] { return ReadFileText(display_file).find('\n') != std::string::npos; }, 60000))
        << ReadFileText(deployment_.Folder("x") + "/xvfb.log");
    display_ = ":" + std::to_string(std::atoi(ReadFileText(display_file).c_str()));
  }

  // Starts the program on the display (offscreen without one) and, on the display, waits
  // for its window.
  void StartProgram(ChildProcess& program, bool offscreen = false) {
    std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", runtime_dir_}};
    if (offscreen) {
      env["QT_QPA_PLATFORM"] = "offscreen";
    } else {
      env["DISPLAY"] = display_;
      env["QT_QPA_PLATFORM"] = "xcb";
    }
    env.merge(lanzhou::testing::ChildSanitizerEnvironment(deployment_.Folder("x")));
    program_log_ = deployment_.Folder("x") + "/program-" + std::to_string(++programs_) + ".log";
    ASSERT_TRUE(program.Spawn({ProgramPath()}, program_log_, env));
    if (offscreen) return;
    window_ = VisibleWindow();
    ASSERT_NE(window_, 0ul) << ReadFileText(program_log_);
  }

  // The program's visible window on the display, once there is one; 0 after two minutes.
  unsigned long VisibleWindow() {
    const std::string id =
        Output("DISPLAY=" + display_ + " timeout 120 xdotool search --sync --onlyvisible --name '" +
               kTitle + "' | head -n 1");
    return std::strtoul(id.c_str(), nullptr, 10);
  }

  // Clicks at client position (x, y) of the window, then types `text` when given.
  void ClickAt(int x, int y, const std::string& text = "") {
    std::string command = "DISPLAY=" + display_ + " xdotool mousemove --sync --window " +
                          std::to_string(window_) + " " + std::to_string(x) + " " +
                          std::to_string(y) + " click 1";
    if (!text.empty()) command += " type --delay 20 '" + text + "'";
    ASSERT_EQ(RunShell(command), 0);
  }

  // Closes the window as its close box does and waits for the program's exit status.
  int CloseAndWait() {
    EXPECT_TRUE(lanzhou::testing::AskToClose(display_, window_));
    return program_.Wait(120000);
  }

  // How often the HTTPS server was asked for the startup notice.
  int NoticeFetches() const {
    const std::string log = deployment_.HttpsLog();
    const std::string request = std::string("GET /") + kNoticePath + " ";
    int n = 0;
    for (std::size_t at = log.find(request); at != std::string::npos;
         at = log.find(request, at + 1)) {
      ++n;
    }
    return n;
  }

  static constexpr char kNoticePath[] = "qvcjshuju/qvcjwzgg.txt";
  static constexpr char kNotice[] = "本地演示环境\n第二行\n";
  // The box shows its line breaks as "\r\n".
  static constexpr char kNoticeInTheBox[] = "本地演示环境\r\n第二行\r\n";

  std::unique_ptr<lanzhou::testing::SilentListener> hung_https_;
  LocalDeployment deployment_;
  ChildProcess xvfb_;
  ChildProcess program_;
  std::string display_;
  std::string work_dir_;
  std::string runtime_dir_;
  std::string program_log_;
  int programs_ = 0;
  unsigned long window_ = 0;
};

TEST_F(ProgramTest, AQueryWritesTheWorkbookAndClosingSendsTheExitMessageAndEndsTheProcess) {
  if (!InsideOwnNetwork()) return RunAgainInOwnNetwork();
  ASSERT_NO_FATAL_FAILURE(StartEverything());

  // The code box, then the query button (client positions inside each).
  ClickAt(141 + 60, 54 + 20, "m100x60");
  ClickAt(413 + 68, 54 + 20);
  const std::string workbook = work_dir_ + "/岚舟插件消费记录.xls";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(workbook); }, 120000))
      << deployment_.MiddlewareLog() << ReadFileText(program_log_);
  EXPECT_NE(deployment_.MiddlewareLog().find("session opened: peer=127.0.0.1 identity=127.0.0.1"),
            std::string::npos)
      << deployment_.MiddlewareLog();

  // Closed during the cooldown.
  EXPECT_EQ(CloseAndWait(), 0) << ReadFileText(program_log_);
  const std::string log = deployment_.MiddlewareLog();
  EXPECT_NE(log.find("client tool exit: peer=127.0.0.1 identity=127.0.0.1"), std::string::npos)
      << log;
}

TEST_F(ProgramTest, ClosingWithoutAQueryEndsTheProcess) {
  if (!InsideOwnNetwork()) return RunAgainInOwnNetwork();
  ASSERT_NO_FATAL_FAILURE(StartEverything());
  EXPECT_EQ(CloseAndWait(), 0) << ReadFileText(program_log_);
  // No link was ever opened, so the library has no server to tell.
  EXPECT_EQ(deployment_.MiddlewareLog().find("session opened"), std::string::npos);
}

// The program's own main window in this process, with every handler real: its created
// handler takes the start-up guard and fetches the notice. A second start of the real
// program is refused by that guard before it fetches anything.
TEST_F(ProgramTest, TheStartupNoticeReachesTheLogBoxAndASecondInstanceNeverFetchesIt) {
  if (!InsideOwnNetwork()) return RunAgainInOwnNetwork();
  ASSERT_NO_FATAL_FAILURE(StartDeployment());
  lanzhou::ui::TestApplication();
  auto window = std::make_unique<rg_my_main_window>();
  ASSERT_TRUE(window->Create());
  window->Show();
  ASSERT_TRUE(lanzhou::ui::PumpUntil(
      [&] { return window->rg_XinXiBianJiKuang.text() == lanzhou::W(kNoticeInTheBox); }, 60000))
      << lanzhou::WideToUtf8(window->rg_XinXiBianJiKuang.text()) << deployment_.HttpsLog();
  EXPECT_EQ(NoticeFetches(), 1) << deployment_.HttpsLog();

  // The window serves the second instance's requests while it runs.
  ChildProcess second;
  ASSERT_NO_FATAL_FAILURE(StartProgram(second, /*offscreen=*/true));
  ASSERT_TRUE(lanzhou::ui::PumpUntil([&] { return !second.Running(); }, 90000))
      << ReadFileText(program_log_);
  EXPECT_EQ(second.Wait(1000), 0) << ReadFileText(program_log_);
  EXPECT_NE(ReadFileText(program_log_).find("程序已经运行了"), std::string::npos)
      << ReadFileText(program_log_);
  EXPECT_EQ(NoticeFetches(), 1) << deployment_.HttpsLog();
  window.reset();
}

// A notice server that never answers used to keep the window from appearing for the whole
// download time-out; a press then froze it, and a close took half a minute, while a new
// start was refused. Now the window appears at once, the close ends the program while the
// press still waits for the server, and a new start is let through.
TEST_F(ProgramTest, AHungServerNeitherDelaysTheWindowNorHoldsTheCloseNorRefusesARestart) {
  if (!InsideOwnNetwork()) return RunAgainInOwnNetwork();
  ASSERT_NO_FATAL_FAILURE(StartDeployment(/*hung_https=*/true));
  ASSERT_NO_FATAL_FAILURE(StartDisplay());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(StartProgram(program_));
  // Well before the notice download's 15-second time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  ClickAt(413 + 68, 54 + 20);  // the query button: the configuration download hangs
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto closed = std::chrono::steady_clock::now();
  EXPECT_TRUE(lanzhou::testing::AskToClose(display_, window_));
  EXPECT_EQ(program_.Wait(10000), 0) << ReadFileText(program_log_);
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(10));

  ChildProcess restarted;
  ASSERT_NO_FATAL_FAILURE(StartProgram(restarted));
  EXPECT_EQ(ReadFileText(program_log_).find("程序已经运行了"), std::string::npos);
  EXPECT_TRUE(lanzhou::testing::AskToClose(display_, window_));
  EXPECT_EQ(restarted.Wait(30000), 0) << ReadFileText(program_log_);
}

// The closing program used to keep its start-up guard until its last word to a hung
// middleware server had timed out, refusing every new start meanwhile. The guard goes with
// the window now (once no query runs): before the exit message is sent. From the window's
// going on the guard no longer answers, so the test looks at the lock itself.
TEST_F(ProgramTest, TheGuardIsLetGoWhenTheWindowIsGoneBeforeTheExitNoticeIsSent) {
  if (!InsideOwnNetwork()) return RunAgainInOwnNetwork();
  ASSERT_NO_FATAL_FAILURE(StartEverything());
  ClickAt(413 + 68, 54 + 20);  // a press with an empty code box
  ASSERT_TRUE(WaitFor(
      [&] { return deployment_.MiddlewareLog().find("session opened") != std::string::npos; },
      60000))
      << ReadFileText(program_log_);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the usage query ends
  ASSERT_TRUE(lanzhou::os::AskInstance(kGuardName, 'I', std::chrono::milliseconds(5000)));

  // The middleware hangs: the exit notice waits for the library's time-out.
  deployment_.middleware().child().Signal(SIGSTOP);
  EXPECT_TRUE(lanzhou::testing::AskToClose(display_, window_));
  ASSERT_TRUE(WaitFor(
      [&] {
        lanzhou::os::InstanceLock::Outcome outcome;
        return lanzhou::os::InstanceLock::Acquire(kGuardName, &outcome) != nullptr;
      },
      30000));
  EXPECT_TRUE(program_.Running()) << "the guard was held until the process ended";

  ChildProcess restarted;
  ASSERT_NO_FATAL_FAILURE(StartProgram(restarted));
  deployment_.middleware().child().Signal(SIGCONT);
  EXPECT_EQ(program_.Wait(60000), 0);
  EXPECT_EQ(ReadFileText(program_log_).find("程序已经运行了"), std::string::npos);
  EXPECT_TRUE(lanzhou::testing::AskToClose(display_, window_));
  EXPECT_EQ(restarted.Wait(60000), 0) << ReadFileText(program_log_);
}

}  // namespace
