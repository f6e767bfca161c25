// VariantChangeType: conversions between the value types of the model.
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/automation/ole_date.h"
#include "platform/automation/variant.h"

namespace lanzhou::automation {
namespace {

// A number read from a variant or a text.
struct Number {
  // `kind` tells which of the three fields holds the value; the other two keep their defaults.
  enum Kind { kInteger, kDouble, kDecimal } kind = kInteger;
  std::int64_t integer = 0;
  double real = 0;
  Decimal decimal;
};

// Only these four ASCII characters count as white space; other space characters make the text fail
// to parse.
bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

std::u16string_view Trim(std::u16string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Reads a number as the Chinese locale writes it: optional sign, digits with optional
// thousands commas, an optional fraction after '.', an optional exponent; white space
// around it is ignored. Anything else is DISP_E_TYPEMISMATCH.
HRESULT ParseNumberText(std::u16string_view text, Number* out) {
  text = Trim(text);
  // Holds the sign, digits, '.' and exponent that were accepted. For example, "1,234" becomes
  // "1234".
  std::string ascii;  // the number without commas, for from_chars
  std::size_t i = 0;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
    // A '+' is dropped because std::from_chars does not accept a leading plus sign.
    if (text[i] == u'-') ascii.push_back('-');
    ++i;
  }
  int digits = 0;
  bool integral = true;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= u'0' && c <= u'9') {
      ascii.push_back(static_cast<char>(c));
      ++digits;
    } else if (c == u',' && digits > 0 && integral) {
      continue;
    } else if (c == u'.' && integral) {
      ascii.push_back('.');
      integral = false;
    } else {
      break;
    }
  }
  // "", "-" and "." all end up here with no digit.
  if (digits == 0) return DISP_E_TYPEMISMATCH;
  if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
    ascii.push_back('e');
    ++i;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
      ascii.push_back(static_cast<char>(text[i++]));
    }
    const std::size_t exponent_start = i;
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
      ascii.push_back(static_cast<char>(text[i++]));
    }
    // "1e" and "1e+" fail: an exponent needs at least one digit.
    if (i == exponent_start) return DISP_E_TYPEMISMATCH;
    // Any exponent makes the result a double, even for a whole value like "1.5e3".
    integral = false;
  }
  if (i != text.size()) return DISP_E_TYPEMISMATCH;
  const char* begin = ascii.data();
  const char* end = ascii.data() + ascii.size();
  // Integral text is tried as int64 first. A text beyond int64, such as "99999999999999999999",
  // fails from_chars here and is read again as a double below.
  if (integral) {
    auto [ptr, ec] = std::from_chars(begin, end, out->integer);
    if (ec == std::errc() && ptr == end) {
      out->kind = Number::kInteger;
      return S_OK;
    }
  }
  auto [ptr, ec] = std::from_chars(begin, end, out->real);
  // A text beyond the double range, such as "1e400", is an overflow rather than a mismatch.
  if (ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
  if (ec != std::errc() || ptr != end) return DISP_E_TYPEMISMATCH;
  out->kind = Number::kDouble;
  return S_OK;
}

