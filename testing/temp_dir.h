// A folder under the system's temporary directory that lives as long as the object and is
// removed with its content. One owner; not copyable.
#pragma once

#include <filesystem>
#include <string>

namespace lanzhou::testing {

class TempDir {
 public:
  // The folder's name starts with `prefix` ("lz-…"); path() is empty when it could not be
  // made.
  explicit TempDir(const std::string& prefix = "lz");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside this folder, as text.
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  // Writes `bytes` to `relative` under this folder, making folders as needed.
  void Write(const std::string& relative, const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

}  // namespace lanzhou::testing
