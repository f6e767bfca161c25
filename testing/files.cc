/*
 * Reads and writes whole files in binary mode. ReadFileBytes reuses ReadFileText, so both give
 * empty content for a missing file.
 */
#include "testing/files.h"

#include <fstream>
#include <iterator>

namespace lanzhou::testing {

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
  const std::string text = ReadFileText(path);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

bool WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes first, so a failed write shows in the stream state returned.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace lanzhou::testing
