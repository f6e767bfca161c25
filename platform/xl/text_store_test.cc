#include "platform/xl/text_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/xl/shared_strings.h"
#include "runtime/text.h"

namespace lanzhou::xl {
namespace {

// Texts on both sides of the one-byte form, and the longest of each form.
TEST(TextStore, EveryTextComesBackInTheRightForm) {
  const struct {
    std::u16string text;
    bool wide;
  } cases[] = {
      {u"", false},
      {u"a", false},
      {u"\u00ff", false},  // the last unit that fits in a byte
      {u"\u0100", true},
      {u"x\u00ffy\u0100", true},
      {u"😀", true},
      {std::u16string(1, u'\0'), false},
      {std::u16string(TextStore::kMaxLength, u'x'), false},
      {std::u16string(TextStore::kMaxLength, u'长'), true},
  };
  TextStore store;
  std::vector<std::uint32_t> ids;
  for (const auto& c : cases) ids.push_back(*store.Add(c.text));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const StoredText t = store.at(ids[i]);
    EXPECT_EQ(t.wide(), cases[i].wide);
    EXPECT_EQ(t.size(), cases[i].text.size());
    EXPECT_TRUE(t == cases[i].text);
    EXPECT_EQ(t.ToU16(), cases[i].text);
  }
  EXPECT_FALSE(store.Add(std::u16string(TextStore::kMaxLength + 1, u'x')));
  EXPECT_EQ(store.size(), std::size(cases));
}

// Narrow texts of odd lengths between wide ones move the end of the arena to odd offsets
// and across many blocks; every text must stay where it was put, aligned and whole.
TEST(TextStore, TextsStayWholeAcrossBlocksAndAlignment) {
  TextStore store;
  std::vector<std::u16string> texts;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 20000; ++i) {
    std::u16string t = i % 3 == 2 ? std::u16string(i % 41 + 1, u'中')
                                  : std::u16string(i % 23 * (i % 7 == 0 ? 300 : 1) + 1, u'a');
    t += lanzhou::DecimalText(i);
    texts.push_back(t);
    ids.push_back(*store.Add(t));
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const StoredText t = store.at(ids[i]);
    ASSERT_EQ(t.ToU16(), texts[i]) << i;
    if (t.wide()) {
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(t.data()) % alignof(char16_t), 0u) << i;
    }
  }
}

TEST(TextStore, EqualTextsCompareAndHashAlikeAndOthersApart) {
  TextStore store;
  const std::u16string texts[] = {
      u"", u"a", u"ab", u"\u00ff", u"\u0100", std::u16string(1, 0), std::u16string(2, 0)};
  for (const auto& a : texts) {
    for (const auto& b : texts) {
      const StoredText x = store.at(*store.Add(a));
      const StoredText y = store.at(*store.Add(b));
      EXPECT_EQ(x == y, a == b);
      if (a == b) {
        EXPECT_EQ(SharedStringTable::Hash(x), SharedStringTable::Hash(y));
      }
    }
  }
}

}  // namespace
}  // namespace lanzhou::xl
