#include "testing/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace lanzhou::testing {
namespace {

using Clock = std::chrono::steady_clock;

TEST(ChildProcessTest, ReportsExitStatusSignalAndOutput) {
  TempDir dir;
  const std::string log = dir.File("child.log");
  ChildProcess child;
  ASSERT_TRUE(child.Spawn({"sh", "-c", "echo \"$GREETING\"; echo to-stderr >&2; exit 3"}, log,
                          {{"GREETING", "hello"}}));
  EXPECT_EQ(child.Wait(30000), 3);
  EXPECT_EQ(ReadFileText(log), "hello\nto-stderr\n");
  EXPECT_FALSE(child.Running());

  ASSERT_TRUE(child.Spawn({"sleep", "600"}, log));
  EXPECT_TRUE(child.Running());
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(30000), 128 + SIGTERM);

  EXPECT_FALSE(child.Spawn({dir.File("no-such-program")}, log));
  EXPECT_FALSE(child.Spawn({"lz-no-such-program-on-path"}, log));
}

// The fault this pins: a test that dies (a sanitizer's abort, a SIGKILL from a time-out)
// left the servers it started running. A middle process stands for the test: it starts a
// long sleep through ChildProcess, reports its pid and is then killed with SIGKILL. This
// process is made the subreaper, so the orphaned sleep becomes its child and its end can
// be waited for and read.
TEST(ChildProcessTest, ChildDiesWhenTheProcessThatStartedItIsKilled) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    close(report[0]);
    ChildProcess sleeper;
    pid_t pid = sleeper.Spawn({"sleep", "600"}, "/dev/null") ? sleeper.pid() : -1;
    if (write(report[1], &pid, sizeof pid) != sizeof pid) _exit(1);
    for (;;) pause();
  }
  close(report[1]);
  pid_t sleeper = -1;
  ASSERT_EQ(read(report[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  close(report[0]);
  ASSERT_GT(sleeper, 0);

  ASSERT_EQ(kill(middle, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(middle, &status, 0), middle);

  // Bounded generously: the sleep would run ten minutes on its own.
  const auto until = Clock::now() + std::chrono::seconds(30);
  pid_t reaped = 0;
  while ((reaped = waitpid(sleeper, &status, WNOHANG)) == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (reaped == 0) {
    kill(sleeper, SIGKILL);
    waitpid(sleeper, &status, 0);
    FAIL() << "the child outlived the process that started it";
  }
  ASSERT_EQ(reaped, sleeper);
  // Killed by its death signal, or, when the middle process died before the child had set
  // that signal, ended by the child's own check of its parent (exit status 127) before the
  // sleep began: either way it did not outlive its parent.
  const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  const bool ended_itself = WIFEXITED(status) && WEXITSTATUS(status) == 127;
  EXPECT_TRUE(killed || ended_itself) << "status " << status;
}

}  // namespace
}  // namespace lanzhou::testing
