/*
 * Parses A1-style text in one left-to-right pass. It reads an optional "$", up to three letters as
 * a base-26 column, another optional "$" and then digits as a one-based row. The whole text must
 * be consumed and at least one part must be present. Any failure returns a default CellAddress
 * whose valid is false.
 */
#include "platform/xl/cell_address.h"

namespace lanzhou::xl {

namespace {

constexpr int kMaxColumnLetters = 3;
constexpr int kMaxRowNumber = 1048576;

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

}  // namespace

CellAddress ParseCellAddress(std::u16string_view text) {
  CellAddress a;
  std::size_t i = 0;
  const auto dollar = [&] {
    const bool found = i < text.size() && text[i] == u'$';
    if (found) ++i;
    return found;
  };

  bool absolute = dollar();
  if (i < text.size() && IsLetter(text[i])) {
    int col = 0, letters = 0;
    for (; i < text.size() && IsLetter(text[i]); ++i) {
      if (++letters > kMaxColumnLetters) return {};
      // OR-ing 0x20 lower-cases the letter. For "AA": 1*26 + 1 = 27, which becomes column 26.
      col = col * 26 + ((text[i] | 0x20) - u'a' + 1);
    }
    a.col = col - 1;
    a.col_relative = !absolute;
    // A "$" after the letters marks the row, as in "C$12".
    absolute = dollar();
  }
  if (i < text.size() && IsDigit(text[i])) {
    int row = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      row = row * 10 + (text[i] - u'0');
      // Checked inside the loop, so a long run such as "A99999999999" stops before int overflows.
      if (row > kMaxRowNumber) return {};
    }
    if (row == 0) return {};
    a.row = row - 1;
    a.row_relative = !absolute;
  } else if (absolute) {
    return {};  // a "$" that is followed by nothing it could mark
  }
  if (i != text.size() || (a.row < 0 && a.col < 0)) return {};
  a.valid = true;
  return a;
}

}  // namespace lanzhou::xl
