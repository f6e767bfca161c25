// BoxedValue: a number or boolean held in an object, so that it can be passed to a
// late-bound call with the object letter 'C' (late_bound_call.h). Passed to a parameter
// declared by reference, it receives the value the member wrote once the call succeeds.
// A plain value.
#pragma once

#include <concepts>
#include <cstdint>

#include "platform/automation/variant.h"
#include "runtime/object_base.h"

namespace lanzhou::middleware {

class BoxedValue : public CObjectBase {
 public:
  explicit BoxedValue(std::int8_t v) { value_.SetI1(v); }
  explicit BoxedValue(std::int16_t v) { value_.SetI2(v); }
  explicit BoxedValue(char16_t v) { value_.SetUI2(v); }
  explicit BoxedValue(std::int32_t v) { value_.SetI4(v); }
  explicit BoxedValue(std::int64_t v) { value_.SetI8(v); }
  explicit BoxedValue(float v) { value_.SetR4(v); }
  explicit BoxedValue(double v) { value_.SetR8(v); }
  explicit BoxedValue(bool v) { value_.SetBool(v); }

  const char* ClassName() const override { return "BoxedValue"; }

  // VT_I1, VT_I2, VT_UI2, VT_I4, VT_I8, VT_R4, VT_R8 or VT_BOOL, as constructed.
  const lanzhou::automation::Variant& value() const { return value_; }

  // Takes `v` converted to this box's type; a value that does not convert is ignored.
  void Assign(const lanzhou::automation::Variant& v) {
    lanzhou::automation::VariantChangeType(&value_, v, 0, value_.vt());
  }

 private:
  lanzhou::automation::Variant value_;
};

}  // namespace lanzhou::middleware