HRESULT ReadNumber(const Variant& v, Number* out) {
  // kind is reset first; each case then fills only the field of its kind.
  out->kind = Number::kInteger;
  switch (v.vt()) {
    case VT_EMPTY:
      out->integer = 0;
      return S_OK;
    case VT_I1:
      out->integer = v.i1();
      return S_OK;
    case VT_UI1:
      out->integer = v.ui1();
      return S_OK;
    case VT_I2:
      out->integer = v.i2();
      return S_OK;
    case VT_UI2:
      out->integer = v.ui2();
      return S_OK;
    case VT_I4:
      out->integer = v.i4();
      return S_OK;
    case VT_UI4:
      out->integer = v.ui4();
      return S_OK;
    case VT_I8:
      out->integer = v.i8();
      return S_OK;
    case VT_BOOL:
      // Any non-zero boolean reads as -1, matching VARIANT_TRUE.
      out->integer = v.boolean() ? -1 : 0;
      return S_OK;
    case VT_UI8:
      // A value above INT64_MAX becomes a double. For example, UINT64_MAX reads as about 1.8e19,
      // which ToInteger then rejects for every integer target.
      if (v.ui8() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out->kind = Number::kDouble;
        out->real = static_cast<double>(v.ui8());
      } else {
        out->integer = static_cast<std::int64_t>(v.ui8());
      }
      return S_OK;
    case VT_R4:
      out->kind = Number::kDouble, out->real = v.r4();
      return S_OK;
    case VT_R8:
      out->kind = Number::kDouble, out->real = v.r8();
      return S_OK;
    case VT_DATE:
      out->kind = Number::kDouble, out->real = v.date();
      return S_OK;
    case VT_DECIMAL:
      out->kind = Number::kDecimal, out->decimal = v.decimal();
      return S_OK;
    case VT_BSTR:
      return ParseNumberText(v.bstr().view(), out);
    // VT_NULL, errors, objects, arrays and by-reference values are not numbers.
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// The number rounded half to even into [min, max].
HRESULT ToInteger(const Number& n, std::int64_t min, std::int64_t max, std::int64_t* out) {
  std::int64_t value = 0;
  switch (n.kind) {
    case Number::kInteger:
      value = n.integer;
      break;
    case Number::kDecimal:
      // DecimalToInt64 rounds and range-checks the decimal itself. For example, -41.5 gives -42.
      if (HRESULT hr = DecimalToInt64(n.decimal, &value); Failed(hr)) return hr;
      break;
    case Number::kDouble: {
      // NaN and the infinities are overflows, not mismatches.
      if (!std::isfinite(n.real)) return DISP_E_OVERFLOW;
      const double rounded = std::nearbyint(n.real);  // the default mode: ties to even
      // 2^63 is exact as a double; the int64 range is [-2^63, 2^63).
      if (rounded >= 9223372036854775808.0 || rounded < -9223372036854775808.0) {
        return DISP_E_OVERFLOW;
      }
      value = static_cast<std::int64_t>(rounded);
      break;
    }
  }
  // The target range is checked after rounding. For example, 3e9 rounds to 3000000000, which is
  // above INT32_MAX for VT_I4.
  if (value < min || value > max) return DISP_E_OVERFLOW;
  *out = value;
  return S_OK;
}

// An int64 above 2^53 may lose precision here; a decimal goes through DecimalToDouble.
double ToDouble(const Number& n) {
  switch (n.kind) {
    case Number::kInteger:
      return static_cast<double>(n.integer);
    case Number::kDecimal:
      return DecimalToDouble(n.decimal);
    case Number::kDouble:
      break;
  }
  return n.real;
}

// A Bstr of the ASCII characters [begin, end): one allocation, no intermediate text.
Bstr AsciiBstr(const char* begin, const char* end) {
  char16_t* data = nullptr;
  // Allocates the text at its final length and fills it through `data`, one char16_t per ASCII
  // byte.
  Bstr text = Bstr::Uninitialised(static_cast<std::size_t>(end - begin), &data);
  for (const char* p = begin; p != end; ++p) *data++ = static_cast<char16_t>(*p);
  return text;
}

template <class T>
Bstr IntegerText(T value) {
  // 24 bytes hold any 64-bit integer: at most 20 digits plus a sign. For that reason `ec` is not
  // checked.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return AsciiBstr(buffer, end);
}

// "%.<precision>G": at most `precision` significant digits, no trailing zeros, an
// exponent ("1E+20", "1.5E-07") when the number is very large or small.
template <class T>
Bstr RealText(T value, int precision) {
  // Zero returns early, so -0.0 gives "0" rather than "-0".
  if (value == 0) return Bstr(u"0");
  char buffer[64];
  // General format with `precision` significant digits. For example, 1/3 at 15 digits gives
  // "0.333333333333333", and 1e20 gives "1e+20", which becomes "1E+20" below.
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, precision);
  for (char* p = buffer; p != end; ++p) {
    if (*p == 'e') *p = 'E';
  }
  return AsciiBstr(buffer, end);
}

HRESULT ToText(const Variant& v, std::uint16_t flags, Bstr* out) {
  switch (v.vt()) {
    case VT_EMPTY:
      *out = Bstr();
      return S_OK;
    case VT_I1:
      *out = IntegerText(v.i1());
      return S_OK;
    case VT_UI1:
      *out = IntegerText(v.ui1());
      return S_OK;
    case VT_I2:
      *out = IntegerText(v.i2());
      return S_OK;
    case VT_UI2:
      *out = IntegerText(v.ui2());
      return S_OK;
    case VT_I4:
      *out = IntegerText(v.i4());
      return S_OK;
    case VT_UI4:
      *out = IntegerText(v.ui4());
      return S_OK;
    case VT_I8:
      *out = IntegerText(v.i8());
      return S_OK;
    case VT_UI8:
      *out = IntegerText(v.ui8());
      return S_OK;
    case VT_R4:
      *out = RealText(v.r4(), 7);
      return S_OK;
    case VT_R8:
      *out = RealText(v.r8(), 15);
      return S_OK;
    case VT_BOOL:
      if (flags & VARIANT_ALPHABOOL) {
        *out = Bstr(v.boolean() ? u"True" : u"False");
      } else {
        *out = IntegerText(v.boolean());  // VARIANT_TRUE is -1
      }
      return S_OK;
    case VT_DECIMAL:
      *out = Bstr(DecimalText(v.decimal()));
      return S_OK;
    case VT_DATE: {
      // A non-finite date cannot be formatted and is a mismatch.
      if (!std::isfinite(v.date())) return DISP_E_TYPEMISMATCH;
      char buffer[kDateTextMax];
      const std::size_t length = FormatDate(v.date(), buffer);
      *out = AsciiBstr(buffer, buffer + length);
      return S_OK;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// `src` is never by-reference here, because VariantChangeType follows references first. `out` is
// only written when the conversion succeeds. The `integer` lambda reads the number and
// range-checks it into `i`.
HRESULT Convert(const Variant& src, std::uint16_t flags, VARTYPE vt, Variant* out) {
  Number n;
  std::int64_t i = 0;
  auto integer = [&](std::int64_t min, std::int64_t max) {
    if (HRESULT hr = ReadNumber(src, &n); Failed(hr)) return hr;
    return ToInteger(n, min, max, &i);
  };
  HRESULT hr = S_OK;
  switch (vt) {
    case VT_EMPTY:
      // Converting to VT_EMPTY always succeeds, whatever the source.
      out->Clear();
      return S_OK;
    case VT_BSTR: {
      Bstr text;
      if (hr = ToText(src, flags, &text); Succeeded(hr)) out->SetBstr(std::move(text));
      return hr;
    }
    case VT_I1:
      if (hr = integer(INT8_MIN, INT8_MAX); Succeeded(hr)) out->SetI1(static_cast<std::int8_t>(i));
      return hr;
    case VT_UI1:
      if (hr = integer(0, UINT8_MAX); Succeeded(hr)) out->SetUI1(static_cast<std::uint8_t>(i));
      return hr;
    case VT_I2:
      if (hr = integer(INT16_MIN, INT16_MAX); Succeeded(hr))
        out->SetI2(static_cast<std::int16_t>(i));
      return hr;
    case VT_UI2:
      if (hr = integer(0, UINT16_MAX); Succeeded(hr)) out->SetUI2(static_cast<std::uint16_t>(i));
      return hr;
    case VT_I4:
      if (hr = integer(INT32_MIN, INT32_MAX); Succeeded(hr))
        out->SetI4(static_cast<std::int32_t>(i));
      return hr;
    case VT_UI4:
      if (hr = integer(0, UINT32_MAX); Succeeded(hr)) out->SetUI4(static_cast<std::uint32_t>(i));
      return hr;
    case VT_I8:
      if (hr = integer(INT64_MIN, INT64_MAX); Succeeded(hr)) out->SetI8(i);
      return hr;
    case VT_UI8:
      // The range stops at INT64_MAX because the value passes through int64. For example,
      // "18446744073709551615" is read as a double of at least 2^63 and gives DISP_E_OVERFLOW.
      if (hr = integer(0, INT64_MAX); Succeeded(hr)) out->SetUI8(static_cast<std::uint64_t>(i));
      return hr;
    case VT_R4: {
      if (hr = ReadNumber(src, &n); Failed(hr)) return hr;
      const double d = ToDouble(n);
      // Compares in double: a finite value beyond FLT_MAX is an overflow, and smaller values are
      // rounded to float.
      if (std::fabs(d) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
      out->SetR4(static_cast<float>(d));
      return S_OK;
    }
    case VT_R8:
      if (hr = ReadNumber(src, &n); Succeeded(hr)) out->SetR8(ToDouble(n));
      return hr;
    case VT_DATE: {
      if (src.vt() == VT_BSTR) return DISP_E_TYPEMISMATCH;  // dates are not read from text
      if (hr = ReadNumber(src, &n); Failed(hr)) return hr;
      const double d = ToDouble(n);
      // The dates of the years 100 to 9999.
      if (!(d >= -657434.0 && d < 2958466.0)) return DISP_E_OVERFLOW;
      out->SetDate(d);
      return S_OK;
    }
    case VT_BOOL:
      // "True" and "False" are matched after trimming by NamesEqual. Any other text is parsed as a
      // number, so "-1", "0" and "2.5" also convert, and "yes" fails.
      if (src.vt() == VT_BSTR) {
        const std::u16string_view text = Trim(src.bstr().view());
        if (NamesEqual(text, u"True")) return out->SetBool(true), S_OK;
        if (NamesEqual(text, u"False")) return out->SetBool(false), S_OK;
      }
      if (hr = ReadNumber(src, &n); Failed(hr)) return hr;
      // A decimal is tested exactly with is_zero; other values are tested through double, so 0.1
      // gives true.
      out->SetBool(n.kind == Number::kDecimal ? !n.decimal.is_zero() : ToDouble(n) != 0);
      return S_OK;
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      // Only object sources reach QueryInterface; a number or a text is a mismatch.
      if (src.vt() != VT_UNKNOWN && src.vt() != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
      // A null object converts to a null object of the target type.
      if (!src.unknown()) {
        vt == VT_UNKNOWN ? out->SetUnknown(nullptr) : out->SetDispatch(nullptr);
        return S_OK;
      }
      // The reference that QueryInterface hands out goes into the result as it is.
      void* object = nullptr;
      if (hr = src.unknown()->QueryInterface(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch,
                                             &object);
          Failed(hr)) {
        return hr;
      }
      if (vt == VT_UNKNOWN) {
        out->AdoptUnknown(static_cast<IUnknown*>(object));
      } else {
        out->AdoptDispatch(static_cast<IDispatch*>(object));
      }
      return S_OK;
    }
    default:
      // Known tags with no conversion (VT_NULL, VT_ERROR, VT_ARRAY | VT_UI1) are mismatches.
      // Anything else, including VT_VARIANT and by-reference tags, is a bad type.
      return IsKnownVarType(vt) ? DISP_E_TYPEMISMATCH : DISP_E_BADVARTYPE;
  }
}

}  // namespace

HRESULT VariantChangeType(Variant* dest, const Variant& src, std::uint16_t flags, VARTYPE vt) {
  // The conversions every late-bound call makes, without intermediate variants: a value
  // that already has the type, and an object to the other object type.
  if (src.vt() == vt && !src.is_byref()) {
    // Converting a variant to its own type in place does nothing.
    if (&src != dest) *dest = src;
    return S_OK;
  }
  const bool object_in = src.vt() == VT_UNKNOWN || src.vt() == VT_DISPATCH;
  // A null object skips this path; Convert then gives a null of the target type.
  if (object_in && src.unknown() && (vt == VT_UNKNOWN || vt == VT_DISPATCH)) {
    void* object = nullptr;
    const HRESULT hr =
        src.unknown()->QueryInterface(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &object);
    if (Failed(hr)) return hr;
    // Adopting releases what `dest` held, which may be `src` itself: the new reference keeps
    // the object alive.
    if (vt == VT_UNKNOWN) {
      dest->AdoptUnknown(static_cast<IUnknown*>(object));
    } else {
      dest->AdoptDispatch(static_cast<IDispatch*>(object));
    }
    return S_OK;
  }
  Variant value;
  const Variant* from = &src;
  if (src.is_byref()) {
    // The referenced value is copied into a local, and the original reference is left untouched.
    if (HRESULT hr = VariantCopyInd(&value, src); Failed(hr)) return hr;
    from = &value;
  }
  // Covers a reference to a value that already has the target type, such as VT_BYREF | VT_I4
  // converted to VT_I4.
  if (from->vt() == vt) {
    if (from != dest) *dest = *from;
    return S_OK;
  }
  Variant converted;
  // The result is built in a local, so a failure leaves `*dest` as it was. When `dest` is `&src`,
  // Convert finishes reading `src` before `*dest` is written.
  if (HRESULT hr = Convert(*from, flags, vt, &converted); Failed(hr)) return hr;
  *dest = std::move(converted);
  return S_OK;
}

}  // namespace lanzhou::automation
