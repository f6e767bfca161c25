// SafeArray: the one-dimensional byte array (VT_UI1) that carries binary data in a
// variant. The model knows no other element type or rank.
//
// Copies (Clone) and the holders of shared() share one buffer until someone writes: the
// first data() for writing on an array whose buffer is shared copies it, so every array
// still behaves as its own value. A pointer from the writing data() is valid until the
// array is next cloned or shared. One thread at a time per array; arrays that share a
// buffer may live on different threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace lanzhou::automation {

class SafeArray {
 public:
  using Buffer = std::vector<std::uint8_t>;

  // An array of `count` zero bytes whose first index is `lower_bound`.
  static std::unique_ptr<SafeArray> CreateBytes(std::int32_t lower_bound, std::size_t count) {
    return std::unique_ptr<SafeArray>(new SafeArray(lower_bound, std::make_shared<Buffer>(count)));
  }
  // An array holding `bytes` as they are: the buffer is taken over, not copied.
  static std::unique_ptr<SafeArray> AdoptBytes(std::int32_t lower_bound, Buffer bytes) {
    return std::unique_ptr<SafeArray>(
        new SafeArray(lower_bound, std::make_shared<Buffer>(std::move(bytes))));
  }
  std::unique_ptr<SafeArray> Clone() const {
    return std::unique_ptr<SafeArray>(new SafeArray(lower_bound_, bytes_));
  }

  std::int32_t lower_bound() const { return lower_bound_; }
  std::size_t size() const { return bytes_->size(); }
  std::uint8_t* data() {
    if (bytes_.use_count() > 1) {
      bytes_ = std::make_shared<Buffer>(*bytes_);
    } else {
#if !defined(__SANITIZE_THREAD__)  // the race checker neither supports nor needs the fence
      // The last other holder may have just let go on another thread: see its reads first.
      std::atomic_thread_fence(std::memory_order_acquire);
#endif
    }
    return bytes_->data();
  }
  const std::uint8_t* data() const { return bytes_->data(); }
  const Buffer& bytes() const { return *bytes_; }
  // The bytes for a holder that keeps them without copying (a stream written with them).
  std::shared_ptr<const Buffer> shared() const { return bytes_; }

 private:
  SafeArray(std::int32_t lower_bound, std::shared_ptr<Buffer> bytes)
      : lower_bound_(lower_bound), bytes_(std::move(bytes)) {}

  std::int32_t lower_bound_;
  std::shared_ptr<Buffer> bytes_;  // never null
};

}  // namespace lanzhou::automation
