#include "platform/xl/model.h"

#include <algorithm>

namespace {

char16_t FoldAscii(char16_t c) { return c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c; }

bool SameName(std::u16string_view a, std::u16string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char16_t x, char16_t y) { return FoldAscii(x) == FoldAscii(y); });
}

}  // namespace

void XlSheet::Normalize() {
  using lanzhou::xl::Cell;
  const auto before = [](const Cell& a, const Cell& b) {
    return a.row != b.row ? a.row < b.row : a.col < b.col;
  };
  // Cells are mostly written in order, so the sort is usually skipped.
  if (!std::is_sorted(cells.begin(), cells.end(), before)) {
    std::stable_sort(cells.begin(), cells.end(), before);
  }
  // Of the cells at one address, the last written (the last after a stable sort) stays.
  auto out = cells.begin();
  for (auto it = cells.begin(); it != cells.end(); ++it) {
    const auto next = it + 1;
    if (next != cells.end() && next->row == it->row && next->col == it->col) continue;
    *out++ = *it;
  }
  cells.erase(out, cells.end());
}

bool XlBook::IsFreeSheetName(std::u16string_view name) const {
  if (name.empty() || name.size() > lanzhou::xl::kMaxSheetNameLength) return false;
  if (name.front() == u'\'' || name.back() == u'\'') return false;
  if (name.find_first_of(u":\\/?*[]") != std::u16string_view::npos) return false;
  return std::none_of(sheets.begin(), sheets.end(),
                      [&](const auto& sheet) { return SameName(sheet->name, name); });
}
