// Class and interface identifiers of the automation model.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/automation/hresult.h"

namespace lanzhou::automation {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  // Compared as two 64-bit words: interface ids are compared on every QueryInterface.
  friend constexpr bool operator==(const Guid& a, const Guid& b) {
    const auto x = std::bit_cast<std::array<std::uint64_t, 2>>(a);
    const auto y = std::bit_cast<std::array<std::uint64_t, 2>>(b);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
  }
};
static_assert(sizeof(Guid) == 16);

// Reads "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (hex digits in either case, braces
// required). Anything else gives nothing.
std::optional<Guid> ParseGuid(std::u16string_view text);

// The braced upper-case form that ParseGuid reads.
std::u16string GuidText(const Guid& guid);

// A Guid from its text at compile time; the text must be well formed.
consteval Guid GuidOf(std::string_view text) {
  auto hex = [&](std::size_t pos, int digits) {
    std::uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
      const char c = text[pos + i];
      const std::uint32_t d = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : throw "bad hex digit";
      v = v * 16 + d;
    }
    return v;
  };
  // Layout without braces: 8-4-4-4-12.
  Guid g;
  g.data1 = hex(0, 8);
  g.data2 = static_cast<std::uint16_t>(hex(9, 4));
  g.data3 = static_cast<std::uint16_t>(hex(14, 4));
  g.data4[0] = static_cast<std::uint8_t>(hex(19, 2));
  g.data4[1] = static_cast<std::uint8_t>(hex(21, 2));
  for (int i = 0; i < 6; ++i) g.data4[2 + i] = static_cast<std::uint8_t>(hex(24 + 2 * i, 2));
  return g;
}

inline constexpr Guid IID_NULL{};
inline constexpr Guid IID_IUnknown = GuidOf("00000000-0000-0000-C000-000000000046");
inline constexpr Guid IID_IDispatch = GuidOf("00020400-0000-0000-C000-000000000046");
inline constexpr Guid IID_IConnectionPointContainer =
    GuidOf("B196B284-BAB4-101A-B69C-00AA00341D07");
inline constexpr Guid IID_IConnectionPoint = GuidOf("B196B286-BAB4-101A-B69C-00AA00341D07");

}  // namespace lanzhou::automation
