/*
 * Checks RecordsetXml and RecordsetXmlWriter by parsing their output with pugixml and comparing
 * schema attributes, row attributes and exact wire bytes. Small hand-built result sets cover
 * column naming, datatypes, escaping and the replacement of characters XML cannot carry. Larger
 * ones check that piecewise Write joins into the same bytes as the whole document, and that a
 * refusing sink ends the writing. The last test reads a real SQLite file through
 * OpenSqliteDatabase, so each storage class is checked as it reaches the wire.
 */
#include "server/recordset_xml.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <pugixml.hpp>
#include <string>

#include "server/sqlite_database.h"
#include "testing/temp_dir.h"

namespace lanzhou::server {
namespace {

// Records a failure with the parser's message and the whole document when the XML does not parse,
// and still returns the document so that the test goes on.
pugi::xml_document Parse(const std::string& xml) {
  pugi::xml_document doc;
  const pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size());
  EXPECT_TRUE(r) << r.description() << "\n" << xml;
  return doc;
}

// Three CJK column names that are usable attribute names as they stand; the second row leaves both
// nullable columns null so that absent attributes can be checked.
ResultSet Sample() {
  ResultSet r;
  r.columns = {{"附加信息", ColumnType::kString, false, 64},
               {"最大消费", ColumnType::kInt, false, 0},
               {"消费日期", ColumnType::kDateTime, true, 0},
               {"IP", ColumnType::kString, true, 0}};
  r.rows.push_back({"m1", "100", "2024-03-05T14:07:09", "203.0.113.1"});
  r.rows.push_back({"m2", "5", std::nullopt, std::nullopt});
  return r;
}

TEST(RecordsetXmlTest, SchemaNamesEveryColumnWithOrdinalTypeAndNullability) {
  const pugi::xml_document doc = Parse(RecordsetXml(Sample()));
  const pugi::xml_node root = doc.child("xml");
  EXPECT_STREQ(root.attribute("xmlns:s").value(), "uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882");
  EXPECT_STREQ(root.attribute("xmlns:dt").value(), "uuid:C2F41010-65B3-11d1-A29F-00AA00C14882");
  EXPECT_STREQ(root.attribute("xmlns:rs").value(), "urn:schemas-microsoft-com:rowset");
  EXPECT_STREQ(root.attribute("xmlns:z").value(), "#RowsetSchema");
  const pugi::xml_node type = root.child("s:Schema").child("s:ElementType");
  EXPECT_STREQ(type.attribute("name").value(), "row");
  struct Want {
    const char* name;
    const char* number;
    const char* nullable;
    const char* dt;
  };
  const Want want[] = {{"附加信息", "1", "false", "string"},
                       {"最大消费", "2", "false", "int"},
                       {"消费日期", "3", "true", "dateTime"},
                       {"IP", "4", "true", "string"}};
  int i = 0;
  for (pugi::xml_node a : type.children("s:AttributeType")) {
    // Stops before want[] is read past its end if more attribute types appear than there are
    // columns.
    ASSERT_LT(i, 4);
    SCOPED_TRACE(want[i].name);
    EXPECT_STREQ(a.attribute("name").value(), want[i].name);
    EXPECT_STREQ(a.attribute("rs:number").value(), want[i].number);
    EXPECT_STREQ(a.attribute("rs:nullable").value(), want[i].nullable);
    EXPECT_STREQ(a.child("s:datatype").attribute("dt:type").value(), want[i].dt);
    ++i;
  }
  EXPECT_EQ(i, 4);
  // Only the first column sets max_length, so only its maxLength is that number; a string column
  // with 0 is written as 2147483647 with rs:long.
  EXPECT_STREQ(type.child("s:AttributeType").child("s:datatype").attribute("dt:maxLength").value(),
               "64");
  EXPECT_TRUE(type.child("s:extends"));
}

TEST(RecordsetXmlTest, RowsKeepOrderAndNullIsAnAbsentAttribute) {
  const pugi::xml_document doc = Parse(RecordsetXml(Sample()));
  const pugi::xml_node data = doc.child("xml").child("rs:data");
  pugi::xml_node row = data.child("z:row");
  // Rows come out in insertion order, and their attributes use the column names because those
  // names are usable and unique.
  EXPECT_STREQ(row.attribute("附加信息").value(), "m1");
  EXPECT_STREQ(row.attribute("消费日期").value(), "2024-03-05T14:07:09");
  row = row.next_sibling("z:row");
  EXPECT_STREQ(row.attribute("附加信息").value(), "m2");
  // A null value writes no attribute at all, which keeps a null apart from an empty string.
  EXPECT_FALSE(row.attribute("消费日期"));
  EXPECT_FALSE(row.attribute("IP"));
  EXPECT_FALSE(row.next_sibling("z:row"));
}

TEST(RecordsetXmlTest, EveryAttributeValueSurvivesEscaping) {
  // Each value holds one of the five escaped characters, a tab, CR or LF, or text that is already
  // escaped. Tab, CR and LF must survive a parser's attribute normalisation instead of turning
  // into spaces, and "&amp;" must read back as five characters.
  const std::string values[] = {"a'b",
                                "a\"b",
                                "<&>",
                                "]]>",
                                "tab\there",
                                "cr\rlf\nend",
                                "m'岚舟\\测试&<>",
                                "  two  spaces  ",
                                "&amp;",
                                ""};
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    ResultSet r;
    r.columns = {{"v", ColumnType::kString, true, 0}};
    r.rows.push_back({v});
    const pugi::xml_document doc = Parse(RecordsetXml(r));
    const pugi::xml_attribute a = doc.child("xml").child("rs:data").child("z:row").attribute("v");
    ASSERT_TRUE(a);
    EXPECT_EQ(std::string(a.value()), v);
  }
}

