/*
 * Gives a sheet handle text writing and column widths. Cell addresses and column ranges are folded
 * to upper-case ASCII and converted by the library into zero-based rows and columns.
 * rg_SheZhiLieKuan relies on rg_QuLieFanWei for its column pair. Every method does nothing useful
 * without a sheet handle.
 */
#include "usage/xl_worksheet.h"

namespace {

char16_t UpperAscii(char16_t c) { return c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c; }

// Fullwidth forms to ASCII (U+3000 space, U+3002 full stop, U+FF01..U+FF5E), then ASCII
// letters to upper case: the fullwidth text "ｂ：ｃ" becomes "B:C".
CWString FoldRange(CWString text) {
  for (char16_t& c : text) {
    if (c == u'\u3000') {
      c = u' ';
    } else if (c == u'\u3002') {
      c = u'.';
    } else if (c >= u'\uFF01' && c <= u'\uFF5E') {
      // Fullwidth "ｂ" (U+FF42) gives 0xFF42 - 0xFF01 + 0x21 = 0x62, which is "b", and this becomes
      // "B" below.
      c = static_cast<char16_t>(c - 0xFF01 + 0x21);
    }
    c = UpperAscii(c);
  }
  return text;
}

}  // namespace

rg_XLGongZuoBiaoLei::rg_XLGongZuoBiaoLei(XlSheetHandle sheet, XlBookHandle book) {
  data_->sheet = sheet;
  data_->book = book;
}

bool rg_XLGongZuoBiaoLei::rg_XieWenBen(char16_t mode, const CWString& position, std::int32_t column,
                                       const CWString& text, const rg_XLGeShiLei& format) {
  XlSheetHandle sheet = data_->sheet;
  if (sheet == nullptr) return false;
  int row = 0, col = 0;
  if (mode == u'S') {
    CWString address = position;
    // Only ASCII letters are upper-cased before the library reads the address.
    for (char16_t& c : address) c = UpperAscii(c);
    xlSheetAddrToRowColW(sheet, address.c_str(), &row, &col, nullptr, nullptr);
  } else if (mode == u'n') {
    // The decimal text is the zero-based row, and the column comes straight from the argument.
    row = lanzhou::ReadDecimal(position);
    col = column;
  } else {
    return false;
  }
  return xlSheetWriteStrW(sheet, row, col, text.c_str(), format.handle()) != 0;
}

bool rg_XLGongZuoBiaoLei::rg_SheZhiLieKuan(const CWString& range, double width,
                                           const rg_XLGeShiLei& format) {
  if (data_->sheet == nullptr) return false;
  const auto [first, last] = rg_QuLieFanWei(range);
  return xlSheetSetColW(data_->sheet, first, last, width, format.handle(), 0) != 0;
}

std::pair<std::int32_t, std::int32_t> rg_XLGongZuoBiaoLei::rg_QuLieFanWei(const CWString& range) {
  XlSheetHandle sheet = data_->sheet;
  if (sheet == nullptr) return {0, 0};
  const CWString text = FoldRange(range);
  const auto column_of = [&](const CWString& part) {
    int col = 0;
    // Only the column is needed, so no row pointer is passed.
    xlSheetAddrToRowColW(sheet, part.c_str(), nullptr, &col, nullptr, nullptr);
    return static_cast<std::int32_t>(col);
  };
  const std::size_t colon = text.find(u':');
  // Without a colon the range is one column, so "a" gives the same column at both ends.
  if (colon == CWString::npos) {
    const std::int32_t col = column_of(text);
    return {col, col};
  }
  return {column_of(text.substr(0, colon)), column_of(text.substr(colon + 1))};
}
