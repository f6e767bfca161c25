#include "platform/xl/shared_strings.h"

#include <limits>

namespace lanzhou::xl {

std::uint32_t SharedStrings::Hash(std::u16string_view text) {
  // FNV-1a over the code units, folded to 32 bits.
  std::uint64_t h = 14695981039346656037ull;
  for (char16_t c : text) {
    h ^= static_cast<std::uint64_t>(c);
    h *= 1099511628211ull;
  }
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

void SharedStrings::Rehash(std::size_t capacity) {
  std::vector<std::uint64_t> slots(capacity, 0);
  const std::size_t mask = capacity - 1;
  for (std::uint64_t slot : slots_) {
    if (slot == 0) continue;
    std::size_t i = static_cast<std::size_t>(slot >> 32) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = slot;
  }
  slots_.swap(slots);
}

std::optional<std::uint32_t> SharedStrings::Intern(std::u16string_view text) {
  constexpr std::size_t kLimit = std::numeric_limits<std::uint32_t>::max() - 1;
  if (spans_.size() >= kLimit || text.size() > kLimit || chars_.size() > kLimit - text.size()) {
    return std::nullopt;
  }
  if ((spans_.size() + 1) * 10 > slots_.size() * 7) {
    Rehash(slots_.empty() ? 1024 : slots_.size() * 2);
  }
  const std::uint32_t hash = Hash(text);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  for (; slots_[i] != 0; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    if (static_cast<std::uint32_t>(slot >> 32) != hash) continue;
    const auto index = static_cast<std::uint32_t>((slot & 0xFFFFFFFFu) - 1);
    if (at(index) == text) return index;
  }
  // Characters first: if adding the span runs out of memory, the table stays consistent
  // and only holds a few unreferenced characters.
  const auto index = static_cast<std::uint32_t>(spans_.size());
  const auto offset = static_cast<std::uint32_t>(chars_.size());
  chars_.insert(chars_.end(), text.begin(), text.end());
  spans_.push_back({offset, static_cast<std::uint32_t>(text.size())});
  slots_[i] = (static_cast<std::uint64_t>(hash) << 32) | (index + 1ull);
  return index;
}

}  // namespace lanzhou::xl
