#include "platform/xl/record_writer.h"

namespace lanzhou::xl {

bool FitsInBytes(std::u16string_view text) {
  for (char16_t c : text) {
    if (c > 0xFF) return false;
  }
  return true;
}

void RecordWriter::Chars(std::u16string_view text, bool wide) {
  const std::size_t at = out_.size();
  out_.resize(at + text.size() * (wide ? 2 : 1));
  std::uint8_t* p = out_.data() + at;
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
  const bool wide = !FitsInBytes(text);
  U8(static_cast<std::uint8_t>(text.size()));
  U8(wide ? 1 : 0);
  Chars(text, wide);
}

}  // namespace lanzhou::xl
