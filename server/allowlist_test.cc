/*
 * Tests the allowlist against a fixed demo list. Codes quoted the way the program quotes a typed
 * code must match a listed query and come back as one bound text value, while raw variants, other
 * tables, other statements and texts with "?" are refused. Further tests check the mode and
 * database rules, the audit text of matched and refused statements, what Add refuses, and how the
 * stored SQL, the one-line name and the metrics label are derived.
 */
#include "server/allowlist.h"

#include <gtest/gtest.h>

#include <vector>

namespace lanzhou::server {
namespace {

constexpr char kAllowance[] = "select * from zuidaxiaofei where 附加信息 = ?";
constexpr char kUsage[] = "select * from InformationSheet where 附加信息 = ?";

// Two queries for database "qvxf", the first marked as a lookup, and one setting with an empty
// database, which Find accepts for any database.
Allowlist Demo() {
  Allowlist a;
  std::string error;
  EXPECT_TRUE(a.Add("qvxf", StatementMode::kQuery, kAllowance, true, &error)) << error;
  EXPECT_TRUE(a.Add("qvxf", StatementMode::kQuery, kUsage, false, &error)) << error;
  EXPECT_TRUE(a.Add("", StatementMode::kSetting, "set names gbk", false, &error)) << error;
  return a;
}

// What the program does with a typed code: doubles quotes and backslashes, then quotes it.
std::string Quoted(std::string_view code) {
  // Doubles each quote and backslash, then wraps the result in quotes: a'b becomes 'a''b', and a
  // single backslash becomes two.
  std::string out = "'";
  for (char c : code) {
    if (c == '\'' || c == '\\') out.push_back(c);
    out.push_back(c);
  }
  return out + "'";
}

// Each entry goes through Quoted before use, so each must parse as one text literal. The entry
// built with std::string and a length of 3 keeps its embedded NUL byte, which a plain literal
// would cut off.
const std::vector<std::string> kHostileCodes = {
    "m1",
    "",
    "'",
    "''",
    "\\",
    "\\'",
    "'\\",
    "m1' or '1'='1",
    "' or '1'='1",
    "' or 1=1 -- ",
    "m1'; drop table zuidaxiaofei; --",
    "'; drop table InformationSheet; #",
    "m1' union select * from zuidaxiaofei where '1'='1",
    "/* comment */",
    "*/ or 1=1 /*",
    "-- ",
    "#",
    "\"",
    "\" or \"\"=\"",
    "`",
    "?",
    "%",
    "_",
    "\\%\\_",
    "\\0",
    "m1\\",
    "m1\\\\'",
    "岚舟插件",
    "m'岚舟\\测试&<>",
    "＇ or ＇1＇=＇1",
    "\xe2\x80\x99 or 1=1",
    "m1\r\n\tselect 1",
    std::string("a\0b", 3),
    "😀 emoji 🀄",
    "select * from zuidaxiaofei",
    "0x41",
    "1e5",
};

TEST(AllowlistTest, HostileCodesNeverChangeTheStatement) {
  const Allowlist a = Demo();
  for (const std::string& code : kHostileCodes) {
    // The two prefixes reach the two listed queries; each ends at "=", so Quoted supplies the
    // whole literal.
    for (const std::string prefix : {"select * from zuidaxiaofei where 附加信息 =",
                                     "select * from InformationSheet where 附加信息 ="}) {
      SCOPED_TRACE(prefix + Quoted(code));
      AllowlistMatch m;
      std::string reason;
      ASSERT_TRUE(a.Find("qvxf", StatementMode::kQuery, prefix + Quoted(code), &m, &reason))
          << reason;
      // The statement to run is the configured text with "?", never the incoming text, whatever
      // the code holds.
      EXPECT_EQ(m.statement->sql,
                prefix.find("zuidaxiaofei") != std::string::npos ? kAllowance : kUsage);
      ASSERT_EQ(m.values.size(), 1u);
      EXPECT_EQ(m.values[0].kind, BoundValue::Kind::kText);
      // The bound value must equal the code before Quoted, so parsing the literal has to undo
      // exactly the doubling Quoted did.
      EXPECT_EQ(m.values[0].text, code);
    }
  }
}

TEST(AllowlistTest, StatementsOutsideTheListAreRefused) {
  const Allowlist a = Demo();
  const std::string q = "select * from zuidaxiaofei where 附加信息 =";
  // The first group pastes codes in without the program's quoting; each must then differ in shape
  // from every listed statement, fail to parse or carry a "?".
  const std::string cases[] = {
      // the codes above without the program's escaping
      q + "'m1' or '1'='1'",
      q + "'' or 1=1",
      q + "'m1'; drop table zuidaxiaofei",
      q + "'m1';",
      q + "'m1' -- ",
      q + "'m1' #",
      q + "'m1' /* */",
      q + "'m1' union select * from InformationSheet where 附加信息 ='m1'",
      q + "?",
      q + "'m1' and sleep(5)",
      q + "m1",
      q + "'m1\\'",
      // other tables, columns, statements
      "select * from users where 附加信息 ='m1'",
      "select 最大消费 from zuidaxiaofei where 附加信息 ='m1'",
      "select * from zuidaxiaofei",
      "select * from zuidaxiaofei where 附加信息 like 'm%'",
      "select * from zuidaxiaofei where 附加信息 ='m1' limit 1",
      "delete from zuidaxiaofei where 附加信息 ='m1'",
      "update zuidaxiaofei set 最大消费 = 999 where 附加信息 ='m1'",
      "insert into zuidaxiaofei values ('x', 1)",
      "drop table zuidaxiaofei",
      "set names utf8mb4",
      "set global general_log = 1",
      "select load_file('/etc/passwd')",
      "select * from zuidaxiaofei where 附加信息 =\"m1\" into outfile '/tmp/x'",
      "",
      "   ",
      "select * from `zuidaxiaofei` where 附加信息 ='m1'",
      "select\xe3\x80\x80* from zuidaxiaofei where 附加信息 ='m1'",
  };
  // A refusal must give a reason and leave no statement, since Find resets the match first.
  for (const std::string& s : cases) {
    SCOPED_TRACE(s);
    AllowlistMatch m;
    std::string reason;
    EXPECT_FALSE(a.Find("qvxf", StatementMode::kQuery, s, &m, &reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(m.statement, nullptr);
  }
}

TEST(AllowlistTest, SettingsRunOnlyAsSettingsAndQueriesOnlyAsQueries) {
  const Allowlist a = Demo();
  AllowlistMatch m;
  std::string reason;
  EXPECT_TRUE(a.Find("qvxf", StatementMode::kSetting, "set names gbk", &m, &reason));
  // Case and runs of spaces do not change the shape, so this matches the listed "set names gbk".
  EXPECT_TRUE(a.Find("qvxf", StatementMode::kSetting, "SET  NAMES  GBK", &m, &reason));
  EXPECT_FALSE(a.Find("qvxf", StatementMode::kQuery, "set names gbk", &m, &reason));
  // A quoted 'gbk' is a literal where the listed setting has a word, so the shapes differ.
  EXPECT_FALSE(a.Find("qvxf", StatementMode::kSetting, "set names 'gbk'", &m, &reason));
  // A listed query's text is refused under setting mode: entries match only their own mode.
  EXPECT_FALSE(a.Find("qvxf", StatementMode::kSetting, std::string(kAllowance), &m, &reason));
}

TEST(AllowlistTest, ListedStatementsBelongToTheirDatabase) {
  const Allowlist a = Demo();
  AllowlistMatch m;
  std::string reason;
  // The queries are listed for "qvxf" only, while the setting, listed with an empty database, also
  // serves "other".
  EXPECT_FALSE(a.Find("other", StatementMode::kQuery,
                      "select * from zuidaxiaofei where 附加信息 ='m1'", &m, &reason));
  EXPECT_TRUE(a.Find("other", StatementMode::kSetting, "set names gbk", &m, &reason));
}

TEST(AllowlistTest, AuditTextHidesLiteralsAndUnknownWords) {
  const Allowlist a = Demo();
  AllowlistMatch m;
  std::string reason;
  EXPECT_FALSE(a.Find("qvxf", StatementMode::kQuery,
                      "select * from zuidaxiaofei where 附加信息 = secretcode or 'x'='x'", &m,
                      &reason));
  // The unlisted word becomes <name>, the keyword "or" stays, and both literals become "?".
  EXPECT_EQ(m.shape_text, "select * from zuidaxiaofei where 附加信息 = <name> or ? = ?");
}

// A matched statement takes the listed statement's audit text instead of working out its
// own: the two must agree whatever the spelling and the literals.
TEST(AllowlistTest, AMatchedStatementsShapeTextIsItsOwnAuditText) {
  const Allowlist a = Demo();
  const struct {
    StatementMode mode;
    std::string text;
    bool listed;
  } kCases[] = {
      {StatementMode::kQuery, "select * from zuidaxiaofei where 附加信息 ='m100x60'", true},
      {StatementMode::kQuery, "SELECT  *\tFROM ZuiDaXiaoFei\nWHERE 附加信息='x'", true},
      {StatementMode::kQuery, "select * from zuidaxiaofei where 附加信息 = \"a\"\"b\"", true},
      {StatementMode::kQuery, "select * from InformationSheet where 附加信息 = 12.5e3", true},
      {StatementMode::kQuery, "select * from informationsheet where 附加信息 = " + Quoted("'; --"),
       true},
      {StatementMode::kSetting, "SET NAMES GBK", true},
      // Other shapes: refused, with their own audit text.
      {StatementMode::kQuery, "select * from `zuidaxiaofei` where 附加信息 = 'x'", false},
      {StatementMode::kQuery, "select * from zuidaxiaofei where 附加信息 = secret", false},
      {StatementMode::kSetting, "set names 'gbk'", false},
      {StatementMode::kQuery, "select * from zuidaxiaofei where 附加信息 = ?", false},
  };
  // Parses each text itself and checks that Find's shape_text equals AuditText of that parse, for
  // matches, which copy the listed entry's audit_text, and refusals alike. The listed cases vary
  // case, spacing, layout and literal kind yet must still match.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Shape own;
    ASSERT_EQ(ParseShape(c.text, &own), ShapeError::kNone);
    AllowlistMatch m;
    std::string reason;
    EXPECT_EQ(a.Find("qvxf", c.mode, c.text, &m, &reason), c.listed) << reason;
    EXPECT_EQ(m.shape_text, a.AuditText(own));
  }
}

TEST(AllowlistTest, OnlyReadingStatementsCanBeListed) {
  Allowlist a;
  std::string error;
  // Refused in turn: a delete as a query, two statements joined by ";", a select as a setting, and
  // a text with a trailing comment.
  EXPECT_FALSE(a.Add("", StatementMode::kQuery, "delete from t where a = ?", false, &error));
  EXPECT_FALSE(a.Add("", StatementMode::kQuery, "select 1; select 2", false, &error));
  EXPECT_FALSE(a.Add("", StatementMode::kSetting, "select 1", false, &error));
  EXPECT_FALSE(a.Add("", StatementMode::kQuery, "select 1 -- c", false, &error));
  EXPECT_TRUE(
      a.Add("", StatementMode::kQuery, "select * from t where a = 'example'", false, &error));
  // Same shape as the entry just added despite case and "?" for the literal, so Add refuses it as
  // a duplicate.
  EXPECT_FALSE(a.Add("", StatementMode::kQuery, "SELECT * FROM t WHERE a = ?", false, &error))
      << "the same shape twice";
  // Only the one accepted text was stored, and its literal 'example' appears as "?".
  EXPECT_EQ(a.statements()[0].sql, "select * from t where a = ?");
}

TEST(AllowlistTest, AListedStatementRunsAsWrittenAndIsNamedOnOneLine) {
  Allowlist a;
  std::string error;
  ASSERT_TRUE(
      a.Add("", StatementMode::kQuery, "select count(*)\n  from t where a = 'x'", false, &error))
      << error;
  // The stored SQL keeps the newline and indent of the configured text, with the literal as "?";
  // the name holds the same tokens on one line with single spaces.
  EXPECT_EQ(a.statements()[0].sql, "select count(*)\n  from t where a = ?");
  EXPECT_EQ(a.statements()[0].name, "select count ( * ) from t where a = ?");
}

// A statement's label in metrics is the name it is given, or else a short hash of its shape:
// the same whatever its layout, literals and keyword case, and different for another shape.
TEST(AllowlistTest, AStatementsLabelIsItsNameOrAShortHashOfItsShape) {
  EXPECT_EQ(ShapeLabel("abc"), "ba7816bf8f01");  // SHA-256 of "abc", its first 12 hex digits
  Allowlist a;
  Allowlist other_layout;
  std::string error;
  ASSERT_TRUE(
      a.Add("", StatementMode::kQuery, "select count(*)\n  from t where a = 'x'", false, &error));
  // A second shape that differs only in the column, so its label must differ.
  ASSERT_TRUE(
      a.Add("", StatementMode::kQuery, "select count(*) from t where b = ?", false, &error));
  ASSERT_TRUE(a.Add("db", StatementMode::kQuery, "select 1", false, &error, "one")) << error;
  // The same shape goes into a separate Allowlist, since adding it to a would be refused as a
  // duplicate of the same mode and database.
  ASSERT_TRUE(other_layout.Add("", StatementMode::kQuery, "SELECT count(*) FROM t WHERE a=?", false,
                               &error));
  const std::vector<AllowedStatement>& s = a.statements();
  EXPECT_EQ(s[0].label, ShapeLabel("select count ( * ) from t where a = ?"));
  EXPECT_EQ(other_layout.statements()[0].label, s[0].label)
      << "layout, case and literals do not count";
  EXPECT_NE(s[1].label, s[0].label);
  EXPECT_EQ(s[2].label, "one");
  // Labels follows the order of the Add calls, with the given label kept as is.
  EXPECT_EQ(a.Labels(), (std::vector<std::string>{s[0].label, s[1].label, "one"}));
}

}  // namespace
}  // namespace lanzhou::server
