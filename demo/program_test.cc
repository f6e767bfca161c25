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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "demo/testing/local_deployment.h"
#include "demo/testing/window_close.h"

namespace {

namespace fs = std::filesystem;
using lanzhou::testing::ChildProcess;
using lanzhou::testing::LocalDeployment;
using lanzhou::testing::ReadFileText;
using lanzhou::testing::RunShell;

constexpr char kInsideNamespace[] = "LANZHOU_TEST_IN_NETWORK_NAMESPACE";
constexpr char kTitle[] = "岚舟余额使用记录查询2024网站";

std::string ProgramPath() {
  const char* program = std::getenv("LANZHOU_PROGRAM");
  return program && *program ? program : lanzhou::testing::BinDir() + "/lanzhou-query";
}

// The port of a "localhost:<port>" deployment value; 0 for any other form.
int LocalhostPort(const std::string& host) {
  const std::string prefix = "localhost:";
  return host.rfind(prefix, 0) == 0 ? std::atoi(host.c_str() + prefix.size()) : 0;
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

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class ProgramTest : public ::testing::Test {
 protected:
  // True in the run inside the private network namespace.
  static bool InsideOwnNetwork() { return std::getenv(kInsideNamespace) != nullptr; }

  // Runs this very test again inside a private network namespace, and judges by its result.
  void RunAgainInOwnNetwork() {
    const Deployment compiled = CompiledDeployment();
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
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string log =
        fs::temp_directory_path() / ("lz-program-test-" + std::to_string(::getpid()) + ".log");
    const int status = RunShell(std::string(kInsideNamespace) + "=1 unshare -rn '" + self +
                                "' --gtest_filter='" + filter + "' >'" + log + "' 2>&1");
    const std::string output = ReadFileText(log);
    fs::remove(log);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  }

  // Inside the namespace: the deployment on the build's ports, a display, the program.
  void StartEverything() {
    ASSERT_TRUE(BringLoopbackUp());
    const Deployment compiled = CompiledDeployment();
    std::string error;
    ASSERT_TRUE(
        deployment_.Start({LocalhostPort(compiled.primary_host), int{compiled.probe_port}}, &error))
        << error;
    deployment_.WriteSiteFile(lanzhou::testing::kPrimaryPath,
                              lanzhou::testing::ConfigurationText("主服务器", "127.0.0.1",
                                                                  deployment_.middleware_port()));
    deployment_.WriteSiteFile("qvcjshuju/qvcjwzgg.txt", "本地演示环境\n");

    const std::string display_file = deployment_.Folder("x") + "/display";
    ASSERT_TRUE(xvfb_.Spawn(
        {"/bin/sh", "-c",
         "exec Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>'" + display_file + "'"},
        deployment_.Folder("x") + "/xvfb.log"));
    ASSERT_TRUE(WaitFor([&] { return ReadFileText(display_file).find('\n') != std::string::npos; },
                        std::chrono::seconds(60)))
        << ReadFileText(deployment_.Folder("x") + "/xvfb.log");
    display_ = ":" + std::to_string(std::atoi(ReadFileText(display_file).c_str()));

    // The workbook lands in the program's current folder.
    work_dir_ = deployment_.Folder("work");
    fs::current_path(work_dir_);
    const std::string runtime_dir = deployment_.Folder("runtime");
    ::chmod(runtime_dir.c_str(), 0700);
    std::map<std::string, std::string> env = {
        {"DISPLAY", display_}, {"QT_QPA_PLATFORM", "xcb"}, {"XDG_RUNTIME_DIR", runtime_dir}};
    env.merge(lanzhou::testing::ChildSanitizerEnvironment(deployment_.Folder("x")));
    program_log_ = deployment_.Folder("x") + "/program.log";
    ASSERT_TRUE(program_.Spawn({ProgramPath()}, program_log_, env));
    const std::string id =
        Output("DISPLAY=" + display_ + " timeout 120 xdotool search --sync --onlyvisible --name '" +
               kTitle + "' | head -n 1");
    window_ = std::strtoul(id.c_str(), nullptr, 10);
    ASSERT_NE(window_, 0ul) << ReadFileText(program_log_);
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

  LocalDeployment deployment_;
  ChildProcess xvfb_;
  ChildProcess program_;
  std::string display_;
  std::string work_dir_;
  std::string program_log_;
  unsigned long window_ = 0;
};

TEST_F(ProgramTest, AQueryWritesTheWorkbookAndClosingSendsTheExitMessageAndEndsTheProcess) {
  if (!InsideOwnNetwork()) return RunAgainInOwnNetwork();
  ASSERT_NO_FATAL_FAILURE(StartEverything());

  // The code box, then the query button (client positions inside each).
  ClickAt(141 + 60, 54 + 20, "m100x60");
  ClickAt(413 + 68, 54 + 20);
  const std::string workbook = work_dir_ + "/岚舟插件消费记录.xls";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(workbook); }, std::chrono::seconds(120)))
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

}  // namespace
