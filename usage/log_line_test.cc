#include "usage/log_line.h"

#include <gtest/gtest.h>

namespace lanzhou::usage {
namespace {

std::tm At(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(LogTimestamp, DropsTrailingZeroFieldsOfTheTime) {
  const struct {
    std::tm time;
    const char* text;
  } cases[] = {
      {At(2024, 3, 5, 14, 7, 9), "2024年3月5日14时7分9秒"},
      {At(2024, 3, 5, 14, 7, 0), "2024年3月5日14时7分"},
      {At(2024, 3, 5, 14, 0, 0), "2024年3月5日14时"},
      {At(2024, 3, 5, 0, 0, 0), "2024年3月5日"},
      {At(2024, 12, 31, 0, 0, 5), "2024年12月31日0时0分5秒"},
      {At(2024, 1, 1, 0, 30, 0), "2024年1月1日0时30分"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LogTimestamp(c.time), W(c.text));
  }
}

TEST(LogLine, IsTimestampTwoSpacesMessageAndAnEmptyLine) {
  EXPECT_EQ(LogLine(At(2024, 3, 5, 14, 7, 9), u"初始化成功"),
            W("2024年3月5日14时7分9秒  初始化成功\r\n\r\n"));
}

}  // namespace
}  // namespace lanzhou::usage
