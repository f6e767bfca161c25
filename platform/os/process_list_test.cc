/*
 * Checks the /proc listing against this test process itself and the program path helpers against
 * each other. It also checks, from a forked child, that ExitProcessNow skips atexit handlers.
 */
#include "platform/os/process_list.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace lanzhou::os {
namespace {

TEST(ProcessList, ListsThisProcessUnderItsExecutableNameInPidOrder) {
  const std::vector<ProcessEntry> processes = ListProcesses();
  ASSERT_FALSE(processes.empty());
  bool found_self = false;
  for (std::size_t i = 0; i < processes.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(processes[i - 1].pid, processes[i].pid);
    }
    EXPECT_FALSE(processes[i].executable_name.empty());
    if (processes[i].pid == ::getpid()) {
      found_self = true;
      EXPECT_EQ(processes[i].executable_name, ProgramFileName());
    }
  }
  EXPECT_TRUE(found_self);
}

TEST(ProcessList, ProgramPathIsFolderPlusFileName) {
  EXPECT_EQ(ProgramFileName(), "platform_os_test");
  EXPECT_EQ(ProgramPath(), ProgramFolder() + "/" + ProgramFileName());
  EXPECT_EQ(ProgramPath().front(), '/');
}

// A global, because an atexit handler is a plain function and cannot capture the descriptor.
int exit_handler_pipe = -1;

TEST(ProcessList, ExitProcessNowRunsNoExitHandlers) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    exit_handler_pipe = fds[1];
    std::atexit([] { (void)!::write(exit_handler_pipe, "x", 1); });
    ExitProcessNow(7);
  }
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0);  // the handler wrote nothing
  ::close(fds[0]);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit code 7 shows that the code passed to ExitProcessNow reaches the parent unchanged.
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace lanzhou::os
