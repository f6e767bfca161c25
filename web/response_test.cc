#include "web/response.h"

#include <gtest/gtest.h>

namespace {

using lanzhou::ParseHeaderFields;
using lanzhou::ReadContentLength;

TEST(HeaderFields, NamesMatchExactlyAndLaterLinesWin) {
  rg_WangYeFangWenXiangYingLei r;
  for (const char16_t* line :
       {u"HTTP/1.1 302 Found\r\n", u"Set-Cookie: a=1; Path=/\r\n", u"Location: /next\r\n",
        u"Content-Type: text/html\r\n", u"\r\n", u"HTTP/1.1 200 OK\r\n", u"Set-Cookie:b=2\r\n",
        u"content-type: text/plain\r\n", u"Content-MD5:  abc==  \r\n",
        u"Content-Encoding: gzip\r\n", u"Content-Length: 12\r\n", u"\tLocation\t: /final \r\n",
        u"X-No-Colon-Line\r\n", u"\r\n"}) {
    r.header_lines.Append(line);
  }
  ParseHeaderFields(r);
  EXPECT_EQ(r.cookies, (rg_WenBenShuZuLei{u"a=1; Path=/", u"b=2"}));
  EXPECT_EQ(r.location, u"/final");         // trimmed name and value, the last one wins
  EXPECT_EQ(r.content_type, u"text/html");  // the lower-case line names no field
  EXPECT_EQ(r.content_md5, u"abc==");
  EXPECT_EQ(r.content_encoding, u"gzip");
  EXPECT_EQ(r.content_length, 12);
}

TEST(HeaderFields, ContentLengthIsReadAsADecimalNumber) {
  const struct {
    const char16_t* value;
    std::int64_t expected;
  } cases[] = {
      {u"  42  ", 42},
      {u"\t42", 42},
      {u"abc", 0},
      {u"12abc", 12},
      {u"+7", 7},
      {u"-7", -7},
      {u"", 0},
      {u"9223372036854775807", 9223372036854775807},
      {u"99999999999999999999", 9223372036854775807},
      {u"-99999999999999999999", -9223372036854775807 - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(lanzhou::WideToUtf8(c.value));
    EXPECT_EQ(ReadContentLength(c.value), c.expected);
  }
}

}  // namespace
