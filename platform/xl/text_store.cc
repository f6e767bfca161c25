#include "platform/xl/text_store.h"

#include <limits>

namespace lanzhou::xl {

bool operator==(const StoredText& a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  if (a.wide()) return a.wide_units() == b;
  const std::string_view n = a.narrow();
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (static_cast<char16_t>(static_cast<unsigned char>(n[i])) != b[i]) return false;
  }
  return true;
}

std::u16string StoredText::ToU16() const {
  if (wide()) return std::u16string(wide_units());
  std::u16string out(size(), u'\0');
  const std::string_view n = narrow();
  for (std::size_t i = 0; i < n.size(); ++i) out[i] = static_cast<unsigned char>(n[i]);
  return out;
}

namespace {

// Copies the units of `text` to `out` one byte each and returns whether every unit fit;
// one pass, vectorisable, since most texts are narrow.
bool CopyNarrow(const char16_t* __restrict text, std::size_t size, std::uint8_t* __restrict out) {
  char16_t all = 0;
  for (std::size_t i = 0; i < size; ++i) {
    all |= text[i];
    out[i] = static_cast<std::uint8_t>(text[i]);
  }
  return all <= 0xFF;
}

// Replaces every surrogate of `units` that is not half of a pair by U+FFFD.
void ReplaceLoneSurrogates(char16_t* units, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (!IsSurrogate(units[i])) continue;
    if (IsHighSurrogate(units[i]) && i + 1 < size && IsLowSurrogate(units[i + 1])) {
      ++i;
    } else {
      units[i] = u'\uFFFD';
    }
  }
}

}  // namespace

char* TextStore::Room(std::uint64_t bytes, std::uint64_t alignment, std::uint64_t* at) {
  *at = (used_ + alignment - 1) & ~(alignment - 1);
  const std::uint64_t blocks_end = blocks_.size() * std::uint64_t{kBlockSize};
  const bool fits = *at + bytes <= blocks_end && (*at & kBlockMask) + bytes <= kBlockSize;
  if (bytes == 0) return nullptr;
  if (!fits) *at = blocks_end;  // a text never spans two blocks
  if (*at + bytes > kArenaLimit) return nullptr;
  if (*at == blocks_end) {
    blocks_.emplace_back(new std::uint8_t[kBlockSize]);  // not zeroed: written before read
  }
  return reinterpret_cast<char*>(blocks_[*at >> kBlockBits].get() + (*at & kBlockMask));
}

std::optional<std::uint32_t> TextStore::Add(std::u16string_view text) {
  if (text.size() > kMaxLength || spans_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
    return std::nullopt;
  }
  // Bytes first: if adding the span runs out of memory, only unreferenced bytes are left.
  // The narrow form is tried first; a text with a wider unit is copied again as UTF-16 (a
  // wide text starts on an even offset, so that its units are aligned).
  std::uint64_t at = 0;
  bool wide = false;
  const std::uint64_t n = text.size();
  char* p = Room(n, 1, &at);
  if (n > 0 && p == nullptr) return std::nullopt;
  if (n > 0 && !CopyNarrow(text.data(), n, reinterpret_cast<std::uint8_t*>(p))) {
    wide = true;
    p = Room(2 * n, 2, &at);
    if (p == nullptr) return std::nullopt;
    std::memcpy(p, text.data(), 2 * n);
    // Surrogates are wide, so a narrow text needs no repair.
    ReplaceLoneSurrogates(reinterpret_cast<char16_t*>(p), n);
  }
  spans_.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint16_t>(n),
                    static_cast<std::uint16_t>(wide ? 1 : 0)});
  used_ = at + n * (wide ? 2 : 1);
  return static_cast<std::uint32_t>(spans_.size() - 1);
}

}  // namespace lanzhou::xl
