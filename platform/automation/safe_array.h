// SafeArray: the one-dimensional byte array (VT_UI1) that carries binary data in a
// variant. The model knows no other element type or rank.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace lanzhou::automation {

class SafeArray {
 public:
  // An array of `count` zero bytes whose first index is `lower_bound`.
  static std::unique_ptr<SafeArray> CreateBytes(std::int32_t lower_bound, std::size_t count) {
    return std::unique_ptr<SafeArray>(new SafeArray(lower_bound, count));
  }
  std::unique_ptr<SafeArray> Clone() const {
    return std::unique_ptr<SafeArray>(new SafeArray(*this));
  }

  std::int32_t lower_bound() const { return lower_bound_; }
  std::size_t size() const { return bytes_.size(); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  SafeArray(std::int32_t lower_bound, std::size_t count)
      : lower_bound_(lower_bound), bytes_(count) {}
  SafeArray(const SafeArray&) = default;

  std::int32_t lower_bound_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace lanzhou::automation