TEST(RecordsetXmlTest, CharactersXmlCannotCarryBecomeReplacementCharacters) {
  // The literals are split after each hex escape so the next letter is not read as another hex
  // digit, and the std::string length keeps the NUL. 0xFF and 0xFE are not lead bytes, so each is
  // replaced. A three-byte lead followed by only one continuation byte is cut short, so both bytes
  // are replaced. U+FFFE is well-formed but not an XML character, so it becomes one U+FFFD.
  const struct {
    std::string value;
    std::string read_back;
  } cases[] = {
      {"a\x01"
       "b\x1a",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {std::string("x\0y", 3), "x\xEF\xBF\xBDy"},
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xe5\xb2", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xef\xbf\xbe", "\xEF\xBF\xBD"},
      {"😀 岚舟", "😀 岚舟"},
  };
  for (const auto& c : cases) {
    ResultSet r;
    r.columns = {{"v", ColumnType::kString, true, 0}};
    r.rows.push_back({c.value});
    const pugi::xml_document doc = Parse(RecordsetXml(r));
    EXPECT_EQ(std::string(doc.child("xml").child("rs:data").child("z:row").attribute("v").value()),
              c.read_back);
  }
}

// A name gets c<index> when it holds a space, starts with a digit, holds a colon or an apostrophe,
// repeats an earlier name, is c followed by digits, or starts with xml. The first "dup" keeps its
// name, so its rs:name reads as empty.
TEST(RecordsetXmlTest, UnusableColumnNamesGetOrdinalNamesAndRsName) {
  ResultSet r;
  r.columns = {
      {"consumed on", ColumnType::kString, true, 0}, {"1st", ColumnType::kString, true, 0},
      {"a:b", ColumnType::kString, true, 0},         {"dup", ColumnType::kString, true, 0},
      {"dup", ColumnType::kString, true, 0},         {"c0", ColumnType::kString, true, 0},
      {"xmlns", ColumnType::kString, true, 0},       {"it's", ColumnType::kString, true, 0}};
  r.rows.push_back({"a", "b", "c", "d", "e", "f", "g", "h"});
  const pugi::xml_document doc = Parse(RecordsetXml(r));
  const char* const names[] = {"c0", "c1", "c2", "dup", "c4", "c5", "c6", "c7"};
  const char* const real[] = {"consumed on", "1st", "a:b", "", "dup", "c0", "xmlns", "it's"};
  const char* const values[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  int i = 0;
  const pugi::xml_node row = doc.child("xml").child("rs:data").child("z:row");
  for (pugi::xml_node a :
       doc.child("xml").child("s:Schema").child("s:ElementType").children("s:AttributeType")) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(a.attribute("name").value(), names[i]);
    EXPECT_STREQ(a.attribute("rs:name").value(), real[i]);
    // Values are looked up under the generated names, so the row attributes follow the schema's
    // names.
    EXPECT_STREQ(row.attribute(names[i]).value(), values[i]);
    ++i;
  }
  EXPECT_EQ(i, 8);
}

TEST(RecordsetXmlTest, EmptyResultHasTheSchemaAndNoRows) {
  // Keeps Sample's columns but drops its rows: the schema is still written whole, and rs:data is
  // present but empty.
  ResultSet r = Sample();
  r.rows.clear();
  const pugi::xml_document doc = Parse(RecordsetXml(r));
  EXPECT_TRUE(doc.child("xml").child("s:Schema").child("s:ElementType").child("s:AttributeType"));
  EXPECT_TRUE(doc.child("xml").child("rs:data"));
  EXPECT_FALSE(doc.child("xml").child("rs:data").child("z:row"));
}

