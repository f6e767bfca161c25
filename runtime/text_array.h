// rg_WenBenShuZuLei: an ordered array of texts (request header lines, cookies, files).
#pragma once

#include <vector>

#include "runtime/object_base.h"

// Keeps texts in insertion order. Equality compares element by element, so two arrays are equal
// only when they hold the same texts in the same order.
class rg_WenBenShuZuLei : public rg_KuoZhanDuiXiangLei {
 public:
  rg_WenBenShuZuLei() = default;
  rg_WenBenShuZuLei(std::initializer_list<CWString> items) : items_(items) {}

  const char* ClassName() const override { return "rg_WenBenShuZuLei"; }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // Unchecked access, so i must be below size().
  const CWString& operator[](std::size_t i) const { return items_[i]; }
  // Takes the text by value and moves it in, so a caller passing a temporary avoids a copy.
  void Append(CWString text) { items_.push_back(std::move(text)); }
  void Clear() { items_.clear(); }
  const std::vector<CWString>& items() const { return items_; }

  friend bool operator==(const rg_WenBenShuZuLei& a, const rg_WenBenShuZuLei& b) {
    return a.items_ == b.items_;
  }

 private:
  std::vector<CWString> items_;
};
