// The shared-string table of a book: every distinct cell text once, numbered in the
// order of first use. Cells refer to their text by that number.
//
// The texts live in one character arena and are found again through an open-addressing
// hash table, so a book of hundreds of thousands of distinct texts costs little more than
// the characters themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace lanzhou::xl {

class SharedStrings {
 public:
  // The number of `text`, added when it is new; nullopt when the table cannot grow.
  // Throws std::bad_alloc when memory runs out.
  std::optional<std::uint32_t> Intern(std::u16string_view text);

  std::size_t size() const { return spans_.size(); }
  std::u16string_view at(std::uint32_t index) const {
    const Span& s = spans_[index];
    return {chars_.data() + s.offset, s.length};
  }
  // Characters of all texts together.
  std::size_t total_length() const { return chars_.size(); }

 private:
  struct Span {
    std::uint32_t offset;
    std::uint32_t length;
  };
  static std::uint32_t Hash(std::u16string_view text);
  void Rehash(std::size_t capacity);

  std::vector<char16_t> chars_;
  std::vector<Span> spans_;
  // Each slot is 0 (empty) or (hash << 32 | index + 1); the capacity is a power of two
  // and at most 70% of it is used.
  std::vector<std::uint64_t> slots_;
};

}  // namespace lanzhou::xl
