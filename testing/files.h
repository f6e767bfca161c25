// Whole files for tests: read in one call, written in one call. Byte for byte, no text-mode
// translation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lanzhou::testing {

// The whole content of a file; empty when it cannot be read.
std::string ReadFileText(const std::string& path);
std::vector<std::uint8_t> ReadFileBytes(const std::string& path);

// Writes a whole file, replacing what was there; false on failure.
bool WriteFileText(const std::string& path, const std::string& text);

}  // namespace lanzhou::testing
