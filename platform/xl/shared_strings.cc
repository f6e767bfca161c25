#include "platform/xl/shared_strings.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace lanzhou::xl {

namespace {

constexpr std::uint32_t kUnset = std::numeric_limits<std::uint32_t>::max();
// How many cells ahead a slot is fetched: enough to cover a memory access.
constexpr std::size_t kLookahead = 16;

void Prefetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

}  // namespace

std::uint32_t SharedStringTable::Hash(const StoredText& text) {
  // Eight bytes of the stored form per step, mixed by multiplication; the length and the
  // form are mixed in so that texts that differ only by trailing zero units differ.
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  const auto* bytes = static_cast<const unsigned char*>(text.data());
  const std::size_t n = text.byte_size();
  std::uint64_t h = (text.size() * 2 + (text.wide() ? 1 : 0)) * kMul;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t block = 0;
    std::memcpy(&block, bytes + i, 8);
    h = (h ^ block) * kMul;
    h ^= h >> 29;
  }
  std::uint64_t tail = 0;
  if (n > i) std::memcpy(&tail, bytes + i, n - i);
  h = (h ^ tail) * kMul;
  h ^= h >> 32;
  return static_cast<std::uint32_t>(h);
}

SharedStringTable::SharedStringTable(const TextStore& store,
                                     std::span<const std::uint32_t> cell_texts)
    : store_(store), index_of_(store.size(), kUnset) {
  references_ = static_cast<std::uint32_t>(cell_texts.size());
  std::vector<std::uint32_t> hashes(cell_texts.size());
  for (std::size_t i = 0; i < cell_texts.size(); ++i) hashes[i] = Hash(store.at(cell_texts[i]));

  // Slots hold 0 (empty) or hash << 32 | (table index + 1); at most 70% are used.
  const std::size_t most = std::min(cell_texts.size(), store.size());
  std::size_t capacity = 16;
  while (capacity * 7 < most * 10) capacity *= 2;
  std::vector<std::uint64_t> slots(capacity, 0);
  const std::size_t mask = capacity - 1;

  for (std::size_t i = 0; i < cell_texts.size(); ++i) {
    if (i + kLookahead < cell_texts.size()) Prefetch(&slots[hashes[i + kLookahead] & mask]);
    const std::uint32_t id = cell_texts[i];
    if (index_of_[id] != kUnset) continue;  // a cell copied with its sheet
    const std::uint32_t hash = hashes[i];
    const StoredText text = store.at(id);
    std::size_t s = hash & mask;
    for (; slots[s] != 0; s = (s + 1) & mask) {
      if (static_cast<std::uint32_t>(slots[s] >> 32) != hash) continue;
      const auto index = static_cast<std::uint32_t>((slots[s] & 0xFFFFFFFFu) - 1);
      if (at(index) == text) break;
    }
    if (slots[s] == 0) {
      first_ids_.push_back(id);
      slots[s] = static_cast<std::uint64_t>(hash) << 32 | first_ids_.size();
    }
    index_of_[id] = static_cast<std::uint32_t>((slots[s] & 0xFFFFFFFFu) - 1);
  }
}

}  // namespace lanzhou::xl
