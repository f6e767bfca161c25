// A file being written: bytes are appended in order, and bytes already written may be
// rewritten in place (record sizes, offsets and headers that are known only later).
#pragma once

#include <cstdint>
#include <span>

namespace lanzhou::xl {

class Output {
 public:
  virtual ~Output() = default;
  // Both return false once a write failed; the output is then useless.
  virtual bool Append(std::span<const std::uint8_t> bytes) = 0;
  // `offset` + size must not pass size().
  virtual bool WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  virtual std::uint64_t size() const = 0;
};

}  // namespace lanzhou::xl
