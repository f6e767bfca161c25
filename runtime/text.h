// The program's text and byte types and the conversions between them.
//
// CWString is UTF-16 text: positions and lengths count UTF-16 code units. CU8String is
// UTF-8 text. CByteBuffer is a growable byte buffer. All three are plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using CWString = std::u16string;
using CU8String = std::string;
using CByteBuffer = std::vector<std::uint8_t>;

namespace lanzhou {

// UTF-8 to UTF-16. Invalid sequences become U+FFFD; nothing is rejected.
CWString Utf8ToWide(std::string_view utf8);

// UTF-16 to UTF-8. A lone surrogate becomes U+FFFD.
CU8String WideToUtf8(std::u16string_view wide);

// A UTF-16 literal from UTF-8 source text, for tests and constants.
inline CWString W(std::string_view utf8) { return Utf8ToWide(utf8); }

// Signed decimal without grouping or leading zeros ("%d").
CWString DecimalText(std::int64_t value);

// Reads a number from text: leading white space and one optional sign are skipped, then
// decimal digits are read up to the first non-digit. No digits give 0. Values beyond the
// 32-bit range saturate.
std::int32_t ReadDecimal(std::u16string_view text);

// The bytes of a text as UTF-16LE code units, low byte first, without terminator.
CByteBuffer Utf16LeBytes(std::u16string_view text);

}  // namespace lanzhou