TEST(RecordsetXmlTest, EachTypeHasItsDatatype) {
  // One column per ColumnType and no rows; each type must map to its dt:type in declaration order.
  ResultSet r;
  r.columns = {{"s", ColumnType::kString, true, 0},  {"i", ColumnType::kInt, true, 0},
               {"l", ColumnType::kInt64, true, 0},   {"f", ColumnType::kFloat, true, 0},
               {"n", ColumnType::kDecimal, true, 0}, {"d", ColumnType::kDateTime, true, 0},
               {"b", ColumnType::kBoolean, true, 0}, {"x", ColumnType::kBinary, true, 0}};
  const pugi::xml_document doc = Parse(RecordsetXml(r));
  const char* const types[] = {"string", "int",      "i8",      "float",
                               "number", "dateTime", "boolean", "bin.hex"};
  int i = 0;
  for (pugi::xml_node a :
       doc.child("xml").child("s:Schema").child("s:ElementType").children("s:AttributeType")) {
    EXPECT_STREQ(a.child("s:datatype").attribute("dt:type").value(), types[i]);
    ++i;
  }
  EXPECT_EQ(i, 8);
}

// Exact bytes of one value on the wire, on both sides of the boundary between values copied
// as they are and values that go through escaping.
TEST(RecordsetXmlTest, ValuesAreWrittenExactlyOnEitherSideOfThePlainBytes) {
  // Cases sit on both sides of the printable-ASCII range that is copied as it is. Space and tilde
  // are plain, 0x1F and DEL become U+FFFD, each of the five special characters gets its entity,
  // UTF-8 passes unchanged, and an empty value still writes v=''.
  const struct {
    std::string value;
    std::string wire;
  } cases[] = {
      {"m65535", "m65535"}, {" ~", " ~"},      {"\x1f", "\xEF\xBF\xBD"}, {"\x7f", "\xEF\xBF\xBD"},
      {"a&b", "a&amp;b"},   {"'x", "&apos;x"}, {"x\"", "x&quot;"},       {"<>", "&lt;&gt;"},
      {"岚舟", "岚舟"},     {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    ResultSet r;
    r.columns = {{"v", ColumnType::kString, true, 0}};
    r.rows.push_back({c.value});
    const std::string xml = RecordsetXml(r);
    // The search ties the value to the single row between <rs:data> and the end, so the bytes
    // around the value are checked too.
    EXPECT_NE(xml.find("<rs:data>\n\t<z:row v='" + c.wire + "'/>\n</rs:data>\n</xml>\n"),
              std::string::npos)
        << xml;
  }
}

// A result whose escaped values are many times longer than the values themselves outgrows
// the buffer sized for unescaped values; every row must still be written whole.
TEST(RecordsetXmlTest, ResultsThatGrowByEscapingAreWrittenWhole) {
  // Each row's first value grows from 6 bytes to 32 when escaped, so the buffer sized from
  // unescaped lengths must grow in the middle of rows.
  for (const int rows : {1, 100, 5000}) {
    SCOPED_TRACE(rows);
    ResultSet r;
    r.columns = {{"a", ColumnType::kString, true, 0}, {"b", ColumnType::kString, true, 0}};
    std::string want = "<rs:data>\n";
    for (int i = 0; i < rows; ++i) {
      const std::string plain = std::to_string(i);
      r.rows.push_back({"\"&\"&'<", plain});
      want += "\t<z:row a='&quot;&amp;&quot;&amp;&apos;&lt;' b='" + plain + "'/>\n";
    }
    want += "</rs:data>\n</xml>\n";
    const std::string xml = RecordsetXml(r);
    ASSERT_GE(xml.size(), want.size());
    // Only the tail is compared; the schema in front of it is covered by the tests above.
    EXPECT_EQ(xml.substr(xml.size() - want.size()), want);
  }
}

// Written in pieces, the recordset is the same bytes as written whole, whatever the piece
// size (smaller than a row, about a row, larger than everything), with escaping or without;
// every piece but the last holds at least the piece size, and the size announced up front
// is exact without escaping and a lower bound with it.
TEST(RecordsetXmlTest, PiecesJoinToTheWholeRecordset) {
  for (const bool escaped : {false, true}) {
    ResultSet r;
    r.columns = {{"a", ColumnType::kString, true, 0}, {"b", ColumnType::kInt, true, 0}};
    // Every seventh b is null, so rows differ in length and the size estimate must count only the
    // values that are present.
    for (int i = 0; i < 3000; ++i) {
      const std::string n = std::to_string(i);
      r.rows.push_back({escaped ? "<&'" + n : "v" + n,
                        i % 7 == 0 ? std::nullopt : std::optional<std::string_view>(n)});
    }
    const std::string whole = RecordsetXml(r);
    const RecordsetXmlWriter writer(r);
    if (escaped) {
      EXPECT_LT(writer.expected_size(), whole.size());
    } else {
      EXPECT_EQ(writer.expected_size(), whole.size());
    }
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{40}, std::size_t{4096}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(piece) + (escaped ? " escaped" : ""));
      std::string joined;
      std::vector<std::size_t> sizes;
      ASSERT_TRUE(writer.Write(piece, [&](std::string_view bytes) {
        joined.append(bytes);
        sizes.push_back(bytes.size());
        return true;
      }));
      EXPECT_EQ(joined, whole);
      for (std::size_t i = 0; i + 1 < sizes.size(); ++i) ASSERT_GE(sizes[i], piece);
    }
  }
}

