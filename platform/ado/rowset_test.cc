#include "platform/ado/rowset.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/automation/ole_date.h"

namespace lanzhou::ado {
namespace {

using automation::Failed;
using automation::ParseIsoDateTime;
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

// Booleans as words, so the tables read as the values were written.
std::u16string Text(const Variant& v) {
  Variant out;
  if (Failed(VariantChangeType(&out, v, VARIANT_ALPHABOOL, VT_BSTR))) return u"<no text>";
  return out.bstr().str();
}

// Every kind of cell round-trips through its compact form, next to NULLs and to cells of
// other rows, with texts placed anywhere in the arena's chunks.
TEST(Rowset, CellsGiveBackTheValuesOfTheirColumnType) {
  const std::string long_text(std::size_t{1} << 24, 'x');  // too long for a short cell
  const struct {
    const char* label;
    ColumnType type;
    std::function<void(Rowset&, std::size_t)> set;
    VARTYPE vt;
    std::u16string text;
  } cases[] = {
      {"null", ColumnType::kString, nullptr, VT_NULL, u"<no text>"},
      {"empty text is no NULL", ColumnType::kString,
       [](Rowset& r, std::size_t c) { r.SetText(c, ""); }, VT_BSTR, u""},
      {"ascii", ColumnType::kString, [](Rowset& r, std::size_t c) { r.SetText(c, "10.0.0.1"); },
       VT_BSTR, u"10.0.0.1"},
      {"utf-8", ColumnType::kString, [](Rowset& r, std::size_t c) { r.SetText(c, "附加码m1"); },
       VT_BSTR, u"附加码m1"},
      {"invalid utf-8", ColumnType::kString,
       [](Rowset& r, std::size_t c) { r.SetText(c, "a\xFF"); }, VT_BSTR, u"a\uFFFD"},
      {"int min", ColumnType::kInt, [](Rowset& r, std::size_t c) { r.SetInteger(c, INT32_MIN); },
       VT_I4, u"-2147483648"},
      {"i8 max", ColumnType::kI8, [](Rowset& r, std::size_t c) { r.SetInteger(c, INT64_MAX); },
       VT_I8, u"9223372036854775807"},
      {"float", ColumnType::kFloat, [](Rowset& r, std::size_t c) { r.SetReal(c, -2.5e-7); }, VT_R8,
       u"-2.5E-07"},
      {"date", ColumnType::kDateTime,
       [](Rowset& r, std::size_t c) { r.SetReal(c, *ParseIsoDateTime("2024-03-05T14:07:09")); },
       VT_DATE, u"2024/3/5 14:07:09"},
      {"false", ColumnType::kBoolean, [](Rowset& r, std::size_t c) { r.SetInteger(c, 0); }, VT_BOOL,
       u"False"},
      {"decimal", ColumnType::kNumber, [](Rowset& r, std::size_t c) { r.SetText(c, "-12.50"); },
       VT_DECIMAL, u"-12.5"},
      {"bytes", ColumnType::kBinHex,
       [](Rowset& r, std::size_t c) { r.SetBytes(c, std::string("\x00\xFF", 2)); },
       VT_ARRAY | VT_UI1, u"<no text>"},
      {"long text", ColumnType::kString, [&](Rowset& r, std::size_t c) { r.SetText(c, long_text); },
       VT_BSTR, std::u16string(long_text.begin(), long_text.end())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Rowset rs;
    rs.columns.resize(3);
    rs.columns[1].type = c.type;
    // Row 0 puts text before the case's value in the arena; row 2 puts some after it.
    rs.AddRow();
    rs.SetText(0, "before");
    rs.AddRow();
    if (c.set) c.set(rs, 1);
    rs.SetText(2, "beside");
    rs.AddRow();
    rs.SetText(0, "after");
    ASSERT_EQ(rs.row_count, 3u);
    ASSERT_EQ(rs.value_count(), 9u);
    const Variant v = rs.at(1, 1);
    EXPECT_EQ(v.vt(), c.vt);
    EXPECT_EQ(Text(v), c.text);
    EXPECT_EQ(Text(rs.at(0, 0)), u"before");
    EXPECT_EQ(Text(rs.at(1, 2)), u"beside");
    EXPECT_EQ(Text(rs.at(2, 0)), u"after");
    EXPECT_EQ(rs.at(0, 1).vt(), VT_NULL);
    EXPECT_EQ(rs.at(2, 2).vt(), VT_NULL);
  }
}

// Texts of every size around a chunk's end and size come back whole: none straddles two
// chunks, the one that fills a chunk exactly fits, the one of a chunk's size is kept apart.
TEST(Rowset, TextsOfAnySizeComeBackWhole) {
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  const std::size_t sizes[] = {1,     1000,       kChunk - 1001, 1,          2,
                               0,     kChunk - 1, kChunk,        kChunk + 1, 7,
                               65535, kChunk / 2, kChunk / 2,    kChunk / 2};
  Rowset rs;
  rs.columns.resize(1);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    texts.push_back(std::string(sizes[i], static_cast<char>('a' + i)));
    if (!texts.back().empty()) texts.back().back() = '#';  // the end is where it should be
    rs.AddRow();
    rs.SetText(0, texts.back());
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    const Variant v = rs.at(i, 0);
    ASSERT_EQ(v.vt(), VT_BSTR);
    EXPECT_EQ(v.bstr().view(), std::u16string(texts[i].begin(), texts[i].end()));
  }
}

TEST(Rowset, BytesAndNumbersReadAgainFromTheirCells) {
  Rowset rs;
  rs.columns.resize(2);
  rs.columns[0].type = ColumnType::kBinHex;
  rs.columns[1].type = ColumnType::kNumber;
  rs.AddRow();
  rs.SetBytes(0, std::string("\xDE\xAD\x00\xEF", 4));
  rs.SetText(1, "79228162514264337593543950335");
  const Variant bytes = rs.at(0, 0);
  ASSERT_EQ(bytes.vt(), VT_ARRAY | VT_UI1);
  EXPECT_EQ(bytes.array()->bytes(), (std::vector<std::uint8_t>{0xDE, 0xAD, 0x00, 0xEF}));
  // Each read is a value of its own.
  rs.at(0, 0).array()->data()[0] = 0;
  EXPECT_EQ(rs.at(0, 0).array()->data()[0], 0xDE);
  EXPECT_EQ(Text(rs.at(0, 1)), u"79228162514264337593543950335");
}

}  // namespace
}  // namespace lanzhou::ado
