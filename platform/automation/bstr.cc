#include "platform/automation/bstr.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace lanzhou::automation {

Bstr::Rep* Bstr::Allocate(std::size_t length) {
  if (length > UINT32_MAX - 1) throw std::bad_alloc();
  const std::size_t bytes = sizeof(Rep) + (length + 1) * sizeof(char16_t);
  void* memory = std::malloc(bytes);
  if (!memory) throw std::bad_alloc();
  Rep* rep = static_cast<Rep*>(memory);
  new (&rep->refs) std::atomic<std::uint32_t>(1);
  rep->length = static_cast<std::uint32_t>(length);
  rep->text()[length] = 0;
  return rep;
}

Bstr::Bstr(std::u16string_view text) {
  if (text.empty()) return;
  rep_ = Allocate(text.size());
  std::memcpy(rep_->text(), text.data(), text.size() * sizeof(char16_t));
}

Bstr Bstr::Uninitialised(std::size_t length, char16_t** data) {
  Bstr b;
  if (length == 0) {
    *data = nullptr;
    return b;
  }
  b.rep_ = Allocate(length);
  *data = b.rep_->text();
  return b;
}

Bstr::~Bstr() {
  if (!rep_) return;
  // A count of 1 is this copy's own: no other thread can hold or take a reference, so the
  // buffer goes without the cost of an atomic decrement (the usual case: a fresh text).
  if (rep_->refs.load(std::memory_order_acquire) == 1 ||
      rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rep_->refs.~atomic();
    std::free(rep_);
  }
}

}  // namespace lanzhou::automation
