// For tests that read the log box back: its text taken apart into the messages of its
// lines, with every line's time-stamp checked for the log's form. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "runtime/text.h"

namespace lanzhou::usage::testing {

// True when `stamp` is a log time-stamp: "<year>年<month>月<day>日", then "<h>时<m>分<s>秒"
// when the second is not 0, "<h>时<m>分" when only the minute is not 0, "<h>时" when only the
// hour is not 0, else nothing; every number in range and written without leading zeros.
inline bool IsLogTimestamp(std::u16string_view stamp) {
  // Reads a number without leading zeros followed by `unit`; -1 when there is none.
  auto take = [&stamp](char16_t unit) -> long {
    std::size_t digits = 0;
    while (digits < stamp.size() && stamp[digits] >= u'0' && stamp[digits] <= u'9') ++digits;
    if (digits == 0 || digits > 5 || digits == stamp.size() || stamp[digits] != unit) return -1;
    if (digits > 1 && stamp[0] == u'0') return -1;
    long value = 0;
    for (std::size_t i = 0; i < digits; ++i) value = value * 10 + (stamp[i] - u'0');
    stamp.remove_prefix(digits + 1);
    return value;
  };
  const long year = take(u'年');
  const long month = take(u'月');
  const long day = take(u'日');
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31) return false;
  if (stamp.empty()) return true;  // midnight
  const long hour = take(u'时');
  if (hour < 0 || hour > 23) return false;
  if (stamp.empty()) return hour != 0;
  const long minute = take(u'分');
  if (minute < 0 || minute > 59) return false;
  if (stamp.empty()) return minute != 0;
  const long second = take(u'秒');
  return second >= 1 && second <= 59 && stamp.empty();
}

// The messages of the log box's lines ("<time-stamp>  <message>\r\n\r\n"), in order. A
// line that does not begin with a time-stamp and two spaces fails the calling test and is
// kept whole.
inline std::vector<CWString> LogMessages(const CWString& text) {
  std::vector<CWString> messages;
  const CWString end = u"\r\n\r\n";
  for (std::size_t start = 0; start < text.size();) {
    std::size_t stop = text.find(end, start);
    if (stop == CWString::npos) {
      ADD_FAILURE() << "a log line without its end: " << WideToUtf8(text.substr(start));
      stop = text.size();
    }
    const CWString line = text.substr(start, stop - start);
    const std::size_t gap = line.find(u"  ");
    if (gap == CWString::npos || !IsLogTimestamp(std::u16string_view(line).substr(0, gap))) {
      ADD_FAILURE() << "a log line without its time-stamp and two spaces: " << WideToUtf8(line);
      messages.push_back(line);
    } else {
      messages.push_back(line.substr(gap + 2));
    }
    start = stop + end.size();
  }
  return messages;
}

}  // namespace lanzhou::usage::testing
