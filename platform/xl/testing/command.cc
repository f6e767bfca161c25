/*
 * Small POSIX helpers for tests: quoting for the shell, running a command with its stdout and
 * stderr captured together, a temporary directory that removes itself, and reading a whole file as
 * bytes.
 */
#include "platform/xl/testing/command.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace lanzhou::xl::testing {

namespace fs = std::filesystem;

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  // Inside single quotes nothing is special, so each quote becomes '\'' (close, escaped quote,
  // reopen): it's gives 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

int RunCommand(const std::string& command, std::string* output) {
  output->clear();
  // 2>&1 sends stderr into the same pipe, so `output` holds both streams.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[65536];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output->append(buffer, n);
  const int status = pclose(pipe);
  // pclose returns a wait status; a command ended by a signal yields -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "lz-xl-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place; on failure path_ stays empty and the destructor removes
  // nothing.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing.
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

std::string ReadFileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace lanzhou::xl::testing
