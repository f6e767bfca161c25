// The log line of the log box: the local date and time, two spaces, the message and an
// empty line ("\r\n\r\n").
#pragma once

#include <ctime>

#include "runtime/text.h"

namespace lanzhou::usage {

// "2024年3月5日" followed by "14时7分9秒" when the second is not 0, else "14时7分" when the
// minute is not 0, else "14时" when the hour is not 0, else nothing (at midnight only the
// date shows). No leading zeros.
CWString LogTimestamp(const std::tm& local_time);

// The whole line for `message` at `local_time`.
CWString LogLine(const std::tm& local_time, const CWString& message);

// The current local time.
std::tm LocalTimeNow();

}  // namespace lanzhou::usage
