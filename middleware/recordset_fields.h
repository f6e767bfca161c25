// The objects taken from a recordset: its field collection, one field, and the error
// information that recordset events carry. Each is a CComObjectWraper with nothing
// added but the read it offers; see recordset.h.
#pragma once

#include "middleware/com_object_wrapper.h"

class rg_ShuJuKuZiDuanLei_n : public CComObjectWraper {
 public:
  rg_ShuJuKuZiDuanLei_n() = default;
  explicit rg_ShuJuKuZiDuanLei_n(CComObjectWraper object) : CComObjectWraper(std::move(object)) {}
  const char* ClassName() const override { return "rg_ShuJuKuZiDuanLei_n"; }
};

class rg_ShuJuKuZiDuanJiGeLei_n : public CComObjectWraper {
 public:
  rg_ShuJuKuZiDuanJiGeLei_n() = default;
  explicit rg_ShuJuKuZiDuanJiGeLei_n(CComObjectWraper object)
      : CComObjectWraper(std::move(object)) {}
  const char* ClassName() const override { return "rg_ShuJuKuZiDuanJiGeLei_n"; }

  // The field at `position` (from 0): get "Item" with the position; empty on failure.
  rg_ShuJuKuZiDuanLei_n rg_QuZiDuan(std::int32_t position);
};

class rg_ShuJuKuCuoWuXinXiLei_n : public CComObjectWraper {
 public:
  rg_ShuJuKuCuoWuXinXiLei_n() = default;
  explicit rg_ShuJuKuCuoWuXinXiLei_n(CComObjectWraper object)
      : CComObjectWraper(std::move(object)) {}
  const char* ClassName() const override { return "rg_ShuJuKuCuoWuXinXiLei_n"; }
};
