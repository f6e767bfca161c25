#include "platform/xl/model.h"

#include <algorithm>

namespace {

char16_t FoldAscii(char16_t c) { return c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c; }

bool SameName(std::u16string_view a, std::u16string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char16_t x, char16_t y) { return FoldAscii(x) == FoldAscii(y); });
}

bool IsControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Whether every surrogate of `text` is half of a pair.
bool SurrogatesPaired(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!lanzhou::xl::IsSurrogate(text[i])) continue;
    if (!lanzhou::xl::IsHighSurrogate(text[i]) || i + 1 == text.size() ||
        !lanzhou::xl::IsLowSurrogate(text[i + 1])) {
      return false;
    }
    ++i;
  }
  return true;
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
  // Readers refuse a book whose sheet name holds a control character or half a pair.
  if (std::any_of(name.begin(), name.end(), IsControl) || !SurrogatesPaired(name)) return false;
  return std::none_of(sheets.begin(), sheets.end(),
                      [&](const auto& sheet) { return SameName(sheet->name, name); });
}
