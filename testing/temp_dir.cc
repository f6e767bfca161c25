/*
 * Makes a uniquely named folder with mkdtemp and removes the whole tree on destruction, ignoring
 * errors. path_ stays empty when mkdtemp fails, and then nothing is removed.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include "testing/files.h"

namespace lanzhou::testing {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / (prefix + "-XXXXXX")).string();
  // When the system temporary folder cannot be found, /tmp is used instead.
  if (ec) pattern = "/tmp/" + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

void TempDir::Write(const std::string& relative, const std::string& bytes) const {
  const fs::path full = path_ / relative;
  std::error_code ignored;
  fs::create_directories(full.parent_path(), ignored);
  WriteFileText(full.string(), bytes);
}

}  // namespace lanzhou::testing
