// Decimal: the exact number type of a variant (VT_DECIMAL): a 96-bit magnitude, a sign and
// a scale of 0 to 28 digits after the point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/automation/hresult.h"

namespace lanzhou::automation {

struct Decimal {
  std::uint8_t scale = 0;
  bool negative = false;
  std::uint32_t hi = 0;  // bits 64 to 95 of the magnitude
  std::uint64_t lo = 0;  // bits 0 to 63

  bool is_zero() const { return hi == 0 && lo == 0; }
};

// Reads "[-+]digits[.digits]" (no white space, no exponent). More than 28 digits after
// the point, or a magnitude beyond 96 bits, gives nothing.
std::optional<Decimal> ParseDecimal(std::string_view text);

// Plain decimal text without trailing zeros after the point: 12.50 gives "12.5".
std::u16string DecimalText(const Decimal& value);

// The value rounded half to even to an integer; DISP_E_OVERFLOW beyond the 64-bit range.
HRESULT DecimalToInt64(const Decimal& value, std::int64_t* out);

double DecimalToDouble(const Decimal& value);

}  // namespace lanzhou::automation
