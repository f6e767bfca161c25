// The texts written into a book's cells, in write order, in one arena of fixed-size blocks.
//
// Writing a cell only appends its text here: finding texts that repeat is left to the
// save (shared_strings.h), where it can be done for all cells at once. A text whose code
// units all fit in one byte (most cell texts: digits, Latin letters, dates) is kept one
// byte per unit, which is also how the workbook stores it; others are kept as UTF-16.
// Blocks are never moved or grown, so the arena costs no copying as it fills and holds no
// spare capacity beyond the last block.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanzhou::xl {

inline bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
inline bool IsSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// A stored text: `size()` code units, one byte each when !wide(), else UTF-16.
class StoredText {
 public:
  StoredText() = default;
  StoredText(const void* data, std::size_t size, bool wide)
      : data_(data), size_(size), wide_(wide) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool wide() const { return wide_; }
  // The units of a narrow text.
  std::string_view narrow() const { return {static_cast<const char*>(data_), wide_ ? 0 : size_}; }
  // The units of a wide text.
  std::u16string_view wide_units() const {
    return {static_cast<const char16_t*>(data_), wide_ ? size_ : 0};
  }
  // Bytes of the stored form.
  std::size_t byte_size() const { return size_ * (wide_ ? 2 : 1); }
  const void* data() const { return data_; }

  // Equal texts are stored alike (narrow exactly when every unit fits in a byte), so the
  // stored forms compare as bytes.
  friend bool operator==(const StoredText& a, const StoredText& b) {
    return a.size_ == b.size_ && a.wide_ == b.wide_ &&
           (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.byte_size()) == 0);
  }
  friend bool operator==(const StoredText& a, std::u16string_view b);
  std::u16string ToU16() const;

 private:
  const void* data_ = nullptr;
  std::size_t size_ = 0;
  bool wide_ = false;
};

class TextStore {
 public:
  // Longest text the store takes, in code units (that of a spreadsheet cell).
  static constexpr std::size_t kMaxLength = 32767;

  TextStore() = default;
  TextStore(const TextStore&) = delete;
  TextStore& operator=(const TextStore&) = delete;

  // The id of the stored copy of `text`, in which every surrogate that is not half of a
  // pair is replaced by U+FFFD (readers refuse such a text); nullopt when it is longer
  // than kMaxLength or the store is full (4 Gi texts or bytes). Throws std::bad_alloc when memory
  // runs out, leaving the store as it was but for unreferenced bytes.
  std::optional<std::uint32_t> Add(std::u16string_view text);

  std::size_t size() const { return spans_.size(); }
  StoredText at(std::uint32_t id) const {
    const Span& s = spans_[id];
    if (s.length == 0) return StoredText(nullptr, 0, s.wide != 0);
    return StoredText(blocks_[s.offset >> kBlockBits].get() + (s.offset & kBlockMask), s.length,
                      s.wide != 0);
  }

 private:
  // A wide text of kMaxLength units fits in one block, so no text spans two.
  static constexpr int kBlockBits = 16;
  static constexpr std::uint32_t kBlockSize = 1u << kBlockBits;
  static constexpr std::uint32_t kBlockMask = kBlockSize - 1;

  static constexpr std::uint64_t kArenaLimit = std::uint64_t{1} << 32;

  // Room for `bytes` (> 0) at an offset that is a multiple of `alignment`, in one block;
  // sets `at` to that offset. Null when the arena is full.
  char* Room(std::uint64_t bytes, std::uint64_t alignment, std::uint64_t* at);

  struct Span {
    std::uint32_t offset;  // in the arena: block << kBlockBits | position in the block
    std::uint16_t length;  // code units
    std::uint16_t wide;    // 1: UTF-16
  };
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::uint64_t used_ = 0;  // arena offset of the next free byte (blocks_.size() blocks exist)
  std::vector<Span> spans_;
};

}  // namespace lanzhou::xl
