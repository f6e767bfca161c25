// The texts written into a book's cells, in write order, in one character arena.
//
// Writing a cell only appends its text here: finding texts that repeat is left to the
// save (shared_strings.h), where it can be done for all cells at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace lanzhou::xl {

class TextStore {
 public:
  // The id of the stored copy of `text`; nullopt when the store is full (4 Gi texts or
  // characters). Throws std::bad_alloc when memory runs out, leaving the store as it was
  // but for unreferenced characters.
  std::optional<std::uint32_t> Add(std::u16string_view text);

  std::size_t size() const { return spans_.size(); }
  std::u16string_view at(std::uint32_t id) const {
    const Span& s = spans_[id];
    return {chars_.data() + s.offset, s.length};
  }

 private:
  struct Span {
    std::uint32_t offset;
    std::uint32_t length;
  };
  std::vector<char16_t> chars_;
  std::vector<Span> spans_;
};

}  // namespace lanzhou::xl