// A sink that refuses a piece stops the writing: nothing more is written.
TEST(RecordsetXmlTest, ARefusedPieceStopsTheWriting) {
  ResultSet r;
  r.columns = {{"a", ColumnType::kString, true, 0}};
  for (int i = 0; i < 1000; ++i) r.rows.push_back({"value"});
  int calls = 0;
  // Rows are 20 bytes and pieces 100, so the sink takes two pieces and refuses the third; Write
  // then returns false and never calls the sink again.
  EXPECT_FALSE(RecordsetXmlWriter(r).Write(100, [&](std::string_view) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3);
}

// From a real SQLite file through the backend's row loop to the XML: every storage class
// reaches its wire text, NULL stays absent, an empty text stays present, and a text longer
// than the result's arena blocks comes through whole.
TEST(RecordsetXmlTest, EveryStorageClassOfARealSqliteFileReachesTheWire) {
  const lanzhou::testing::TempDir dir("lz-rsxml");
  const std::string path = dir.File("t.sqlite");
  const std::string long_text(300 * 1024, 'L');
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  // Values sit at the edges of each storage class: the smallest 64-bit integer, a REAL printed as
  // 1e+20, a blob holding NUL and 0xFF, an empty blob, empty text, text with a quote and an
  // ampersand, a date with and without a time, and 300 KiB of text.
  const std::string setup =
      "create table t (i INTEGER, r REAL, b BLOB, s TEXT, d DATETIME, n);"
      "insert into t values (-9223372036854775808, 1.5, x'00ff1a', '', '2024-03-05', 7);"
      "insert into t values (2147483647, 1e20, x'', 'a''b&c', '2024-03-05 14:07:09.5', NULL);"
      "insert into t values (NULL, 0.1, NULL, '" +
      long_text + "', NULL, -1);";
  ASSERT_EQ(sqlite3_exec(raw, setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);

  std::string error;
  const std::unique_ptr<Database> db = OpenSqliteDatabase(path, 1, &error);
  ASSERT_NE(db, nullptr) << error;
  ResultSet result;
  // An empty parameter list and a default QueryControl keep every row, and ordering by rowid keeps
  // the insertion order.
  ASSERT_TRUE(db->Query("select * from t order by rowid", {}, QueryControl(), &result).ok());
  const pugi::xml_document doc = Parse(RecordsetXml(result));

  const char* const names[] = {"i", "r", "b", "s", "d", "n"};
  // Blobs come out as lowercase hex, an empty blob and an empty text stay present but empty, dates
  // take the T form without fractional seconds, and NULL has no attribute.
  const std::optional<std::string> want[3][6] = {
      {"-9223372036854775808", "1.5", "00ff1a", "", "2024-03-05T00:00:00", "7"},
      {"2147483647", "1e+20", "", "a'b&c", "2024-03-05T14:07:09", std::nullopt},
      {std::nullopt, "0.1", std::nullopt, long_text, std::nullopt, "-1"},
  };
  pugi::xml_node row = doc.child("xml").child("rs:data").child("z:row");
  for (int r = 0; r < 3; ++r, row = row.next_sibling("z:row")) {
    ASSERT_TRUE(row);
    for (int c = 0; c < 6; ++c) {
      SCOPED_TRACE(::testing::Message() << "row " << r << " column " << names[c]);
      const pugi::xml_attribute a = row.attribute(names[c]);
      // Presence is compared first, so a missing attribute fails here instead of being compared
      // against an empty value.
      ASSERT_EQ(static_cast<bool>(a), want[r][c].has_value());
      if (a) {
        EXPECT_EQ(std::string(a.value()), *want[r][c]);
      }
    }
  }
  // After the third row the loop moved row to the next sibling, which must not exist, so the
  // result has exactly three rows.
  EXPECT_FALSE(row);
}

}  // namespace
}  // namespace lanzhou::server
