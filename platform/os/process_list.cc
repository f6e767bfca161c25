/*
 * Reads the process table from /proc. ListProcesses names each numeric entry after the target of
 * its exe link, falls back to its comm file, and sorts the result by pid.
 * AnotherProcessRunsThisProgram compares the device and inode of other same-user executables with
 * this program's own. The program path helpers share ReadLink and BaseName.
 */
#include "platform/os/process_list.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace lanzhou::os {
namespace {

std::string ReadLink(const std::string& path) {
  std::string target(4096, '\0');
  // readlink writes no terminating null and returns a byte count, so the buffer is cut to `n`;
  // failure or an empty result gives an empty string.
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n <= 0) return {};
  target.resize(static_cast<std::size_t>(n));
  // The target of a replaced or deleted executable carries this suffix.
  constexpr std::string_view kDeleted = " (deleted)";
  // The size check keeps a target that is only " (deleted)" unchanged.
  if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) {
    target.resize(target.size() - kDeleted.size());
  }
  return target;
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool AllDigits(const char* text) {
  if (*text == '\0') return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

}  // namespace

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> processes;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return processes;
  while (const dirent* entry = ::readdir(proc)) {
    // Skips entries such as "self" and "." that are not process ids.
    if (!AllDigits(entry->d_name)) continue;
    ProcessEntry process;
    process.pid = static_cast<pid_t>(std::stol(entry->d_name));
    const std::string folder = std::string("/proc/") + entry->d_name;
    process.executable_name = BaseName(ReadLink(folder + "/exe"));
    if (process.executable_name.empty()) {
      std::ifstream comm(folder + "/comm");
      // getline drops the newline ending the comm file; a process with neither name is left out.
      std::getline(comm, process.executable_name);
    }
    if (!process.executable_name.empty()) processes.push_back(std::move(process));
  }
  ::closedir(proc);
  // readdir promises no order, hence the sort.
  std::sort(processes.begin(), processes.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return processes;
}

bool AnotherProcessRunsThisProgram() {
  struct stat self;
  if (::stat("/proc/self/exe", &self) != 0) return false;
  const std::string own_pid = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    if (!AllDigits(entry->d_name) || entry->d_name == own_pid) continue;
    const std::string folder = std::string("/proc/") + entry->d_name;
    struct stat process, executable;
    // The owner of the /proc/<pid> folder stands for the process's user; only this effective
    // user's processes are compared.
    if (::stat(folder.c_str(), &process) != 0 || process.st_uid != ::geteuid()) continue;
    // stat follows the exe link to the file itself, so the same file reached under another name
    // still matches by device and inode.
    if (::stat((folder + "/exe").c_str(), &executable) != 0) continue;
    if (executable.st_dev == self.st_dev && executable.st_ino == self.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

std::string ProgramPath() { return ReadLink("/proc/self/exe"); }

std::string ProgramFolder() {
  const std::string path = ProgramPath();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // "/prog" yields "/" rather than an empty folder.
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string ProgramFileName() { return BaseName(ProgramPath()); }

void ExitProcessNow(int code) {
  // Flushing every C stdio stream first keeps buffered output that _exit would discard.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace lanzhou::os
