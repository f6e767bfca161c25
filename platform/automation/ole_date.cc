/*
 * Converts between calendar times and serial dates counted in days from day zero, 1899-12-30, with
 * the time of day as the fraction. DateFromCivil and ParseIsoDateTime check the fields and build a
 * serial; CivilFromDate splits one back, and FormatDate turns that into text for DateText. Before
 * day zero the fraction counts away from zero, so a negative serial reads as a day plus a time of
 * day, not as a signed amount.
 */
#include "platform/automation/ole_date.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace lanzhou::automation {
namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian), and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is shifted to start in March so that the leap day falls at its end; January and
  // February count with the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int* year, int* month, int* day) {
  z += 719468;
  // Eras of 400 Gregorian years, 146097 days each; rounding down keeps days before 1970 in the
  // right era.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

constexpr std::int64_t kEpochOffset = 25569;  // days from 1899-12-30 to 1970-01-01

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap years: divisible by 4, except centuries not divisible by 400.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Writes `value` with at least `min_digits` digits; returns the end. Months, days and
// times (below 100) are written directly: every date shown as text has five of them.
char* PutNumber(char* out, int value, int min_digits) {
  // Two digits at most here; a leading zero only when min_digits asks for it, so 5 is "5" or "05".
  if (value >= 0 && value < 100) {
    if (value >= 10 || min_digits >= 2) *out++ = static_cast<char>('0' + value / 10);
    *out++ = static_cast<char>('0' + value % 10);
    return out;
  }
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  for (int i = static_cast<int>(end - digits); i < min_digits; ++i) *out++ = '0';
  for (const char* p = digits; p != end; ++p) *out++ = *p;
  return out;
}

// Exactly `digits` decimal digits at pos, with no sign; too short text fails too.
bool ReadFixed(std::string_view text, std::size_t pos, std::size_t digits, int* out) {
  if (pos + digits > text.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::optional<double> DateFromCivil(const CivilTime& t) {
  // Years are limited to four digits from 100 on; the day must exist in its month, so February 29
  // passes only in leap years.
  if (t.year < 100 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > DaysInMonth(t.year, t.month) || t.hour < 0 || t.hour > 23 || t.minute < 0 ||
      t.minute > 59 || t.second < 0 || t.second > 59) {
    return std::nullopt;
  }
  const std::int64_t days = DaysFromCivil(t.year, t.month, t.day) + kEpochOffset;
  const double time = (t.hour * 3600 + t.minute * 60 + t.second) / 86400.0;
  // Day zero counts as non-negative. Six hours into the day before day zero is -1 - 0.25 = -1.25.
  return days >= 0 ? days + time : days - time;
}

CivilTime CivilFromDate(double date) {
  double whole = std::trunc(date);
  // Only the size of the fraction counts, so -1.25 gives 21600 seconds, 6:00:00, on day -1.
  std::int64_t seconds = std::llround(std::fabs(date - whole) * 86400.0);
  std::int64_t days = static_cast<std::int64_t>(whole);
  if (seconds >= 86400) {  // rounded up into the next day
    seconds -= 86400;
    days += 1;
  }
  CivilTime t;
  CivilFromDays(days - kEpochOffset, &t.year, &t.month, &t.day);
  t.hour = static_cast<int>(seconds / 3600);
  t.minute = static_cast<int>(seconds / 60 % 60);
  t.second = static_cast<int>(seconds % 60);
  return t;
}

// Reads "YYYY-MM-DD" with optional "THH:MM:SS" and a fraction of a second; any other length or
// separator fails.
std::optional<double> ParseIsoDateTime(std::string_view text) {
  CivilTime t;
  if (text.size() < 10 || text[4] != '-' || text[7] != '-' || !ReadFixed(text, 0, 4, &t.year) ||
      !ReadFixed(text, 5, 2, &t.month) || !ReadFixed(text, 8, 2, &t.day)) {
    return std::nullopt;
  }
  double fraction = 0;
  if (text.size() > 10) {
    // After the date only a full time may follow; lengths 11 to 18 fail.
    if (text.size() < 19 || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        !ReadFixed(text, 11, 2, &t.hour) || !ReadFixed(text, 14, 2, &t.minute) ||
        !ReadFixed(text, 17, 2, &t.second)) {
      return std::nullopt;
    }
    if (text.size() > 19) {
      // A fraction of a second: '.' and at least one digit, nothing after.
      if (text[19] != '.' || text.size() == 20) return std::nullopt;
      double scale = 0.1;
      // Each digit weighs a tenth of the one before: ".25" adds 0.25 seconds.
      for (std::size_t i = 20; i < text.size(); ++i, scale /= 10) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        fraction += (text[i] - '0') * scale;
      }
    }
  }
  std::optional<double> date = DateFromCivil(t);
  if (!date) return std::nullopt;
  const double extra = fraction / 86400.0;
  // The fraction goes away from zero, like the time in DateFromCivil.
  return *date >= 0 ? *date + extra : *date - extra;
}

// Writes year/month/day and hours:minutes:seconds without padding month, day or hour; minutes and
// seconds take two digits. Day zero shows only the time, and midnight on any other day only the
// date, so 0.25 is "6:00:00" and day zero at midnight is "0:00:00".
std::size_t FormatDate(double date, char* out) {
  const CivilTime t = CivilFromDate(date);
  const bool day_zero = t.year == 1899 && t.month == 12 && t.day == 30;
  const bool midnight = t.hour == 0 && t.minute == 0 && t.second == 0;
  char* p = out;
  if (!day_zero) {
    p = PutNumber(p, t.year, 1);
    *p++ = '/';
    p = PutNumber(p, t.month, 1);
    *p++ = '/';
    p = PutNumber(p, t.day, 1);
    if (midnight) return static_cast<std::size_t>(p - out);
    *p++ = ' ';
  }
  p = PutNumber(p, t.hour, 1);
  *p++ = ':';
  p = PutNumber(p, t.minute, 2);
  *p++ = ':';
  p = PutNumber(p, t.second, 2);
  return static_cast<std::size_t>(p - out);
}

std::u16string DateText(double date) {
  // The buffer must hold the longest text FormatDate writes.
  char buffer[kDateTextMax];
  const std::size_t length = FormatDate(date, buffer);
  return std::u16string(buffer, buffer + length);
}

}  // namespace lanzhou::automation
