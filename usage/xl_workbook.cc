/*
 * Wraps the library's book handle held in a holder shared by copies. rg_ChuangJian must come
 * first, because format, sheet and save calls return empty objects or false without a book.
 * rg_BaoCun records its outcome in save_error, and rg_ShiFang frees the handle.
 */
#include "usage/xl_workbook.h"

#include <cerrno>

#include "usage/xl_save_path.h"

namespace {
constexpr int kRgbModeOn = 1;
}  // namespace

void rg_XLGongZuoBuLei::rg_ChuangJian() {
  // A book already held is released first, so creating twice does not leave the first handle
  // unowned.
  if (data_->book != nullptr) {
    xlBookReleaseW(data_->book);
    data_->book = nullptr;
  }
  data_->book = xlCreateBookCW();
  data_->kind = kXLBinaryBook;
  if (data_->book != nullptr) xlBookSetRgbModeW(data_->book, kRgbModeOn);
}

void rg_XLGongZuoBuLei::rg_ShiFang() {
  if (data_->book == nullptr) return;
  xlBookReleaseW(data_->book);
  data_->book = nullptr;
}

rg_XLGeShiLei rg_XLGongZuoBuLei::rg_TianJiaGeShi(const rg_XLGeShiLei& initial) {
  XlBookHandle book = data_->book;
  if (book == nullptr) return rg_XLGeShiLei();
  return rg_XLGeShiLei(xlBookAddFormatW(book, initial.handle()), book);
}

rg_XLGongZuoBiaoLei rg_XLGongZuoBuLei::rg_TianJiaGongZuoBiao(const CWString& name,
                                                             const rg_XLGongZuoBiaoLei& initial) {
  XlBookHandle book = data_->book;
  if (book == nullptr) return rg_XLGongZuoBiaoLei();
  XlSheetHandle sheet = xlBookAddSheetW(book, name.c_str(), initial.handle());
  xlBookSetRgbModeW(book, kRgbModeOn);
  return rg_XLGongZuoBiaoLei(sheet, book);
}

bool rg_XLGongZuoBuLei::rg_BaoCun(const CWString& path) {
  // EINVAL is set before any check, so each early return below reports it.
  data_->save_error = EINVAL;
  XlBookHandle book = data_->book;
  if (book == nullptr) return false;
  if (xlBookSheetCountW(book) == 0) xlBookAddSheetW(book, u"Sheet1", nullptr);
  // Every book created here is binary; the name check keeps a path without a file name
  // from turning into a hidden ".xls" file.
  const CWString save_path = XLBinarySavePath(path);
  if (data_->kind != kXLBinaryBook || save_path.empty()) return false;
  const bool saved = xlBookSaveW(book, save_path.c_str()) != 0;
  const int error = saved ? 0 : xlBookSaveErrorW(book);
  // EIO stands in when the library reports a failed save without an error number, so a failure
  // never reads as 0.
  data_->save_error = saved ? 0 : (error != 0 ? error : EIO);
  return saved;
}
