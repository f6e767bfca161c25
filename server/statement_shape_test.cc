/*
 * Checks ParseShape, SameShape, Text, DecodeMysqlString (through parsed literals) and
 * PlaceholderText against MySQL-style statements, including non-ASCII names and the errors for
 * texts without a shape.
 */
#include "server/statement_shape.h"

#include <gtest/gtest.h>

namespace lanzhou::server {
namespace {

Shape ShapeOf(std::string_view text) {
  Shape s;
  // EXPECT_EQ does not stop the test, so on a parse failure ShapeOf still returns the partial
  // shape, and later checks report too.
  EXPECT_EQ(ParseShape(text, &s), ShapeError::kNone) << text;
  return s;
}

TEST(StatementShapeTest, CaseAndWhiteSpaceFoldIntoOneShape) {
  const Shape a = ShapeOf("select * from zuidaxiaofei where 附加信息 ='m1'");
  const Shape b = ShapeOf("  SELECT\t*\nFROM ZuiDaXiaoFei WHERE 附加信息= 'other'  ");
  EXPECT_TRUE(a.SameShape(b));
  EXPECT_EQ(a.Text(), "select * from zuidaxiaofei where 附加信息 = ?");
  // Tokens 0 to 3 are SELECT, *, FROM and the table name, so index 3 shows that `original` keeps
  // the case while folding ignores it.
  EXPECT_EQ(b.tokens[3].original, "ZuiDaXiaoFei");
}

TEST(StatementShapeTest, StringAndNumberLiteralsBecomePlaceholders) {
  const Shape s = ShapeOf("select a from t where b = 'x' and c = 42 and d = 1.5e3 and e = .5");
  EXPECT_EQ(s.Text(), "select a from t where b = ? and c = ? and d = ? and e = ?");
  ASSERT_EQ(s.values.size(), 4u);
  EXPECT_EQ(s.values[0].kind, BoundValue::Kind::kText);
  EXPECT_EQ(s.values[0].text, "x");
  EXPECT_EQ(s.values[1].kind, BoundValue::Kind::kInteger);
  EXPECT_EQ(s.values[1].integer, 42);
  EXPECT_EQ(s.values[2].kind, BoundValue::Kind::kReal);
  EXPECT_DOUBLE_EQ(s.values[2].real, 1500.0);
  // ".5" parses as a number because a '.' before a digit starts a number literal; it has no
  // integer digits, so from_chars fails and it becomes kReal.
  EXPECT_DOUBLE_EQ(s.values[3].real, 0.5);
}

TEST(StatementShapeTest, DigitsFollowedByLettersAreAnIdentifier) {
  const Shape s = ShapeOf("select 1abc from t");
  EXPECT_EQ(s.Text(), "select 1abc from t");
  // No BoundValue is made because "1abc" is one word token, not the number 1.
  EXPECT_TRUE(s.values.empty());
}

TEST(StatementShapeTest, MysqlEscapesDecodeToTheLiteralValue) {
  struct Case {
    const char* literal;
    std::string value;
  };
  const Case cases[] = {
      {R"('it''s')", "it's"},
      {R"('it\'s')", "it's"},
      {R"('a\\b')", "a\\b"},
      {R"('a\"b')", "a\"b"},
      {R"("say ""hi""")", "say \"hi\""},
      {R"("it's")", "it's"},
      {R"('\0\b\n\r\t\Z')", std::string("\0\b\n\r\t\x1A", 6)},
      {R"('100\%\_')", "100\\%\\_"},
      {R"('\q\m')", "qm"},
      {R"('岚舟''\\测试')", "岚舟'\\测试"},
      {R"('')", ""},
      {R"('\\''')", "\\'"},
  };
  // Each literal is placed in the same statement, so the shape text must stay identical while only
  // the decoded value differs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    const Shape s = ShapeOf(std::string("select x from t where y = ") + c.literal);
    ASSERT_EQ(s.values.size(), 1u);
    EXPECT_EQ(s.values[0].text, c.value);
    EXPECT_EQ(s.Text(), "select x from t where y = ?");
  }
}

TEST(StatementShapeTest, TextsWithoutAShapeSayWhy) {
  struct Case {
    std::string text;
    ShapeError error;
  };
  const Case cases[] = {
      {"", ShapeError::kEmpty},
      {" \t\r\n", ShapeError::kEmpty},
      {"select 1 -- comment", ShapeError::kComment},
      {"select 1 # comment", ShapeError::kComment},
      {"select /* c */ 1", ShapeError::kComment},
      {"select /*!50000 1 */", ShapeError::kComment},
      {"select 'open", ShapeError::kUnterminatedQuote},
      {"select 'a\\'", ShapeError::kUnterminatedQuote},
      {"select `open", ShapeError::kUnterminatedQuote},
      {std::string("select \x01 1"), ShapeError::kControlCharacter},
      {std::string("select 1\0", 9), ShapeError::kControlCharacter},
      {"select '\xff'", ShapeError::kInvalidUtf8},
      {"select '\xc0\xaf'", ShapeError::kInvalidUtf8},
      {"select '\xed\xa0\x80'", ShapeError::kInvalidUtf8},
      {"select '\xe5\xb2'", ShapeError::kInvalidUtf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Shape s;
    EXPECT_EQ(ParseShape(c.text, &s), c.error);
  }
}

TEST(StatementShapeTest, CommentMarkersInsideALiteralAreData) {
  // The quote loop consumes these bytes before TakeToken's comment check can see them.
  const Shape s = ShapeOf("select x from t where y = '-- /* # */'");
  ASSERT_EQ(s.values.size(), 1u);
  EXPECT_EQ(s.values[0].text, "-- /* # */");
}

TEST(StatementShapeTest, QuestionMarksAreCountedAndQuotedNamesFolded) {
  const Shape s = ShapeOf("select * from `InformationSheet` where `a``b` = ?");
  EXPECT_EQ(s.question_marks, 1);
  // Index 3 is the first back-quoted name and index 5 is `a``b`, whose folded form keeps one back
  // quote.
  EXPECT_EQ(s.tokens[3].kind, ShapeToken::Kind::kQuotedName);
  EXPECT_EQ(s.tokens[3].folded, "informationsheet");
  EXPECT_EQ(s.tokens[3].original, "`InformationSheet`");
  EXPECT_EQ(s.tokens[5].folded, "a`b");
  // A quoted name is not the same token as a bare word.
  EXPECT_FALSE(s.SameShape(ShapeOf("select * from InformationSheet where `a``b` = ?")));
}

// A listed statement went to the database rebuilt from its tokens, one space between each:
// "count ( * )", which MariaDB refuses.
TEST(StatementShapeTest, PlaceholderTextIsTheTextAsWrittenWithLiteralsAsPlaceholders) {
  struct Case {
    std::string text;
    std::string placeholders;
  };
  const Case cases[] = {
      {"select count(*) from t where a = 'x'", "select count(*) from t where a = ?"},
      {"  SELECT coalesce(x,0)\n  FROM `T`\twhere b=-1.5e3 and c = ?  ",
       "SELECT coalesce(x,?)\n  FROM `T`\twhere b=-? and c = ?"},
      {"select 'it''s'||\"q\\\"\" from t", "select ?||? from t"},
      {"select a\f\vfrom t", "select a  from t"},
      {"select 附加信息 from t where x='岚舟'", "select 附加信息 from t where x=?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // PlaceholderText copies the gaps between tokens from the original, so count(*) and
    // coalesce(x,0) keep their spacing.
    EXPECT_EQ(PlaceholderText(c.text, ShapeOf(c.text)), c.placeholders);
  }
}

TEST(StatementShapeTest, MultiCharacterOperatorsAreOneToken) {
  const Shape s = ShapeOf("select a<=>b, c<>d, e>=f from t");
  // Each operator is one kSymbol token, so Text puts spaces around it.
  EXPECT_EQ(s.Text(), "select a <=> b , c <> d , e >= f from t");
}

}  // namespace
}  // namespace lanzhou::server
