/*
 * Tests for the scanner at four levels: DecodeAttribute against fixed pairs, MayNeedDecoding
 * against every placement of a special sequence in generated values, the tag stream of ReadRootTag
 * and Next turned into a line by Tokens, and SkipElement's stop point. Each table case runs under
 * SCOPED_TRACE, so a failure names the input that caused it.
 */
#include "platform/ado/xml_scanner.h"

#include <gtest/gtest.h>

#include <string>

namespace lanzhou::ado {
namespace {

TEST(XmlScanner, DecodesAttributeValuesAsAnXmlReaderGivesThem) {
  // Unknown names, empty or unterminated references, bad hex and code points past the Unicode
  // range are all expected back exactly as written, as is a lone or unterminated '&'.
  const struct {
    std::string_view raw, text;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a&amp;b", "a&b"},
      {"&lt;&gt;&apos;&quot;", "<>'\""},
      {"&#65;&#x42;&#x4e2d;&#x1F600;", "AB\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"&#xD;&#xA;&#x9;", "\r\n\t"},  // references keep line ends and tabs
      {"a\r\nb", "a b"},              // written as they are, each is one space
      {"a\rb\nc\td", "a b c d"},
      {"\r\n\r\n", "  "},
      {"&unknown; &#; &#x; &#12 &#xZZ; &#x110000;", "&unknown; &#; &#x; &#12 &#xZZ; &#x110000;"},
      {"end&", "end&"},
      {"&amp", "&amp"},
      {"中文&amp;中文", "中文&中文"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.raw));
    // The output starts non-empty, so the check also proves that DecodeAttribute appends to `out`
    // rather than replacing it.
    std::string out = "kept:";
    XmlScanner::DecodeAttribute(c.raw, &out);
    EXPECT_EQ(out, "kept:" + std::string(c.text));
  }
}

// A value is read where it lies only when MayNeedDecoding says it is its own text: a
// reference, tab or line end anywhere in it (in the eight-byte steps or the bytes after
// them, beside multi-byte characters) must be seen, or its text would come out raw.
TEST(XmlScanner, SeesEveryValueThatDecodingWouldChange) {
  // One sample of each thing decoding changes: an entity reference, a character reference and the
  // three white-space bytes that become spaces.
  const std::string_view specials[] = {"&amp;", "\t", "\r", "\n", "&#65;"};
  // Fills of one byte and of three bytes, including bytes at and above 0x7F, so the scan is
  // checked on bytes that are not plain ASCII letters.
  const std::string_view fills[] = {"x", "\xE4\xB8\xAD", "\x7F", "\xFF"};
  for (std::string_view fill : fills) {
    // Lengths up to 20 cover values shorter than an eight-byte step, whole steps and steps with a
    // tail. A three-byte fill overshoots the requested length: length 4 gives 6 bytes.
    for (std::size_t length = 0; length <= 20; ++length) {
      std::string plain;
      while (plain.size() < length) plain += fill;
      SCOPED_TRACE("fill " + std::string(fill) + ", " + std::to_string(plain.size()) + " bytes");
      // Each plain value must be reported as its own text and must decode to itself unchanged.
      EXPECT_FALSE(XmlScanner::MayNeedDecoding(plain));
      std::string decoded;
      XmlScanner::DecodeAttribute(plain, &decoded);
      EXPECT_EQ(decoded, plain);
      for (std::string_view special : specials) {
        // Positions run from before the first byte to after the last. With the three-byte fill,
        // some positions fall inside a character (at 1 the special splits its bytes), and the
        // special must still be found there.
        for (std::size_t at = 0; at <= plain.size(); ++at) {
          const std::string raw = plain.substr(0, at) + std::string(special) + plain.substr(at);
          EXPECT_TRUE(XmlScanner::MayNeedDecoding(raw)) << "special at " << at;
        }
      }
    }
  }
}

// Tokens of a document as a line: "<name a=raw>", "</name>", "<name/>"; "!" on an error.
std::string Tokens(std::string_view text) {
  XmlScanner scanner(text);
  XmlScanner::Tag tag;
  std::string out;
  // Without a root the line is only "!". Errors after the root append "!" to the tokens read so
  // far, which lets the table tell the two cases apart.
  if (!scanner.ReadRootTag(&tag)) return "!";
  out += "<" + std::string(tag.name) + ">";
  for (;;) {
    switch (scanner.Next(&tag)) {
      case XmlScanner::Token::kStartTag:
        out += "<" + std::string(tag.name);
        for (const auto& a : tag.attributes) {
          // Values are written raw. z='a>b<c' shows as z=a>b<c, which shows that quoted '<' and
          // '>' do not end the tag.
          out += " " + std::string(a.name) + "=" + std::string(a.raw);
        }
        out += tag.empty ? "/>" : ">";
        break;
      case XmlScanner::Token::kEndTag:
        out += "</" + std::string(tag.name) + ">";
        break;
      case XmlScanner::Token::kEnd:
        return out;
      case XmlScanner::Token::kError:
        // Stops at the first error. The scanner is not asked to go on after one.
        return out + "!";
    }
  }
}

TEST(XmlScanner, ReadsTagsAndSkipsWhatLiesBetweenThem) {
  const struct {
    const char* label;
    std::string_view text, tokens;
  } cases[] = {
      {"prolog", "\xEF\xBB\xBF<?xml version='1.0'?><!-- c --><!DOCTYPE x [<!ENTITY a 'b'>]> <r>",
       "<r>"},
      {"attributes", "<r><a x='1' y = \"2\" z='a>b<c'/></r>", "<r><a x=1 y=2 z=a>b<c/></r>"},
      {"chinese names", "<r><z:row 附加信息='m1'/></r>", "<r><z:row 附加信息=m1/></r>"},
      {"skipped", "<r>text<!-- <a/> --><![CDATA[<b/>]]><?pi <c/>?>&amp;</r>", "<r></r>"},
      {"no space between attributes", "<r><a x='1'y='2'/></r>", "<r>!"},
      {"no quotes", "<r><a x=1/></r>", "<r>!"},
      {"no equals", "<r><a x '1'/></r>", "<r>!"},
      {"unterminated value", "<r><a x='1/></r>", "<r>!"},
      {"unterminated comment", "<r><!-- </r>", "<r>!"},
      {"unterminated section", "<r><![CDATA[ </r>", "<r>!"},
      {"bad name", "<r><1a/></r>", "<r>!"},
      {"bad empty tag", "<r><a / ></r>", "<r>!"},
      {"bad end tag", "<r></r x>", "<r>!"},
      {"no root", "  text", "!"},
      {"text before the root", "text<r>", "<r>"},
      {"truncated start tag", "<r><a x='1'", "<r>!"},
  };
  // The label alone names the failing case, since several inputs differ by a single byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Tokens(c.text), c.tokens);
  }
}

TEST(XmlScanner, SkipsAnElementOnlyThroughItsMatchingEndTag) {
  const struct {
    std::string_view text;
    bool ok;
    std::string_view after;  // what follows the skipped element
  } cases[] = {
      {"<r/>tail", true, "tail"},           {"<r><a><b/></a><a/></r>tail", true, "tail"},
      {"<r><a></b></r>", false, ""},        {"<r><a>", false, ""},
      {"<r><r></r></r>tail", true, "tail"}, {"<r><!-- </r> --></r>tail", true, "tail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    XmlScanner scanner(c.text);
    XmlScanner::Tag root;
    ASSERT_TRUE(scanner.ReadRootTag(&root));
    EXPECT_EQ(scanner.SkipElement(root), c.ok);
    // Position is checked only on success; after a failure the test makes no claim about where the
    // scanner stopped.
    if (c.ok) {
      // On success the scanner stands just past the root's end tag, or past "<r/>" when the root
      // is empty.
      EXPECT_EQ(c.text.substr(scanner.position()), c.after);
    }
  }
}

}  // namespace
}  // namespace lanzhou::ado
