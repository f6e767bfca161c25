/*
 * Tests ParseRecordsetXml on fixture files and on generated usage documents. Each accepted
 * document is checked through its column metadata and through values read back as Variants with
 * Rowset::at. Each refused document must return false with a non-empty reason. Most refusal and
 * markup cases come from Variation, which changes one substring of UsageRecordsetXml(2), so each
 * case differs in one place from a document that parses. The last test feeds in proper prefixes of
 * a one-row document and checks that a truncated document is refused rather than read as a shorter
 * recordset.
 */
#include "platform/ado/recordset_xml.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/ado/testing/recordset_files.h"

namespace lanzhou::ado {
namespace {

using automation::Failed;
using automation::Variant;
using automation::VARIANT_ALPHABOOL;
using automation::VariantChangeType;
using automation::VARTYPE;
using automation::VT_ARRAY;
using automation::VT_BOOL;
using automation::VT_BSTR;
using automation::VT_DATE;
using automation::VT_DECIMAL;
using automation::VT_I4;
using automation::VT_I8;
using automation::VT_NULL;
using automation::VT_R8;
using automation::VT_UI1;
using testing::Bytes;
using testing::ReadTestFile;

// Booleans as words, so the tables read as the values were written.
std::u16string Text(const Variant& v) {
  Variant out;
  // VARIANT_ALPHABOOL turns a boolean into the words True or False instead of a number. A value
  // that cannot be converted gives a marker string, so the comparison fails visibly instead of
  // aborting the test.
  if (Failed(VariantChangeType(&out, v, VARIANT_ALPHABOOL, VT_BSTR))) return u"<no text>";
  return out.bstr().str();
}

TEST(RecordsetXml, ReadsEveryColumnType) {
  Rowset rs;
  std::string error;
  ASSERT_TRUE(ParseRecordsetXml(ReadTestFile("all_types.xml"), &rs, &error)) << error;
  ASSERT_EQ(rs.columns.size(), 8u);
  ASSERT_EQ(rs.row_count, 3u);
  EXPECT_EQ(rs.columns[0].name, u"附加信息");
  // A column whose name is no XML name carries it in rs:name.
  EXPECT_EQ(rs.columns[5].name, u"consumed on");
  EXPECT_EQ(rs.columns[5].xml_name, "c5");
  EXPECT_EQ(rs.columns[5].ado_type, adDBTimeStamp);

  // These are the Variant types expected for the eight columns, in schema order, for both filled
  // rows.
  const VARTYPE types[] = {VT_BSTR,    VT_I4,   VT_I8,   VT_R8,
                           VT_DECIMAL, VT_DATE, VT_BOOL, VT_ARRAY | VT_UI1};
  // The binary column has nullptr here because text is not a useful comparison for it. Its bytes
  // are checked after the loop instead.
  const char16_t* first[] = {
      u"m1", u"12", u"9007199254740993", u"0.1", u"12.5", u"2024/3/5 14:07:09", u"True", nullptr};
  // The expected text has the entity references decoded, and the CR, LF and tab survive. In this
  // fixture they must reach the value as those characters, not as spaces.
  const char16_t* second[] = {u"a & b <c> 'q' \"d\"\r\ntab\tend",
                              u"-7",
                              u"-1",
                              u"-2.5E-07",
                              u"-0.001",
                              u"2024/3/5",
                              u"False",
                              nullptr};
  for (std::size_t c = 0; c < 8; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(rs.at(0, c).vt(), types[c]);
    EXPECT_EQ(rs.at(1, c).vt(), types[c]);
    if (first[c]) {
      EXPECT_EQ(Text(rs.at(0, c)), first[c]);
    }
    if (second[c]) {
      EXPECT_EQ(Text(rs.at(1, c)), second[c]);
    }
    // An absent attribute is NULL.
    EXPECT_EQ(rs.at(2, c).vt(), VT_NULL);
  }
  // This row's hex value decodes to four bytes. The second row's empty value must still give an
  // array, of length zero, rather than NULL.
  ASSERT_EQ(rs.at(0, 7).array()->bytes(), (std::vector<std::uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(rs.at(1, 7).array()->size(), 0u);
}

TEST(RecordsetXml, FollowsDeclaredPrefixesAndColumnNumbers) {
  Rowset rs;
  std::string error;
  // The fixture declares its own prefixes and rs:number attributes. Column order and names must
  // therefore follow those declarations rather than fixed prefixes or document order.
  ASSERT_TRUE(ParseRecordsetXml(ReadTestFile("allowance_as_text.xml"), &rs, &error)) << error;
  ASSERT_EQ(rs.columns.size(), 2u);
  EXPECT_EQ(rs.columns[0].name, u"附加信息");
  EXPECT_EQ(rs.columns[1].name, u"最大消费");
  EXPECT_EQ(Text(rs.at(0, 1)), u"12");
}

TEST(RecordsetXml, AnEmptyResultHasColumnsAndNoRows) {
  Rowset rs;
  // A null error pointer is accepted, and the data element of this fixture holds no rows.
  ASSERT_TRUE(ParseRecordsetXml(ReadTestFile("empty_result.xml"), &rs, nullptr));
  EXPECT_EQ(rs.columns.size(), 2u);
  EXPECT_EQ(rs.row_count, 0u);
}

// The values of the second row of UsageRecordsetXml(2) after its first two.
const std::string kLastRow = "IP='10.0.0.1' 消费金额='0' 消费日期='2024-01-01T00:01:01'";

// A valid document with one piece replaced.
std::string Variation(const std::string& from, const std::string& to) {
  // Only the first occurrence of the piece is replaced.
  std::string xml = testing::UsageRecordsetXml(2);
  const std::size_t at = xml.find(from);
  // If the piece is missing, the test reports it and returns the document unchanged. A refusal
  // case built that way would then parse, so it fails a second time.
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? xml : xml.replace(at, from.size(), to);
}

// Each case breaks one thing the reader checks. Examples are the namespaces, the schema, the
// types, the values, the column names and the well-formedness of the markup around and inside the
// data. For instance, 2147483648 is one past the largest 32-bit int and must not fit an int
// column.
TEST(RecordsetXml, RefusesWhatIsNoRecordset) {
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"garbage", "\x01\x02\xFF garbage \x00 bytes"},
      {"other XML", "<html><body/></html>"},
      {"truncated", testing::UsageRecordsetXml(2).substr(0, 700)},
      {"no namespaces", Variation("xmlns:rs='urn:schemas-microsoft-com:rowset'", "")},
      {"no schema", Variation("<s:Schema id='RowsetSchema'>", "<s:Other>")},
      {"no data", Variation("<rs:data>", "<rs:other>")},
      {"unknown type", Variation("dt:type='int'", "dt:type='uuid'")},
      {"int that is no number", Variation("消费金额='0'", "消费金额='zero'")},
      {"int out of range", Variation("消费金额='0'", "消费金额='2147483648'")},
      {"impossible date", Variation("2024-01-01T00:01:01", "2024-02-30T00:01:01")},
      {"value of no column", Variation("IP='10.0.0.1'", "IP='10.0.0.1' extra='1'")},
      {"column twice", Variation("IP='10.0.0.1'", "IP='10.0.0.1' IP='1'")},
      {"not a row in the data", Variation("<z:row ", "<z:other ")},
      {"duplicate column", Variation("name='IP'", "name='机器码'")},
      // The rows are read by a scanner of their own: markup that is not well formed.
      {"row closed by another name", Variation(kLastRow + "/>", kLastRow + "></z:other>")},
      {"row content left open", Variation(kLastRow + "/>", kLastRow + "><c></z:row>")},
      {"unterminated comment", Variation("<rs:data>", "<rs:data><!-- ")},
      {"data closed by another name", Variation("</rs:data>", "</rs:datum>")},
      {"data never closed", Variation("</rs:data>", "")},
      {"value without quotes", Variation("IP='10.0.0.1'", "IP=10.0.0.1")},
      {"attributes run together", Variation("IP='10.0.0.1' ", "IP='10.0.0.1'")},
      {"broken markup after the data", Variation("</rs:data>", "</rs:data><a>")},
      {"broken markup before the data", Variation("<rs:data>", "<a><rs:data>")},
      {"end of the root inside the schema", Variation("</s:Schema>", "</s:Schema></xml>")},
  };
  // Every case must be refused and must also give a reason, not just return false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Rowset rs;
    std::string error;
    EXPECT_FALSE(ParseRecordsetXml(Bytes(c.bytes), &rs, &error));
    EXPECT_FALSE(error.empty());
  }
}

// The rows are read without a document tree: every form the markup of the data may take
// still gives the same records.
TEST(RecordsetXml, ReadsTheDataInAnyWellFormedMarkup) {
  // The schema block is moved to just before the closing root tag. This makes the reader fall back
  // to looking for the schema after the data.
  std::string schema_last = testing::UsageRecordsetXml(2);
  {
    const std::size_t from = schema_last.find("<s:Schema");
    const std::size_t to = schema_last.find("</s:Schema>") + std::string("</s:Schema>").size();
    const std::string schema = schema_last.substr(from, to - from);
    schema_last.erase(from, to - from);
    schema_last.insert(schema_last.find("</xml>"), schema);
  }
  // The empty-data document is assumed to contain the exact text of an opening data tag, a newline
  // and a closing data tag. The whole of it is replaced by a self-closing data element, which
  // ReadRows accepts without reading any rows.
  std::string empty_data = testing::UsageRecordsetXml(0);
  empty_data.replace(empty_data.find("<rs:data>"), std::string("<rs:data>\n</rs:data>").size(),
                     "<rs:data/>");
  // Each case records the expected row count, plus the IP text and amount of the last row. The
  // first row and the date column must read the same in every case.
  const struct {
    const char* label;
    std::string bytes;
    std::size_t rows;
    std::u16string ip;  // of the last row
    std::int32_t amount;
  } cases[] = {
      {"as written", testing::UsageRecordsetXml(2), 2, u"10.0.0.1", 0},
      {"markup between rows",
       Variation("<rs:data>\n",
                 "<rs:data>\n<!-- <z:row/> --><?pi <z:row/>?><![CDATA[<z:row/>]]>x\n"),
       2, u"10.0.0.1", 0},
      {"row with an end tag", Variation(kLastRow + "/>", kLastRow + "></z:row>"), 2, u"10.0.0.1",
       0},
      {"row with content", Variation(kLastRow + "/>", kLastRow + "><c a='1'><d/></c>t</z:row>"), 2,
       u"10.0.0.1", 0},
      {"double quotes", Variation("IP='10.0.0.1'", "IP=\"10.0.0.1\""), 2, u"10.0.0.1", 0},
      {"spaces around =", Variation("IP='10.0.0.1'", "IP = '10.0.0.1'"), 2, u"10.0.0.1", 0},
      {"references and white space",
       Variation("IP='10.0.0.1'", "IP='&lt;10&#x2E;0&gt;\t&amp;\r\n'"), 2, u"<10.0> & ", 0},
      {"a number written with a reference", Variation("消费金额='0'", "消费金额='&#45;3'"), 2,
       u"10.0.0.1", -3},
      {"quote characters inside values", Variation("IP='10.0.0.1'", "IP=\"a>b'c\""), 2, u"a>b'c",
       0},
      {"the schema after the data", schema_last, 2, u"10.0.0.1", 0},
      {"a second data element",
       Variation("</rs:data>", "</rs:data><rs:data><z:row IP='x'/></rs:data>"), 2, u"10.0.0.1", 0},
      {"an empty data element", empty_data, 0, u"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Rowset rs;
    std::string error;
    ASSERT_TRUE(ParseRecordsetXml(Bytes(c.bytes), &rs, &error)) << error;
    ASSERT_EQ(rs.columns.size(), 5u);
    ASSERT_EQ(rs.row_count, c.rows);
    // An empty result has no row to compare values against.
    if (c.rows == 0) continue;
    EXPECT_EQ(Text(rs.at(0, 0)), u"m100000");
    EXPECT_EQ(Text(rs.at(c.rows - 1, 2)), c.ip);
    EXPECT_EQ(rs.at(c.rows - 1, 3).i4(), c.amount);
    // The date is checked as text, as the Variant conversion formats it, with no T separator and
    // no leading zeros.
    EXPECT_EQ(Text(rs.at(c.rows - 1, 4)), u"2024/1/1 0:01:01");
  }
}

// Every prefix of a valid document is refused, and none of them trips the reader.
TEST(RecordsetXml, EveryTruncationIsRefused) {
  // Every prefix is tried, from empty up to two characters short of the whole document.
  const std::string xml = testing::UsageRecordsetXml(1);
  for (std::size_t n = 0; n + 1 < xml.size(); ++n) {
    Rowset rs;
    std::string text = xml.substr(0, n);
    // Cutting only the final newline, or right after the closing tag, is still whole.
    if (text.ends_with("</xml>")) continue;
    EXPECT_FALSE(ParseRecordsetXml(Bytes(text), &rs, nullptr)) << "length " << n;
  }
}

}  // namespace
}  // namespace lanzhou::ado
