#include "platform/xl/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <span>
#include <string>
#include <system_error>

#if defined(__unix__)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lanzhou::xl {

namespace {

namespace fs = std::filesystem;

// A temporary file's name: the prefix, 8 lower-case hexadecimal digits, the suffix.
constexpr char kTempPrefix[] = ".xl-";
constexpr char kTempSuffix[] = ".tmp";
constexpr std::size_t kTempDigits = 8;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A new file in the target's directory that did not exist before ("x": fail when the
// name is taken). The name is short and fixed in length, so that it is valid wherever the
// target's name is. On failure `error` receives the reason.
File CreateFresh(const fs::path& target, fs::path& temp, int& error) {
  std::random_device random;
  error = EEXIST;
  for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%08x%s", kTempPrefix, static_cast<unsigned>(random()),
                  kTempSuffix);
    temp = target.parent_path() / name;
    if (std::FILE* f = std::fopen(temp.c_str(), "wbx")) return File(f);
    error = errno;
  }
  return nullptr;
}

// An Output over a stdio stream. After the first failed write every call fails, and
// error() tells why.
class FileOutput final : public Output {
 public:
  explicit FileOutput(std::FILE* f) : f_(f) {}
  bool Append(std::span<const std::uint8_t> bytes) override {
    if (!Check(std::fwrite(bytes.data(), 1, bytes.size(), f_) == bytes.size())) return false;
    size_ += bytes.size();
    return true;
  }
  bool WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (error_ != 0) return false;
    if (offset + bytes.size() > size_) return Check(false, EINVAL);
    return Check(std::fseek(f_, static_cast<long>(offset), SEEK_SET) == 0 &&
                 std::fwrite(bytes.data(), 1, bytes.size(), f_) == bytes.size() &&
                 std::fseek(f_, 0, SEEK_END) == 0);
  }
  std::uint64_t size() const override { return size_; }
  int error() const { return error_; }

 private:
  // Keeps the first failure's reason: errno of the failed call, or `reason` when given.
  bool Check(bool ok, int reason = 0) {
    if (error_ != 0) return false;
    if (!ok) error_ = reason != 0 ? reason : (errno != 0 ? errno : EIO);
    return ok;
  }

  std::FILE* const f_;
  std::uint64_t size_ = 0;
  int error_ = 0;
};

// Flushes the stream and, where the system allows, the file's data to the disk, so that a
// crash after the rename cannot leave an empty file in place of the old one. Returns 0 or
// the reason of the failure.
int FlushToDisk(std::FILE* f) {
  if (std::fflush(f) != 0) return errno;
#if defined(__unix__)
  if (::fsync(fileno(f)) != 0) return errno;
#endif
  return 0;
}

}  // namespace

int WriteFileAtomically(std::u16string_view path, const std::function<bool(Output&)>& write) {
  try {
    if (path.empty()) return EINVAL;
    const fs::path target{std::u16string(path)};
    if (!target.has_filename()) return EINVAL;
    fs::path temp;
    int error = 0;
    File file = CreateFresh(target, temp, error);
    if (!file) return error;
    // Removes the temporary file on every way out but the rename, exceptions included.
    struct Remover {
      const fs::path* path;
      ~Remover() {
        std::error_code ignored;
        if (path) fs::remove(*path, ignored);
      }
    } remover{&temp};

    FileOutput output(file.get());
    errno = 0;
    if (!write(output)) {
      error = output.error() != 0 ? output.error() : EIO;
    } else {
      error = FlushToDisk(file.get());
    }
    if (std::fclose(file.release()) != 0 && error == 0) error = errno;
    if (error != 0) return error;
    std::error_code renamed;
    fs::rename(temp, target, renamed);
    if (renamed) return renamed.value() != 0 ? renamed.value() : EIO;
    remover.path = nullptr;
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (...) {
    return EINVAL;  // a path that does not convert
  }
}

bool IsTemporaryFileName(std::string_view name) {
  const std::string_view prefix = kTempPrefix;
  const std::string_view suffix = kTempSuffix;
  if (name.size() != prefix.size() + kTempDigits + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return false;
  }
  const std::string_view digits = name.substr(prefix.size(), kTempDigits);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool RemoveStaleTemporaryFiles(std::u16string_view folder, std::chrono::seconds min_age) {
#if defined(__unix__)
  std::string path = ".";
  try {
    if (!folder.empty()) path = fs::path{std::u16string(folder)}.string();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return false;  // a name that does not convert
  }
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  const int fd = ::dirfd(dir);
  const auto now = std::chrono::system_clock::now();
  while (const dirent* entry = ::readdir(dir)) {
    if (!IsTemporaryFileName(entry->d_name)) continue;
    struct stat st;
    // The entry itself, not what a link names; looked at and removed relative to the folder
    // that was opened, whatever happens to its path meanwhile.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - changed < min_age) continue;
    ::unlinkat(fd, entry->d_name, 0);
  }
  ::closedir(dir);
  return true;
#else
  return false;
#endif
}

}  // namespace lanzhou::xl
