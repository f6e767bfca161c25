/*
 * Checks the decimal reader against a table of inputs, UTF-8 round trips with CJK and astral text,
 * replacement of invalid input, UTF-16LE byte layout and decimal formatting.
 */
#include "runtime/text.h"

#include <gtest/gtest.h>

namespace lanzhou {
namespace {

TEST(ReadDecimal, FollowsTheDecimalReadingRule) {
  const struct {
    const char16_t* text;
    std::int32_t value;
  } cases[] = {
      {u"7000", 7000},
      {u"7000abc", 7000},
      {u"", 0},
      {u"abc", 0},
      {u"  \t42", 42},
      {u"-5", -5},
      {u"+12x", 12},
      {u"- 5", 0},
      {u"120", 120},
      {u"99999999999", 2147483647},
      {u"-99999999999", -2147483647 - 1},
  };
  // SCOPED_TRACE labels any failure with the case's text converted to UTF-8.
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.text));
    EXPECT_EQ(ReadDecimal(c.text), c.value);
  }
}

TEST(Utf8, RoundTripsChineseAndAstralText) {
  // The last four bytes form one code point above U+FFFF, so it becomes a surrogate pair.
  const std::string s = "附加码 m1 \xF0\x9F\x98\x80";
  const CWString w = Utf8ToWide(s);
  EXPECT_EQ(w.substr(0, 3), u"附加码");
  EXPECT_EQ(w.size(), 9u);  // 3 + space + m1 + space + surrogate pair
  EXPECT_EQ(WideToUtf8(w), s);
}

TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
  // The literal is split so that the hex escape does not absorb the b. The 0xFF byte alone becomes
  // U+FFFD.
  EXPECT_EQ(Utf8ToWide("a\xFF"
                       "b"),
            u"a\uFFFDb");
  EXPECT_EQ(Utf8ToWide("\xE4\xB8"), u"\uFFFD");        // truncated sequence
  EXPECT_EQ(Utf8ToWide("\xC0\x80"), u"\uFFFD");        // overlong NUL
  EXPECT_EQ(WideToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");  // lone surrogate
}

TEST(Utf16LeBytes, ExitMessageIsFourteenBytes) {
  // Seven characters of two bytes each give 14 bytes.
  const CByteBuffer bytes = Utf16LeBytes(u"客户端工具退出");
  ASSERT_EQ(bytes.size(), 14u);
  EXPECT_EQ(bytes[0], 0xA2);  // 客 is U+5BA2, low byte first
  EXPECT_EQ(bytes[1], 0x5B);
}

TEST(DecimalText, IsSignedWithoutGrouping) {
  EXPECT_EQ(DecimalText(-40), u"-40");
  EXPECT_EQ(DecimalText(1234567), u"1234567");
}

}  // namespace
}  // namespace lanzhou
