// The payloads that the spreadsheet wrapper objects share through their holders.
//
// A null handle means "none": an object without a book, sheet or format makes every
// operation a no-op. The holders never release anything: a book is released only by
// rg_XLGongZuoBuLei::rg_ShiFang, and sheets and formats go with their book.
#pragma once

#include <cstdint>

#include "platform/xl/xl.h"

// The book kind of a binary workbook, saved as .xls.
inline constexpr std::int32_t kXLBinaryBook = 1;

struct XLBookData {
  std::int32_t kind = 0;  // kXLBinaryBook once a book was created
  XlBookHandle book = nullptr;
  std::int32_t save_error = 0;  // why the last rg_BaoCun failed (errno), 0 after a success
};

struct XLSheetData {
  XlSheetHandle sheet = nullptr;
  XlBookHandle book = nullptr;  // the book that owns the sheet
};

struct XLFormatData {
  XlFormatHandle format = nullptr;
  XlBookHandle book = nullptr;  // the book that owns the format; packs its colours
};
