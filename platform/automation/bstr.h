// Bstr: the text of a variant. Immutable UTF-16 text whose copies share one buffer; the
// buffer goes with its last copy. Copies may be used and dropped on any thread.
// An empty Bstr and one made from "" are the same value: no characters.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace lanzhou::automation {

class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(std::u16string_view text);
  // A buffer of `length` code units for the caller to fill before the Bstr is shared.
  static Bstr Uninitialised(std::size_t length, char16_t** data);

  Bstr(const Bstr& other) : rep_(other.rep_) {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Bstr(Bstr&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  Bstr& operator=(Bstr other) noexcept {
    std::swap(rep_, other.rep_);
    return *this;
  }
  ~Bstr();

  std::u16string_view view() const {
    return rep_ ? std::u16string_view(rep_->text(), rep_->length) : std::u16string_view();
  }
  std::u16string str() const { return std::u16string(view()); }
  std::size_t size() const { return rep_ ? rep_->length : 0; }
  bool empty() const { return size() == 0; }

  friend bool operator==(const Bstr& a, const Bstr& b) { return a.view() == b.view(); }

 private:
  struct Rep {
    std::atomic<std::uint32_t> refs;
    std::uint32_t length;
    // The code units (and a terminating 0) follow the header in the same allocation.
    char16_t* text() { return reinterpret_cast<char16_t*>(this + 1); }
  };
  static Rep* Allocate(std::size_t length);

  Rep* rep_ = nullptr;
};

}  // namespace lanzhou::automation
