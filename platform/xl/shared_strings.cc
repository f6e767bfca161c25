#include "platform/xl/shared_strings.h"

#include <cstring>
#include <limits>

namespace lanzhou::xl {

std::uint32_t SharedStrings::Hash(std::u16string_view text) {
  // Four code units per step, mixed by multiplication; the length is mixed in so that
  // texts that differ only by trailing zero units differ.
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = text.size() * kMul;
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    std::uint64_t block = 0;
    std::memcpy(&block, text.data() + i, 8);
    h = (h ^ block) * kMul;
    h ^= h >> 29;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, text.data() + i, (text.size() - i) * 2);
  h = (h ^ tail) * kMul;
  h ^= h >> 32;
  return static_cast<std::uint32_t>(h);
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
