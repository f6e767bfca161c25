// rg_XLGeShiLei: a cell format of a spreadsheet book.
//
// Obtained from rg_XLGongZuoBuLei::rg_TianJiaGeShi; a freshly constructed object holds no
// format and stands for "no initial format". Copies share one holder (and so one format);
// the format itself belongs to its book and is usable until the book is released. Not
// for use from several threads at once.
#pragma once

#include <cstdint>

#include "runtime/object_base.h"
#include "runtime/ref_object.h"
#include "usage/xl_payloads.h"

class rg_XLGeShiLei : public CObjectBase {
 public:
  rg_XLGeShiLei() = default;
  rg_XLGeShiLei(XlFormatHandle format, XlBookHandle book);

  const char* ClassName() const override { return "rg_XLGeShiLei"; }
  // Drops the shared holder for a fresh one without a format.
  void Reset() { data_.Reset(); }
  friend bool operator==(const rg_XLGeShiLei& a, const rg_XLGeShiLei& b) {
    return a.data_ == b.data_;
  }

  // Each setter does nothing without a format. Library values: alignment 2 centre,
  // border style 1 thin (all four sides), fill pattern 1 solid.
  void rg_SheZhiShuiPingDuiQi(std::int32_t alignment);
  void rg_SheZhiBianKuang(std::int32_t style);
  void rg_SheZhiTianChongTuAn(std::int32_t pattern);
  // The colour is packed by the owning book (colour 0 without one).
  void rg_SheZhiTuAnQianJingSe(std::int32_t red, std::int32_t green, std::int32_t blue);

  XlFormatHandle handle() const { return data_->format; }
  XlBookHandle book() const { return data_->book; }

 private:
  lanzhou::RefHolder<XLFormatData> data_;
};
