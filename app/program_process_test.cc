// The real lanzhou-query program, run as a process from a folder of its own with or without
// a stand-in client library beside it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/process.h"
#include "platform/os/instance_lock.h"
#include "runtime/ui/test_application.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lanzhou::W;
using lanzhou::WideToUtf8;

const std::string kGuardName = "岚舟查询";

fs::path BinaryDir() {
  const char* dir = std::getenv("LANZHOU_BINARY_DIR");
  return dir ? fs::path(dir) : fs::current_path();
}

// A fresh folder holding the program and, when `library` names a stand-in variant, that
// library as libCLIENT.so.
fs::path ProgramFolder(const std::string& tag, const char* library) {
  const fs::path folder = BinaryDir() / "test-programs" / (tag + "-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path program = BinaryDir() / "bin" / "lanzhou-query";
  std::error_code linked;
  fs::create_hard_link(program, folder / "lanzhou-query", linked);
  if (linked) fs::copy_file(program, folder / "lanzhou-query");
  if (library) {
    fs::copy_file(BinaryDir() / "middleware" / "testdata" / library / "libCLIENT.so",
                  folder / "libCLIENT.so");
  }
  return folder;
}

// One run of the program with its standard error collected.
class ProgramRun {
 public:
  explicit ProgramRun(const fs::path& folder) {
    int err[2];
    if (::pipe(err) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) == 0) continue;
      if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) == 0) continue;
      if (std::strncmp(*e, "TSAN_OPTIONS=", 13) == 0) continue;
      env.emplace_back(*e);
    }
    env.emplace_back("QT_QPA_PLATFORM=offscreen");
#if defined(__SANITIZE_THREAD__)
    // The program under the race checker: the same allowance for Qt as the tests have.
    const fs::path suppressions = folder / "tsan-suppressions.txt";
    std::ofstream(suppressions) << QtTsanSuppressions();
    const char* options = std::getenv("TSAN_OPTIONS");
    env.push_back(std::string("TSAN_OPTIONS=") + (options ? options : "") +
                  " suppressions=" + suppressions.string());
#endif
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string path = (folder / "lanzhou-query").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err[1], STDERR_FILENO);
      ::close(err[0]);
      ::close(err[1]);
      char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
      ::execve(path.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(err[1]);
    reader_ = std::thread([this, fd = err[0]] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        stderr_.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }
  ~ProgramRun() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }

  std::string Stderr() {
    std::lock_guard<std::mutex> lock(mu_);
    return stderr_;
  }

  bool WaitForStderr(const std::string& text, std::chrono::seconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Stderr().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The exit status as waitpid gives it; -1 when the process has not ended in time.
  int Wait(std::chrono::seconds timeout = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited_) {
      const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
      if (done == pid_) {
        exited_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
    if (reader_.joinable()) reader_.join();
    return status_;
  }

  void Terminate() {
    if (pid_ > 0 && !exited_) ::kill(pid_, SIGTERM);
    Wait();
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::mutex mu_;
  std::string stderr_;
  std::thread reader_;
};

// Waits until the holder of the program's instance lock is `pid` and answers.
bool WaitUntilServing(pid_t pid, std::chrono::seconds timeout = 90s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t holder = 0;
    if (lanzhou::os::AskInstance(kGuardName, 'I', 5000ms, &holder) && holder == pid) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(Program, AMissingLibraryOrExportEndsTheStartWithTheRuntimeErrorAndExitCodeMinusOne) {
  const struct {
    const char* name;
    const char* library;
    std::u16string description;
  } cases[] = {
      {"no library", nullptr, u"载入运行时所需要的外部动态链接库文件\"libCLIENT.so\"失败!"},
      {"library without fsxx", "without_fsxx",
       u"在外部动态链接库\"libCLIENT.so\"中未找到所需要的输出函数\"fsxx\"!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = ProgramFolder("start-failure", c.library);
    ProgramRun run(folder);
    const int status = run.Wait();
    fs::remove_all(folder);
    ASSERT_TRUE(WIFEXITED(status)) << run.Stderr();
    EXPECT_EQ(WEXITSTATUS(status), 255);  // -1
    const std::string expected =
        "运行时异常: 俘获到异常,代码值为: -1, 描述为: " + WideToUtf8(c.description) + "\n";
    EXPECT_NE(run.Stderr().find(expected), std::string::npos) << run.Stderr();
    // The guard never ran: there was no window.
    EXPECT_EQ(run.Stderr().find("提示！"), std::string::npos);
  }
}

// Every "提示！" line of a run, as the number of seconds it shows.
std::vector<int> CountdownSeconds(const std::string& text) {
  std::vector<int> seconds;
  const std::string prefix = "提示！: 程序已经运行了【 ";
  for (std::size_t at = text.find(prefix); at != std::string::npos;
       at = text.find(prefix, at + 1)) {
    seconds.push_back(std::atoi(text.c_str() + at + prefix.size()));
  }
  return seconds;
}

TEST(Program, ASecondInstanceCountsDownRaisesTheFirstAndEndsWithZero) {
  {
    lanzhou::os::InstanceLock::Outcome outcome;
    if (!lanzhou::os::InstanceLock::Acquire(kGuardName, &outcome)) {
      GTEST_SKIP() << "an instance of the program is running for this user";
    }
  }
  const fs::path folder = ProgramFolder("instances", "full");

  ProgramRun first(folder);
  ASSERT_TRUE(WaitUntilServing(first.pid())) << first.Stderr();

  ProgramRun second(folder);
  const int status = second.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << second.Stderr();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The box shows 3 first and counts down one a tick; it closes rather than show 0. (A tick
  // that a loaded machine delays past the close is simply not shown.)
  const std::vector<int> seconds = CountdownSeconds(second.Stderr());
  ASSERT_FALSE(seconds.empty()) << second.Stderr();
  EXPECT_EQ(seconds.front(), 3);
  for (std::size_t i = 1; i < seconds.size(); ++i) EXPECT_EQ(seconds[i], seconds[i - 1] - 1);
  EXPECT_GE(seconds.back(), 1);
  EXPECT_TRUE(first.WaitForStderr("restored and raised the window for process " +
                                  std::to_string(second.pid())))
      << first.Stderr();

  // The first instance keeps the name until it ends; then a new start passes.
  first.Terminate();
  ProgramRun third(folder);
  EXPECT_TRUE(WaitUntilServing(third.pid())) << third.Stderr();
  EXPECT_EQ(CountdownSeconds(third.Stderr()), std::vector<int>{});
  third.Terminate();
  fs::remove_all(folder);
}

}  // namespace
