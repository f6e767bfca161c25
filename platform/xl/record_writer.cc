/*
 * Encodes characters into the staging buffer, writes short texts, patches earlier fields and
 * flushes to the Output. Patch32 and Flush share flushed_, which divides stream offsets into bytes
 * already appended and bytes still staged.
 */
#include "platform/xl/record_writer.h"

#include <algorithm>

namespace lanzhou::xl {

bool FitsInBytes(std::u16string_view text) {
  for (char16_t c : text) {
    if (c > 0xFF) return false;
  }
  return true;
}

RecordWriter::RecordWriter(Output& out) : out_(out) {
  // A flush comes only after a record ends past kFlushSize, so the buffer may hold that plus one
  // record.
  buffer_.reserve(kFlushSize + kMaxRecordBody + 64);
}

void RecordWriter::Chars(std::u16string_view text, bool wide) {
  const std::size_t at = buffer_.size();
  buffer_.resize(at + text.size() * (wide ? 2 : 1));
  std::uint8_t* p = buffer_.data() + at;
  if (wide) {
    for (char16_t c : text) {
      *p++ = static_cast<std::uint8_t>(c);
      *p++ = static_cast<std::uint8_t>(c >> 8);
    }
  } else {
    for (char16_t c : text) *p++ = static_cast<std::uint8_t>(c);
  }
}

void RecordWriter::ShortText(std::u16string_view text) {
  assert(text.size() <= 0xFF);
  // "Arial" fits in bytes, so it is written as five single bytes with flag 0.
  const bool wide = !FitsInBytes(text);
  U8(static_cast<std::uint8_t>(text.size()));
  U8(wide ? 1 : 0);
  Chars(text, wide);
}

void RecordWriter::Patch32(std::size_t at, std::uint32_t v) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                 static_cast<std::uint8_t>(v >> 16),
                                 static_cast<std::uint8_t>(v >> 24)};
  if (at >= flushed_) {
    std::copy(bytes, bytes + 4, buffer_.begin() + static_cast<std::ptrdiff_t>(at - flushed_));
  } else if (ok_) {
    // After a failed write nothing further reaches the output.
    ok_ = out_.WriteAt(at, bytes);
  }
}

void RecordWriter::Flush() {
  assert(!open_);
  if (ok_ && !buffer_.empty()) ok_ = out_.Append(buffer_);
  // Advances even after a failure, so position() keeps counting stream bytes.
  flushed_ += buffer_.size();
  buffer_.clear();
}

}  // namespace lanzhou::xl
