/*
 * Converts the held variant to a 32-bit integer by working on a dereferenced copy, so the held
 * value itself is not changed.
 */
#include "middleware/com_variant_wrapper.h"

// The automation model (platform/automation) that this file drives.
using lanzhou::automation::Failed;
using lanzhou::automation::Variant;
using lanzhou::automation::VariantChangeType;
using lanzhou::automation::VT_I4;

std::int32_t CComVariantWraper::rg_DaoZhengShu() const {
  if (value_.is_array()) return 0;
  Variant copy;
  // VariantCopyInd follows a by-reference value, so a reference to an integer yields that integer.
  if (Failed(VariantCopyInd(&copy, value_))) return 0;
  // A value that is already VT_I4 is returned without conversion.
  if (copy.vt() != VT_I4 && Failed(VariantChangeType(&copy, copy, 0, VT_I4))) return 0;
  return copy.i4();
}
