// The real lanzhou-query program, run as a process from a folder of its own with or without
// a stand-in client library beside it.
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/process.h"
#include "platform/os/instance_lock.h"
#include "runtime/ui/test_application.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lanzhou::W;
using lanzhou::WideToUtf8;

const std::string kGuardName = "岚舟查询";

// A fresh folder holding the program and, when `library` names a stand-in variant, that
// library as libCLIENT.so.
fs::path ProgramFolder(const std::string& tag, const char* library) {
  const fs::path build = lanzhou::testing::BinaryDir();
  const fs::path folder = build / "test-programs" / (tag + "-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path program = build / "bin" / "lanzhou-query";
  std::error_code linked;
  fs::create_hard_link(program, folder / "lanzhou-query", linked);
  if (linked) fs::copy_file(program, folder / "lanzhou-query");
  if (library) {
    fs::copy_file(build / "middleware" / "testdata" / library / "libCLIENT.so",
                  folder / "libCLIENT.so");
  }
  return folder;
}

// What a run changes in the test's environment.
struct RunSetting {
  std::map<std::string, std::string> env;  // added or replaced
  std::vector<std::string> drop_env;       // left out
  fs::path working_dir;                    // the test's current directory when empty
};

// One run of the program with its standard error collected.
class ProgramRun {
 public:
  explicit ProgramRun(const fs::path& folder, const RunSetting& setting = {}) {
    std::map<std::string, std::string> env = setting.env;
    env["QT_QPA_PLATFORM"] = "offscreen";
#if defined(__SANITIZE_THREAD__)
    // The program under the race checker: the same allowance for Qt as the tests have.
    const fs::path suppressions = folder / "tsan-suppressions.txt";
    std::ofstream(suppressions) << QtTsanSuppressions();
    const char* options = std::getenv("TSAN_OPTIONS");
    env["TSAN_OPTIONS"] =
        std::string(options ? options : "") + " suppressions=" + suppressions.string();
#endif
    std::vector<std::string> drop_env = setting.drop_env;
    drop_env.insert(drop_env.end(), {"LD_LIBRARY_PATH", "TSAN_OPTIONS"});
    child_.Spawn({(folder / "lanzhou-query").string()}, log_, env, drop_env,
                 setting.working_dir.string());
    pid_ = child_.pid();
  }

  // The process id, also after the process has ended.
  pid_t pid() const { return pid_; }

  std::string Stderr() const { return lanzhou::testing::ReadFileText(log_); }

  bool WaitForStderr(const std::string& text, std::chrono::seconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Stderr().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The exit status, 128 + the signal for a killed process; -1 when the process has not
  // ended in time.
  int Wait(std::chrono::seconds timeout = 120s) {
    if (!exited_) {
      const int status = child_.Wait(static_cast<int>(std::chrono::milliseconds(timeout).count()));
      if (status == -1) return -1;
      status_ = status;
      exited_ = true;
    }
    return status_;
  }

  void Signal(int sig) { child_.Signal(sig); }

  void Terminate() {
    child_.Signal(SIGTERM);
    Wait();
  }

 private:
  // Outside the program's folder, which a test may remove before it reads the output.
  const lanzhou::testing::TempDir logs_{"lz-program-run"};
  const std::string log_ = logs_.File("output.log");
  lanzhou::testing::ChildProcess child_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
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
    EXPECT_EQ(status, 255) << run.Stderr();  // -1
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
  ASSERT_EQ(status, 0) << second.Stderr();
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

// Whether no other run of the program holds the guard; when one does, the test skips.
bool NoInstanceRuns() {
  lanzhou::os::InstanceLock::Outcome outcome;
  return lanzhou::os::InstanceLock::Acquire(kGuardName, &outcome) != nullptr;
}

// A killed program used to leave the hidden temporary file of a workbook it was saving.
// SIGTERM, SIGINT and SIGHUP now end it as a close of its window does: the window goes, the
// link is closed, the exit message is sent (a running export is waited for) and the process
// ends with exit code 0, its library's receivers withdrawn.
TEST(Program, TermIntAndHupEndTheProgramAsACloseDoes) {
  if (!NoInstanceRuns()) GTEST_SKIP() << "an instance of the program is running for this user";
  const fs::path folder = ProgramFolder("signals", "recording");
  const lanzhou::testing::TempDir records("lz-signals");
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string record = records.File("calls-" + std::to_string(sig));
    RunSetting recording;
    recording.env["LZ_FAKE_CLIENT_RECORD"] = record;
    ProgramRun run(folder, recording);
    ASSERT_TRUE(WaitUntilServing(run.pid())) << run.Stderr();
    run.Signal(sig);
    EXPECT_EQ(run.Wait(), 0) << run.Stderr();
    EXPECT_EQ(lanzhou::testing::ReadFileText(record),
              "gbzjj\nfsxx a25b3762ef7ae55d77510090fa51 14 0  5000\nqxgjzjj\nqxgjwjcs\n");
  }
  fs::remove_all(folder);
}

// The hidden files of saves that a killed run left behind (its own pattern, a minute old)
// go at the next start; a younger one may be a save in progress, and nothing else is
// touched. The whole set of cases is xl_test's; this is the program doing it.
TEST(Program, AStartRemovesTheFilesOfSavesThatAKilledRunLeftBehind) {
  if (!NoInstanceRuns()) GTEST_SKIP() << "an instance of the program is running for this user";
  const fs::path folder = ProgramFolder("leftovers", "full");
  const lanzhou::testing::TempDir work("lz-leftovers");
  const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : {".xl-0123abcd.tmp", ".xl-0123abc.tmp", "岚舟插件消费记录.xls"}) {
    std::ofstream(work.path() / name) << "x";
    fs::last_write_time(work.path() / name, an_hour_ago);
  }
  std::ofstream(work.path() / ".xl-89abcdef.tmp") << "a save in progress";

  RunSetting in_work;
  in_work.working_dir = work.path();
  ProgramRun run(folder, in_work);
  ASSERT_TRUE(WaitUntilServing(run.pid())) << run.Stderr();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(work.path())) {
    left.push_back(entry.path().filename());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".xl-0123abc.tmp", ".xl-89abcdef.tmp",
                                            "岚舟插件消费记录.xls"}));
  run.Terminate();
  fs::remove_all(folder);
}

// Where this user has no private folder for the guard's lock (no runtime folder, and a home
// folder that others may write to), every start used to pass. A running copy of the
// program now refuses the second start instead.
TEST(Program, WithoutAPrivateFolderForTheGuardASecondStartIsStillRefused) {
  const fs::path folder = ProgramFolder("no-private-folder", "full");
  const lanzhou::testing::TempDir home("lz-open-home");
  ASSERT_EQ(::chmod(home.path().c_str(), 0777), 0);
  RunSetting setting;
  setting.env["HOME"] = home.path().string();
  setting.drop_env = {"XDG_RUNTIME_DIR"};

  ProgramRun first(folder, setting);
  ASSERT_TRUE(first.WaitForStderr("no private folder for the start-up guard; no other run"))
      << first.Stderr();
  ProgramRun second(folder, setting);
  EXPECT_EQ(second.Wait(60s), 0) << second.Stderr();
  EXPECT_NE(second.Stderr().find("refuses this start"), std::string::npos) << second.Stderr();
  EXPECT_FALSE(CountdownSeconds(second.Stderr()).empty()) << second.Stderr();
  EXPECT_EQ(first.Wait(0s), -1) << "the first run goes on";
  first.Terminate();
  fs::remove_all(folder);
}

}  // namespace
