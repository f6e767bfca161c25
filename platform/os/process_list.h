// The running processes and this program's own file.
//
// Threads: any.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace lanzhou::os {

struct ProcessEntry {
  pid_t pid = 0;
  // The file name of the process's executable (no folder), as far as it can be read: the
  // target of /proc/<pid>/exe, or the kernel's short command name when that is unreadable
  // (another user's process).
  std::string executable_name;
};

// Every running process, in ascending process id order. The calling process is included.
std::vector<ProcessEntry> ListProcesses();

// Whether another process of this user runs this program's very executable file (the same
// file, not merely one of the same name). Processes whose executable cannot be looked at
// do not count.
bool AnotherProcessRunsThisProgram();

// The full path of this program's executable file; empty when it cannot be read.
std::string ProgramPath();
// The folder of ProgramPath(), without a trailing slash.
std::string ProgramFolder();
// The file name of ProgramPath().
std::string ProgramFileName();

// Ends the process at once with `code`: standard streams are flushed, nothing else runs
// (no destructors, no exit handlers).
[[noreturn]] void ExitProcessNow(int code);

}  // namespace lanzhou::os
