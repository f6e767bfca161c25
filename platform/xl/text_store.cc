#include "platform/xl/text_store.h"

#include <limits>

namespace lanzhou::xl {

std::optional<std::uint32_t> TextStore::Add(std::u16string_view text) {
  constexpr std::size_t kLimit = std::numeric_limits<std::uint32_t>::max() - 1;
  if (spans_.size() >= kLimit || text.size() > kLimit || chars_.size() > kLimit - text.size()) {
    return std::nullopt;
  }
  // Characters first: if adding the span runs out of memory, only unreferenced characters
  // are left behind.
  const auto offset = static_cast<std::uint32_t>(chars_.size());
  chars_.insert(chars_.end(), text.begin(), text.end());
  spans_.push_back({offset, static_cast<std::uint32_t>(text.size())});
  return static_cast<std::uint32_t>(spans_.size() - 1);
}

}  // namespace lanzhou::xl
