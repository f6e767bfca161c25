/*
 * Test helpers for files and commands. TempDir makes a unique folder under /tmp and removes it,
 * with everything in it, when the object is destroyed. The free functions read and write whole
 * files, find the build folder, and run shell commands, optionally capturing their output.
 */
#include "server/testing/temp_dir.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace lanzhou::testing {

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp fills in the six X's in place. When it fails, path_ stays empty.
  if (mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing. An empty path means there is
  // nothing to remove.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& relative, const std::string& bytes) const {
  const std::filesystem::path full = std::filesystem::path(path_) / relative;
  // This overload throws when a folder cannot be made.
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << bytes;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

std::string BinaryDir() {
  const char* env = std::getenv("LANZHOU_BINARY_DIR");
  // An unset or empty variable falls back to the folder baked in at build time.
  return env && *env ? env : LANZHOU_TESTING_BINARY_DIR;
}

std::string BinDir() { return BinaryDir() + "/bin"; }

int RunShell(const std::string& command) {
  const int status = std::system(command.c_str());
  // A shell killed by a signal, or one that could not be started, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ShellResult RunShellCapture(const std::string& command) {
  ShellResult result;
  // Standard error is merged into the pipe, so output holds both streams in the order written. If
  // popen fails, status stays -1 and output stays empty.
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) result.output += buffer;
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return result;
}

}  // namespace lanzhou::testing
