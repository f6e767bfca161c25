/*
 * Tests how the time-stamp is trimmed and how a line is laid out, and that the helpers
 * IsLogTimestamp and LogMessages accept every stamp LogTimestamp makes and reject malformed ones.
 */
#include "usage/log_line.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "usage/testing/log_messages.h"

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

// The tests read the log box back through testing::LogMessages, which holds every line to
// the time-stamp's form: every time-stamp LogTimestamp makes passes, and a line without one
// fails the test that reads it.
TEST(LogMessages, HoldsEveryLineToTheTimestampsForm) {
  // The 601-second step varies the hour, minute and second across the day, and the month and day
  // are taken from the same count: 601 gives 2月13日 0时10分1秒.
  for (int second = 0; second < 24 * 3600; second += 601) {
    const std::tm t =
        At(2024, 1 + second % 12, 1 + second % 31, second / 3600, second / 60 % 60, second % 60);
    SCOPED_TRACE(second);
    EXPECT_TRUE(testing::IsLogTimestamp(LogTimestamp(t)));
  }
  // Each stamp breaks one rule: a zero field written out, a leading zero, a month or hour out of
  // range, no year, a trailing space, or another format.
  for (const char* stamp :
       {"", "2024年3月5日14时7分0秒", "2024年3月5日14时0分", "2024年3月5日0时", "2024年03月5日",
        "2024年3月5日14时07分9秒", "2024年13月5日", "2024年3月5日24时", "3月5日14时7分9秒",
        "2024年3月5日14时7分9秒 ", "2024-03-05 14:07:09"}) {
    SCOPED_TRACE(stamp);
    EXPECT_FALSE(testing::IsLogTimestamp(W(stamp)));
  }
  // The message is split at the first two spaces, which follow the stamp. A message that holds two
  // spaces itself, or an empty message, comes back whole.
  EXPECT_EQ(testing::LogMessages(LogLine(At(2024, 3, 5, 14, 7, 9), u"a  b") +
                                 LogLine(At(2024, 3, 5, 0, 0, 0), u"")),
            (std::vector<CWString>{u"a  b", u""}));
  // These lines have no stamp, or only one space after it. Each adds a nonfatal failure that
  // mentions "time-stamp", and the test expects that failure.
  EXPECT_NONFATAL_FAILURE(testing::LogMessages(u"初始化成功\r\n\r\n"), "time-stamp");
  EXPECT_NONFATAL_FAILURE(testing::LogMessages(u"2024年3月5日14时7分9秒 初始化成功\r\n\r\n"),
                          "time-stamp");
}

}  // namespace
}  // namespace lanzhou::usage
