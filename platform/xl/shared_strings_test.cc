#include "platform/xl/shared_strings.h"

#include <gtest/gtest.h>

#include <string>

namespace lanzhou::xl {
namespace {

std::u16string Text(int i) {
  std::u16string t = u"文本";
  for (char c : std::to_string(i)) t += static_cast<char16_t>(c);
  return t;
}

TEST(SharedStrings, EachDistinctTextOnceInFirstUseOrder) {
  SharedStrings table;
  // Enough texts to grow the hash table many times over.
  constexpr int kTexts = 200000;
  for (int i = 0; i < kTexts; ++i) ASSERT_EQ(table.Intern(Text(i)), static_cast<std::uint32_t>(i));
  for (int i = kTexts - 1; i >= 0; i -= 7) {
    ASSERT_EQ(table.Intern(Text(i)), static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(table.size(), static_cast<std::size_t>(kTexts));
  EXPECT_EQ(table.at(12345), Text(12345));
}

TEST(SharedStrings, TextsThatDifferOnlyInLengthOrZeroUnitsStayApart) {
  SharedStrings table;
  const std::u16string texts[] = {u"",
                                  std::u16string(1, u'\0'),
                                  std::u16string(2, u'\0'),
                                  u"abcd",
                                  std::u16string(u"abcd\0", 5),
                                  u"abc",
                                  u"abcdefgh",
                                  std::u16string(u"abcdefgh\0\0\0\0", 12)};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    ASSERT_EQ(table.Intern(texts[i]), static_cast<std::uint32_t>(i)) << i;
  }
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_EQ(table.at(static_cast<std::uint32_t>(i)), texts[i]);
  }
}

}  // namespace
}  // namespace lanzhou::xl
