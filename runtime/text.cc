/*
 * Converts text between UTF-8 and UTF-16, writes and reads decimal numbers, and lays UTF-16 out as
 * little-endian bytes. The two conversions decode one code point at a time and pass it to
 * AppendUtf16 or AppendUtf8. Those encoders expect a valid scalar value, so invalid input is
 * turned into U+FFFD before it reaches them, and no input is rejected.
 */
#include "runtime/text.h"

#include <limits>

namespace lanzhou {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// From U+10000 up a code point becomes a surrogate pair. For example, U+1F600 minus 0x10000 is
// 0xF600, which gives high 0xD800+0x3D = 0xD83D and low 0xDC00+0x200 = 0xDE00.
void AppendUtf16(char32_t cp, CWString& out) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Uses one to four bytes by range. For example, U+5BA2 is below 0x10000 and takes three bytes:
// 0xE5, 0xAE, 0xA2.
void AppendUtf8(char32_t cp, CU8String& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

CWString Utf8ToWide(std::string_view in) {
  CWString out;
  // Each input byte yields at most one UTF-16 unit, so the output never outgrows this reservation.
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      // min is the smallest code point this sequence length may carry; anything lower is an
      // overlong form.
      extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
      // A stray continuation byte, or a lead byte of 0xF8 or above, gives one replacement per
      // byte.
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    // Stops at the first byte that is not a continuation, so that byte starts the next sequence
    // instead of being swallowed. For example, E4 B8 41 gives U+FFFD and then 'A'.
    while (got < extra && j < in.size() && (static_cast<unsigned char>(in[j]) & 0xC0) == 0x80) {
      cp = (cp << 6) | (static_cast<unsigned char>(in[j]) & 0x3F);
      ++j, ++got;
    }
    // An incomplete, overlong or out-of-range sequence is one replacement character.
    if (got < extra || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(kReplacement);
    } else {
      AppendUtf16(cp, out);
    }
    i = j;
  }
  return out;
}

CU8String WideToUtf8(std::u16string_view in) {
  CU8String out;
  // Three bytes per unit is the worst case: a BMP unit needs at most three bytes, and a surrogate
  // pair needs four bytes for two units.
  out.reserve(in.size() * 3);
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF) {
      // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    AppendUtf8(cp, out);
  }
  return out;
}

CWString DecimalText(std::int64_t value) {
  const std::string s = std::to_string(value);
  // to_string yields only ASCII digits and '-', so widening each char is exact.
  return CWString(s.begin(), s.end());
}

std::int32_t ReadDecimal(std::u16string_view text) {
  std::size_t i = 0;
  auto is_space = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  std::int64_t value = 0;
  // The limit is one past INT32_MAX, so a clamped magnitude still negates to INT32_MIN.
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + (text[i] - u'0');
    if (value > kLimit) value = kLimit;  // keeps the accumulator bounded
  }
  // For example, "-99999999999" clamps to 2147483648 and negates exactly to -2147483648.
  if (negative) return static_cast<std::int32_t>(-value);
  // Positive values are clamped one lower, to 2147483647.
  return static_cast<std::int32_t>(value > kLimit - 1 ? kLimit - 1 : value);
}

CByteBuffer Utf16LeBytes(std::u16string_view text) {
  CByteBuffer out;
  out.reserve(text.size() * 2);
  for (char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

}  // namespace lanzhou
