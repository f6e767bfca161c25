// rg_XLGongZuoBiaoLei: a worksheet of a spreadsheet book.
//
// Obtained from rg_XLGongZuoBuLei::rg_TianJiaGongZuoBiao; a freshly constructed object
// holds no sheet and stands for "no initial sheet". Copies share one holder; the sheet
// belongs to its book and is usable until the book is released. Not for use from several
// threads at once.
#pragma once

#include <cstdint>
#include <utility>

#include "runtime/object_base.h"
#include "runtime/ref_object.h"
#include "runtime/text.h"
#include "usage/xl_format.h"
#include "usage/xl_payloads.h"

class rg_XLGongZuoBiaoLei : public CObjectBase {
 public:
  rg_XLGongZuoBiaoLei() = default;
  rg_XLGongZuoBiaoLei(XlSheetHandle sheet, XlBookHandle book);

  const char* ClassName() const override { return "rg_XLGongZuoBiaoLei"; }
  void Reset() { data_.Reset(); }
  friend bool operator==(const rg_XLGongZuoBiaoLei& a, const rg_XLGongZuoBiaoLei& b) {
    return a.data_ == b.data_;
  }

  // Writes a text cell. Mode 'S': `position` is a cell address such as "a1" (ASCII
  // letters may be lower case) and `column` is ignored. Mode 'n': `position` is the
  // decimal zero-based row and `column` the zero-based column. Any other mode writes
  // nothing. True when the library wrote the cell; false without a sheet.
  bool rg_XieWenBen(char16_t mode, const CWString& position, std::int32_t column,
                    const CWString& text, const rg_XLGeShiLei& format);

  // Sets the width (and format) of the columns of `range` ("a", "b:c", fullwidth forms
  // allowed). True when the library took it; false without a sheet.
  bool rg_SheZhiLieKuan(const CWString& range, double width, const rg_XLGeShiLei& format);

  // The zero-based (first, last) columns of `range`; (0, 0) without a sheet. A part that
  // does not read as a column gives -1.
  std::pair<std::int32_t, std::int32_t> rg_QuLieFanWei(const CWString& range);

  XlSheetHandle handle() const { return data_->sheet; }
  XlBookHandle book() const { return data_->book; }

 private:
  lanzhou::RefHolder<XLSheetData> data_;
};
