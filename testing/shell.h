// Command lines and short-lived programs for tests. Each call blocks until the command ends.
#pragma once

#include <string>
#include <vector>

namespace lanzhou::testing {

// `text` quoted as one word for /bin/sh.
std::string ShellQuote(const std::string& text);

// Runs a command line through /bin/sh with the test's own output; returns its exit status
// (-1 when it did not exit).
int RunShell(const std::string& command);

// A command line's exit status (-1 when it did not exit) and what it wrote to its standard
// output and error.
struct ShellResult {
  int status = -1;
  std::string output;
};
ShellResult RunShellCapture(const std::string& command);
// The same, for callers that keep the output in a string of their own: returns the status
// and leaves the output in `*output`.
int RunShellCapture(const std::string& command, std::string* output);

// Runs `argv` (argv[0] looked up on PATH) to its end without a shell; returns its exit
// status (-1 when it could not be started or did not exit).
int RunProgram(const std::vector<std::string>& argv);

}  // namespace lanzhou::testing
