// CComVariantWraper: holds one automation value (a Variant), VT_EMPTY at construction;
// the old value is cleared when it is replaced and at destruction. A plain value.
#pragma once

#include <cstdint>

#include "platform/automation/variant.h"
#include "runtime/object_base.h"

class CComVariantWraper : public CObjectBase {
 public:
  CComVariantWraper() = default;
  explicit CComVariantWraper(lanzhou::automation::Variant value) : value_(std::move(value)) {}

  const char* ClassName() const override { return "CComVariantWraper"; }

  const lanzhou::automation::Variant& value() const { return value_; }
  lanzhou::automation::Variant& value() { return value_; }
  void Set(lanzhou::automation::Variant value) { value_ = std::move(value); }

  // The value as a 32-bit integer: an array gives 0; otherwise the value (followed through
  // a reference) converted to VT_I4, 0 when that fails (NULL, text that is no number).
  std::int32_t rg_DaoZhengShu() const;

 private:
  lanzhou::automation::Variant value_;
};
