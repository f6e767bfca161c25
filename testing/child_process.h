// A child process for a test: started from an argument vector, standard input from
// /dev/null, standard output and error appended to a log file, no signal blocked.
//
// The child is bound to the test: it gets SIGKILL when the thread that started it ends,
// and so when the test process dies in any way (a sanitizer's abort, a time-out's SIGKILL),
// so no server or service outlives the test that started it. Start a child from a thread
// that lives as long as the child is meant to (the test's main thread, usually).
//
// One owner, one thread; the destructor kills and reaps a child still running. Every wait
// is bounded.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace lanzhou::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `argv` (argv[0] without a slash is looked up on PATH) with the test's
  // environment less the variables named in `drop_env`, plus `extra_env` (which replaces
  // variables of the same name). Output goes to `log_path`, or stays the test's own when it
  // is empty. It runs in `working_dir`, or in the test's current directory when that is
  // empty. False when it cannot start.
  bool Spawn(const std::vector<std::string>& argv, const std::string& log_path,
             const std::map<std::string, std::string>& extra_env = {},
             const std::vector<std::string>& drop_env = {}, const std::string& working_dir = {});
  // Reaps the child if it has ended; true while it runs.
  bool Running();
  void Signal(int sig);
  // Waits up to `timeout_ms` for the exit; returns the exit status, 128 + signal for a
  // killed process, or -1 on time-out.
  int Wait(int timeout_ms);
  // SIGKILL and reap, if still running.
  void Kill();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace lanzhou::testing
