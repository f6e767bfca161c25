#include "platform/xl/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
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

// A new file that did not exist before ("x": fail when the name is taken).
File CreateFresh(const fs::path& target, fs::path& temp) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random()));
    temp = target;
    temp += suffix;
    if (std::FILE* f = std::fopen(temp.c_str(), "wbx")) return File(f);
    if (errno != EEXIST) break;
  }
  return nullptr;
}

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

bool WriteFileAtomically(std::u16string_view path,
                         const std::function<bool(const ByteSink&)>& write) {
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

    const ByteSink sink = [&](std::span<const std::uint8_t> bytes) {
      return std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
    };
    bool ok = write(sink) && FlushToDisk(file.get());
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
