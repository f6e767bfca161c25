// rg_XLGongZuoBuLei: a spreadsheet workbook, the entry to the spreadsheet library.
//
// Empty until rg_ChuangJian creates a binary book; rg_ShiFang releases it. Copies share
// one holder, so every copy sees the book that any of them created or released. The
// holder never releases the book: whoever creates one calls rg_ShiFang. Sheets and formats
// obtained from the book are usable until it is released. Every operation without a book
// calls nothing and returns false or an empty object. Not for use from several threads
// at once.
#pragma once

#include <cstdint>

#include "runtime/object_base.h"
#include "runtime/ref_object.h"
#include "runtime/text.h"
#include "usage/xl_format.h"
#include "usage/xl_payloads.h"
#include "usage/xl_worksheet.h"

class rg_XLGongZuoBuLei : public CObjectBase {
 public:
  const char* ClassName() const override { return "rg_XLGongZuoBuLei"; }
  void Reset() { data_.Reset(); }
  friend bool operator==(const rg_XLGongZuoBuLei& a, const rg_XLGongZuoBuLei& b) {
    return a.data_ == b.data_;
  }

  // Releases a book already held, then creates a binary book in RGB colour mode.
  void rg_ChuangJian();
  // Releases the book, if one is held.
  void rg_ShiFang();

  // A new format, a copy of `initial` unless that holds no format.
  rg_XLGeShiLei rg_TianJiaGeShi(const rg_XLGeShiLei& initial);
  // A new sheet named `name`, a copy of `initial` unless that holds no sheet.
  rg_XLGongZuoBiaoLei rg_TianJiaGongZuoBiao(const CWString& name,
                                            const rg_XLGongZuoBiaoLei& initial);

  // Saves the book as XLBinarySavePath(path) (xl_save_path.h), first adding the sheet
  // "Sheet1" to a book without sheets. True when the library saved the file; otherwise
  // save_error() tells why.
  bool rg_BaoCun(const CWString& path);
  // The last error of rg_BaoCun: 0 after a successful save (or before any), else a system
  // error number (errno) as the library reports it (xlBookSaveErrorW); EINVAL for a path
  // without a file name and for an object without a book.
  std::int32_t save_error() const { return data_->save_error; }

  XlBookHandle handle() const { return data_->book; }
  std::int32_t kind() const { return data_->kind; }

 private:
  lanzhou::RefHolder<XLBookData> data_;
};
