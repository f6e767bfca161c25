// Test helpers: shell commands, temporary directories and whole files.
#pragma once

#include <filesystem>
#include <string>

namespace lanzhou::xl::testing {

// `s` quoted for /bin/sh.
std::string ShellQuote(const std::string& s);

// Runs `command` through /bin/sh, waits for it and returns its exit status (-1 when it
// did not exit normally); `output` receives what it wrote to stdout and stderr.
int RunCommand(const std::string& command, std::string* output);

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFileBytes(const std::filesystem::path& file);

}  // namespace lanzhou::xl::testing
