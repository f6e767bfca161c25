/*
 * Converts identifiers between their Guid fields and the braced text form "{8-4-4-4-12}".
 * ParseGuid accepts hex digits in either case and rejects any other length, separator or
 * character. GuidText writes upper case in the same layout, so its output parses back to the same
 * Guid.
 */
#include "platform/automation/guid.h"

namespace lanzhou::automation {
namespace {

// -1 marks a character that is no hex digit.
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

std::optional<Guid> ParseGuid(std::u16string_view text) {
  // {8-4-4-4-12}: 38 characters with the braces.
  if (text.size() != 38 || text.front() != u'{' || text.back() != u'}') return std::nullopt;
  // The 36 characters between the braces; the size check above makes this substring safe.
  const std::u16string_view body = text.substr(1, 36);
  std::array<std::uint8_t, 16> bytes{};
  int nibble = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // The dash positions of the 8-4-4-4-12 layout, counted inside the braces.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (body[i] != u'-') return std::nullopt;
      continue;
    }
    const int d = HexDigit(body[i]);
    if (d < 0) return std::nullopt;
    // Two digits per byte, the first one high: "0C" becomes 0x0C. The 32 digits fill all 16 bytes.
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] * 16 + d);
    ++nibble;
  }
  Guid g;
  // The text is read in field order, so the first eight digits form data1 most significant first,
  // and data4 keeps the order of its digits.
  g.data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
            (std::uint32_t{bytes[2]} << 8) | bytes[3];
  g.data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  g.data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
  return g;
}

std::u16string GuidText(const Guid& g) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string out = u"{";
  // Writes the lowest `digits` hex digits of v, most significant first: put(0x2A, 4) appends
  // "002A".
  auto put = [&](std::uint32_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
  };
  put(g.data1, 8);
  out.push_back(u'-');
  put(g.data2, 4);
  out.push_back(u'-');
  put(g.data3, 4);
  out.push_back(u'-');
  put(g.data4[0], 2);
  put(g.data4[1], 2);
  out.push_back(u'-');
  for (int i = 2; i < 8; ++i) put(g.data4[i], 2);
  out.push_back(u'}');
  return out;
}

}  // namespace lanzhou::automation
