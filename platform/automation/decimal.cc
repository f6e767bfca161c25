/*
 * Works on the magnitude as one unsigned 128-bit integer built from hi and lo. Parsing accumulates
 * digits into it, and the other functions read it back, dividing by 10 to the scale for text, the
 * integer and the double.
 */
#include "platform/automation/decimal.h"

#include <algorithm>
#include <cmath>

namespace lanzhou::automation {
namespace {

__extension__ typedef unsigned __int128 U128;

constexpr U128 kMax96 = (U128{1} << 96) - 1;

U128 Magnitude(const Decimal& d) { return (U128{d.hi} << 64) | d.lo; }

}  // namespace

std::optional<Decimal> ParseDecimal(std::string_view text) {
  Decimal d;
  std::size_t i = 0;
  // The sign is optional; a "-0" later loses its sign.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) d.negative = text[i++] == '-';
  U128 magnitude = 0;
  int digits = 0;
  int scale = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // Only the first point is taken. A second one fails the digit test, so "1.2.3" gives nothing.
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit: the magnitude is at most 2^96 - 1 before the multiply, so times
    // 10 plus 9 still fits in 128 bits.
    if (magnitude > kMax96) return std::nullopt;
    ++digits;
    if (point) ++scale;
  }
  // "", "-" and "." have no digits. "5." is accepted with scale 0.
  if (digits == 0 || scale > 28) return std::nullopt;
  d.scale = static_cast<std::uint8_t>(scale);
  d.hi = static_cast<std::uint32_t>(magnitude >> 64);
  d.lo = static_cast<std::uint64_t>(magnitude);
  // Keeps zero unsigned, so every zero compares and prints alike.
  if (d.is_zero()) d.negative = false;
  return d;
}

std::u16string DecimalText(const Decimal& value) {
  U128 m = Magnitude(value);
  std::u16string digits;
  do {
    digits.push_back(static_cast<char16_t>(u'0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  while (digits.size() <= value.scale) digits.push_back(u'0');
  std::reverse(digits.begin(), digits.end());
  std::u16string out = value.negative && !value.is_zero() ? u"-" : u"";
  const std::size_t whole = digits.size() - value.scale;
  out.append(digits, 0, whole);
  std::u16string_view fraction(digits.data() + whole, value.scale);
  while (!fraction.empty() && fraction.back() == u'0') fraction.remove_suffix(1);
  if (!fraction.empty()) {
    out.push_back(u'.');
    out.append(fraction);
  }
  return out;
}

HRESULT DecimalToInt64(const Decimal& value, std::int64_t* out) {
  U128 m = Magnitude(value);
  U128 divisor = 1;
  // At most 10^28, which fits in 128 bits.
  for (int i = 0; i < value.scale; ++i) divisor *= 10;
  U128 whole = m / divisor;
  const U128 rest = m % divisor;
  // Round half to even.
  if (rest * 2 > divisor || (rest * 2 == divisor && (whole & 1))) ++whole;
  // A negative value may reach 2^63, the magnitude of INT64_MIN.
  const U128 limit = value.negative ? (U128{1} << 63) : (U128{1} << 63) - 1;
  if (whole > limit) return DISP_E_OVERFLOW;
  if (!value.negative || whole == 0) {
    *out = static_cast<std::int64_t>(whole);
  } else {
    *out = -static_cast<std::int64_t>(whole - 1) - 1;  // reaches INT64_MIN without overflow
  }
  return S_OK;
}

double DecimalToDouble(const Decimal& value) {
  const double v = static_cast<double>(Magnitude(value)) / std::pow(10.0, value.scale);
  return value.negative ? -v : v;
}

}  // namespace lanzhou::automation
