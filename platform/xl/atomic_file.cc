#include "platform/xl/atomic_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <system_error>

#if defined(__unix__)
#include <unistd.h>
#endif

namespace lanzhou::xl {

namespace {

namespace fs = std::filesystem;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A new file in the target's directory that did not exist before ("x": fail when the
// name is taken). The name is short and fixed in length, so that it is valid wherever the
// target's name is.
File CreateFresh(const fs::path& target, fs::path& temp) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, ".xl-%08x.tmp", static_cast<unsigned>(random()));
    temp = target.parent_path() / name;
    if (std::FILE* f = std::fopen(temp.c_str(), "wbx")) return File(f);
    if (errno != EEXIST) break;
  }
  return nullptr;
}

// An Output over a stdio stream.
class FileOutput final : public Output {
 public:
  explicit FileOutput(std::FILE* f) : f_(f) {}
  bool Append(std::span<const std::uint8_t> bytes) override {
    ok_ = ok_ && std::fwrite(bytes.data(), 1, bytes.size(), f_) == bytes.size();
    if (ok_) size_ += bytes.size();
    return ok_;
  }
  bool WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    ok_ = ok_ && offset + bytes.size() <= size_ &&
          std::fseek(f_, static_cast<long>(offset), SEEK_SET) == 0 &&
          std::fwrite(bytes.data(), 1, bytes.size(), f_) == bytes.size() &&
          std::fseek(f_, 0, SEEK_END) == 0;
    return ok_;
  }
  std::uint64_t size() const override { return size_; }

 private:
  std::FILE* const f_;
  std::uint64_t size_ = 0;
  bool ok_ = true;
};

// Flushes the stream and, where the system allows, the file's data to the disk, so that a
// crash after the rename cannot leave an empty file in place of the old one.
bool FlushToDisk(std::FILE* f) {
  if (std::fflush(f) != 0) return false;
#if defined(__unix__)
  if (::fsync(fileno(f)) != 0) return false;
#endif
  return true;
}

}  // namespace

bool WriteFileAtomically(std::u16string_view path, const std::function<bool(Output&)>& write) {
  try {
    if (path.empty()) return false;
    const fs::path target{std::u16string(path)};
    if (!target.has_filename()) return false;
    fs::path temp;
    File file = CreateFresh(target, temp);
    if (!file) return false;
    // Removes the temporary file on every way out but the rename, exceptions included.
    struct Remover {
      const fs::path* path;
      ~Remover() {
        std::error_code ignored;
        if (path) fs::remove(*path, ignored);
      }
    } remover{&temp};

    FileOutput output(file.get());
    bool ok = write(output) && FlushToDisk(file.get());
    ok = (std::fclose(file.release()) == 0) && ok;
    if (!ok) return false;
    std::error_code error;
    fs::rename(temp, target, error);
    if (error) return false;
    remover.path = nullptr;
    return true;
  } catch (...) {
    return false;  // a path that does not convert, or no memory
  }
}

}  // namespace lanzhou::xl
