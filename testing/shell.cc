/*
 * Runs commands through /bin/sh, or directly with posix_spawnp, and waits for each one. Every wait
 * status goes through ExitStatus, so a death by signal reads as -1.
 */
#include "testing/shell.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

extern char** environ;

namespace lanzhou::testing {
namespace {

int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  // Each quote ends the quoted word, adds an escaped quote and reopens the word, so it's becomes
  // 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

int RunShell(const std::string& command) { return ExitStatus(std::system(command.c_str())); }

ShellResult RunShellCapture(const std::string& command) {
  ShellResult result;
  // Standard error is redirected into the pipe, so both streams land in output.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    result.output.append(buffer, n);
  }
  result.status = ExitStatus(::pclose(pipe));
  return result;
}

int RunShellCapture(const std::string& command, std::string* output) {
  ShellResult result = RunShellCapture(command);
  *output = std::move(result.output);
  return result.status;
}

int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns nonzero when no child was started, and that case gives -1.
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return ExitStatus(status);
}

}  // namespace lanzhou::testing
