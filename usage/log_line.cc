/*
 * Formats the log box's lines: a Chinese date whose time is trimmed from the right, then the
 * message and a blank line.
 */
#include "usage/log_line.h"

namespace lanzhou::usage {

CWString LogTimestamp(const std::tm& t) {
  CWString text = DecimalText(t.tm_year + 1900) + u"年" + DecimalText(t.tm_mon + 1) + u"月" +
                  DecimalText(t.tm_mday) + u"日";
  const CWString hour = DecimalText(t.tm_hour) + u"时";
  const CWString minute = DecimalText(t.tm_min) + u"分";
  // A nonzero lower field keeps every field above it, even the zero ones: 0:00:05 gives "0时0分5秒".
  if (t.tm_sec != 0) {
    text += hour + minute + DecimalText(t.tm_sec) + u"秒";
  } else if (t.tm_min != 0) {
    text += hour + minute;
  } else if (t.tm_hour != 0) {
    text += hour;
  }
  return text;
}

CWString LogLine(const std::tm& local_time, const CWString& message) {
  return LogTimestamp(local_time) + u"  " + message + u"\r\n\r\n";
}

std::tm LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

}  // namespace lanzhou::usage
