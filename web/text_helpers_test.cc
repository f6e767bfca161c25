#include "web/text_helpers.h"

#include <gtest/gtest.h>

namespace {

using lanzhou::W;
using lanzhou::WideToUtf8;

TEST(TextBetweenMarkers, FollowsOccurrenceCaseAndEmptyMarkerRules) {
  const struct {
    const char* source;
    const char* start;
    const char* end;
    const char* expected;
  } cases[] = {
      // The server-discovery shape: surrounding text, both markers, more text.
      {"配置\r\n中间件服务器IP=10.1.2.3哈哈\r\n服务器端口号=7000嘿嘿", "中间件服务器IP=", "哈哈",
       "10.1.2.3"},
      {"配置\r\n中间件服务器IP=10.1.2.3哈哈\r\n服务器端口号=7000嘿嘿", "服务器端口号=", "嘿嘿",
       "7000"},
      // ASCII letters of the markers match in any case; Chinese must match exactly.
      {"中间件服务器ip=h1哈哈", "中间件服务器IP=", "哈哈", "h1"},
      {"<A>x</B>", "<a>", "</b>", "x"},
      // The first start marker counts; an end marker before it is ignored.
      {"哈哈 IP=a哈哈 IP=b哈哈", "IP=", "哈哈", "a"},
      // A missing or empty end marker gives nothing, not the rest of the source.
      {"IP=abc", "IP=", "哈哈", ""},
      {"IP=abc", "IP=", "", ""},
      // An empty start marker takes the text from the beginning to the first end marker.
      {"abc哈哈def哈哈", "", "哈哈", "abc"},
      // A missing start marker, and a start marker in an empty source.
      {"abc", "IP=", "c", ""},
      {"", "IP=", "c", ""},
      // Markers that meet: nothing between them.
      {"IP=哈哈", "IP=", "哈哈", ""},
  };
  const rg_WenBenChuLiLei_n text;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " | " + c.start + " | " + c.end);
    EXPECT_EQ(WideToUtf8(text.rg_QuZhongJianWenBen(W(c.source), W(c.start), W(c.end))), c.expected);
  }
}

TEST(FindText, ReturnsFirstPositionFromTheCorrectedStart) {
  const struct {
    const char* text;
    const char* sought;
    std::int64_t start;
    bool ignore_case;
    std::int32_t expected;
  } cases[] = {
      {"", "中间件", 0, false, -1},
      {"中间件服务器", "中间件", 0, false, 0},
      {"ab中间件", "中间件", 0, false, 2},
      {"ab中间件", "中间件", 3, false, -1},
      {"abcABC", "ABC", 0, false, 3},
      {"abcABC", "ABC", 0, true, 0},
      {"abc", "", 2, false, 2},    // empty sought: the start itself
      {"abc", "", 3, false, 3},    // the end is still a position
      {"abc", "a", 4, false, -1},  // beyond the end
      {"abc", "", 4, false, -1},
      {"abc", "a", -7, false, 0},   // negative start counts as 0
      {"ab", "abc", 0, false, -1},  // longer than the text
      {"xxÄ", "ä", 0, true, -1},    // only ASCII letters fold
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " | " + c.sought + " | " + std::to_string(c.start));
    EXPECT_EQ(rg_XunZhaoWenBen(W(c.text), W(c.sought), c.start, c.ignore_case), c.expected);
  }
}

TEST(ReplaceAll, OnePassWithoutOverlapOrRescan) {
  const struct {
    const char* text;
    const char* sought;
    const char* replacement;
    const char* expected;
  } cases[] = {
      {"<div>a</div><div>b</div>", "<div>", "", "a</div>b</div>"},
      {"aaaa", "aa", "a", "aa"},  // one pass: the result is not scanned again
      {"aaa", "aa", "b", "ba"},   // occurrences do not overlap
      {"ab", "a", "aa", "aab"},   // a replacement holding the sought text
      {"abc", "", "x", "abc"},    // empty sought text changes nothing
      {"", "a", "x", ""},
      {"ab", "abc", "x", "ab"},        // text shorter than the sought text
      {"A<p>B", "<P>", "x", "A<p>B"},  // case matters
      {"中间件中间件", "间", "", "中件中件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " | " + c.sought + " | " + c.replacement);
    CWString text = W(c.text);
    rg_ZiWenBenTiHuan(text, W(c.sought), W(c.replacement));
    EXPECT_EQ(WideToUtf8(text), c.expected);
  }
}

TEST(BytesToText, DecodesUtf8UpToTheFirstZeroByte) {
  const struct {
    std::string bytes;
    CWString expected;
  } cases[] = {
      {std::string("ab\0cd", 5), u"ab"},
      {std::string("\0ab", 3), u""},
      {"", u""},
      {"\xEF\xBB\xBF"
       "ok",
       u"\uFEFFok"},  // a byte-order mark stays
      {"中间件", u"中间件"},
      {"a\xFF"
       "b",
       u"a\uFFFDb"},  // invalid bytes are replaced, not rejected
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(rg_UTF8DaoWenBen(CByteBuffer(c.bytes.begin(), c.bytes.end())), c.expected);
  }
}

TEST(TextToBytes, GivesUtf8WithoutTerminator) {
  const std::string chinese = "附加码";
  EXPECT_EQ(rg_WenBenDaoUTF8(u"附加码"), CByteBuffer(chinese.begin(), chinese.end()));
  EXPECT_EQ(rg_WenBenDaoZiJieJi(u"附加码"), CByteBuffer(chinese.begin(), chinese.end()));
  EXPECT_TRUE(rg_WenBenDaoZiJieJi(u"").empty());
  EXPECT_EQ(rg_UTF8DaoWenBen(rg_WenBenDaoUTF8(u"往返 round trip")), u"往返 round trip");
}

}  // namespace
