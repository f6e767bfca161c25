/*
 * Each setter passes its value to the library only when the shared holder has a format handle. A
 * format obtained from a workbook without a book therefore ignores every call, and the colour
 * setter also needs the owning book to pack the colour.
 */
#include "usage/xl_format.h"

rg_XLGeShiLei::rg_XLGeShiLei(XlFormatHandle format, XlBookHandle book) {
  data_->format = format;
  data_->book = book;
}

void rg_XLGeShiLei::rg_SheZhiShuiPingDuiQi(std::int32_t alignment) {
  if (data_->format != nullptr) xlFormatSetAlignHW(data_->format, alignment);
}

void rg_XLGeShiLei::rg_SheZhiBianKuang(std::int32_t style) {
  if (data_->format != nullptr) xlFormatSetBorderW(data_->format, style);
}

void rg_XLGeShiLei::rg_SheZhiTianChongTuAn(std::int32_t pattern) {
  if (data_->format != nullptr) xlFormatSetFillPatternW(data_->format, pattern);
}

void rg_XLGeShiLei::rg_SheZhiTuAnQianJingSe(std::int32_t red, std::int32_t green,
                                            std::int32_t blue) {
  if (data_->format == nullptr) return;
  const int color = data_->book != nullptr ? xlBookColorPackW(data_->book, red, green, blue) : 0;
  xlFormatSetPatternForegroundColorW(data_->format, color);
}
