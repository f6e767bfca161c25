// Dates of the automation model (VT_DATE): days since 1899-12-30 00:00 as a double, the
// fraction being the time of day. Before that day the whole part counts back and the
// fraction still counts forward from midnight: -1.25 is 1899-12-29 06:00.
// Valid dates run from the year 100 to 9999.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lanzhou::automation {

struct CivilTime {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0;
};

// Nothing when a field is out of range (month 13, 30 February, hour 24, year 10000...).
std::optional<double> DateFromCivil(const CivilTime& t);

// The date and time, rounded to the second. `date` must be finite.
CivilTime CivilFromDate(double date);

// Reads "yyyy-mm-dd", optionally followed by "Thh:mm:ss" and a fraction of a second.
std::optional<double> ParseIsoDateTime(std::string_view text);

// The date as a Chinese-locale desktop shows it: "2024/3/5 14:07:09"; only "2024/3/5" at
// midnight; only "14:07:09" on day 0 (1899-12-30).
std::u16string DateText(double date);

// The same text in ASCII, written to `out` (at least kDateTextMax bytes); its length.
inline constexpr std::size_t kDateTextMax = 48;
std::size_t FormatDate(double date, char* out);

}  // namespace lanzhou::automation
