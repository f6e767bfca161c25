// A folder under /tmp that lives as long as the object.
#pragma once

#include <string>

namespace lanzhou::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "lz");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes `bytes` to `relative` under this folder, making folders as needed.
  void Write(const std::string& relative, const std::string& bytes) const;

 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFileText(const std::string& path);
// Writes a whole file; false on failure.
bool WriteFileText(const std::string& path, const std::string& text);

// The build folder (LANZHOU_BINARY_DIR, else the one this was built in) and its bin/.
std::string BinaryDir();
std::string BinDir();

// Runs a command line through /bin/sh; returns its exit status (-1 when it did not exit).
int RunShell(const std::string& command);

// A command line's exit status (-1 when it did not exit) and what it wrote to its standard
// output and error.
struct ShellResult {
  int status = -1;
  std::string output;
};
ShellResult RunShellCapture(const std::string& command);

}  // namespace lanzhou::testing
