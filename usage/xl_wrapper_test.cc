// The spreadsheet wrapper: shared holders, no-ops without handles, the address and row
// modes, column ranges and the save path rules. Written books are read back with xlrd.
#include <gtest/gtest.h>

#include <cerrno>

#include <fstream>

#include "platform/xl/testing/xls_reader.h"
#include "testing/temp_dir.h"
#include "usage/xl_save_path.h"
#include "usage/xl_workbook.h"

namespace {

namespace fs = std::filesystem;
using lanzhou::W;
using lanzhou::testing::TempDir;
using lanzhou::xl::testing::ReadWithXlrd;
using lanzhou::xl::testing::XlrdBook;

XlrdBook Read(const fs::path& file) {
  std::string error;
  auto book = ReadWithXlrd(file, &error);
  EXPECT_TRUE(book.has_value()) << error;
  return book ? *std::move(book) : XlrdBook{};
}

TEST(XlWrapper, WithoutABookEveryOperationIsANoOp) {
  TempDir dir;
  rg_XLGongZuoBuLei book;
  EXPECT_EQ(book.handle(), nullptr);
  const rg_XLGeShiLei format = book.rg_TianJiaGeShi(rg_XLGeShiLei());
  EXPECT_EQ(format.handle(), nullptr);
  EXPECT_EQ(format.book(), nullptr);
  rg_XLGongZuoBiaoLei sheet = book.rg_TianJiaGongZuoBiao(u"s", rg_XLGongZuoBiaoLei());
  EXPECT_EQ(sheet.handle(), nullptr);
  EXPECT_EQ(sheet.book(), nullptr);
  const CWString target = (dir.path() / "never").u16string();
  EXPECT_FALSE(book.rg_BaoCun(target));
  book.rg_ShiFang();

  EXPECT_FALSE(sheet.rg_XieWenBen(u'S', u"a1", 0, u"x", format));
  EXPECT_FALSE(sheet.rg_XieWenBen(u'n', u"1", 0, u"x", format));
  EXPECT_FALSE(sheet.rg_SheZhiLieKuan(u"a", 11, format));
  EXPECT_EQ(sheet.rg_QuLieFanWei(u"b:c"), std::make_pair(0, 0));
  rg_XLGeShiLei lone;
  lone.rg_SheZhiShuiPingDuiQi(2);
  lone.rg_SheZhiBianKuang(1);
  lone.rg_SheZhiTianChongTuAn(1);
  lone.rg_SheZhiTuAnQianJingSe(255, 255, 0);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(XlWrapper, CopiesShareOneHolder) {
  rg_XLGongZuoBuLei a;
  rg_XLGongZuoBuLei b = a;
  EXPECT_TRUE(a == b);
  b.rg_ChuangJian();  // creating through the copy creates for both
  ASSERT_NE(a.handle(), nullptr);
  EXPECT_EQ(a.handle(), b.handle());
  EXPECT_EQ(a.kind(), kXLBinaryBook);

  rg_XLGongZuoBuLei c;
  c = a;
  EXPECT_TRUE(c == a);
  c.Reset();  // a fresh holder: no longer shared, no book
  EXPECT_FALSE(c == a);
  EXPECT_EQ(c.handle(), nullptr);
  EXPECT_NE(a.handle(), nullptr);

  rg_XLGeShiLei f1 = a.rg_TianJiaGeShi(rg_XLGeShiLei());
  rg_XLGeShiLei f2 = a.rg_TianJiaGeShi(rg_XLGeShiLei());
  rg_XLGeShiLei f3 = f1;
  EXPECT_TRUE(f3 == f1);
  EXPECT_FALSE(f1 == f2);
  EXPECT_EQ(f1.book(), a.handle());

  // Creating again releases the old book first (a leak checker sees it otherwise).
  a.rg_ChuangJian();
  EXPECT_NE(b.handle(), nullptr);
  b.rg_ShiFang();
  EXPECT_EQ(a.handle(), nullptr);
  a.rg_ShiFang();  // twice is harmless
}

TEST(XlWrapper, ColumnRangesFoldFullwidthForms) {
  rg_XLGongZuoBuLei book;
  book.rg_ChuangJian();
  rg_XLGongZuoBiaoLei sheet = book.rg_TianJiaGongZuoBiao(u"s", rg_XLGongZuoBiaoLei());
  const struct {
    CWString range;
    std::pair<int, int> want;
  } cases[] = {
      {u"a", {0, 0}},         {u"A", {0, 0}},         {u"ａ", {0, 0}},    {u"b:c", {1, 2}},
      {u"b：c", {1, 2}},      {u"ｂ：ｃ", {1, 2}},    {u"d:e", {3, 4}},   {u"Ｄ:ｅ", {3, 4}},
      {u"aa", {26, 26}},      {u"iv", {255, 255}},    {u"a1:c5", {0, 2}}, {u"$b:$c", {1, 2}},
      {u"b:", {1, -1}},       {u":c", {-1, 2}},       {u"", {-1, -1}},    {u"b:c:d", {1, -1}},
      {u"\u3000a", {-1, -1}}, {u"a\u3002", {-1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(lanzhou::WideToUtf8(c.range));
    EXPECT_EQ(sheet.rg_QuLieFanWei(c.range), c.want);
  }
  EXPECT_TRUE(sheet.rg_SheZhiLieKuan(u"ｂ：ｃ", 36, rg_XLGeShiLei()));
  EXPECT_FALSE(sheet.rg_SheZhiLieKuan(u"b:", 36, rg_XLGeShiLei()));
  EXPECT_FALSE(sheet.rg_SheZhiLieKuan(u"c:b", 36, rg_XLGeShiLei()));
  book.rg_ShiFang();
}

TEST(XlWrapper, WritesInAddressAndRowModes) {
  TempDir dir;
  rg_XLGongZuoBuLei book;
  book.rg_ChuangJian();
  rg_XLGongZuoBiaoLei sheet = book.rg_TianJiaGongZuoBiao(u"modes", rg_XLGongZuoBiaoLei());
  const rg_XLGeShiLei none;
  const struct {
    char16_t mode;
    CWString position;
    int column;
    bool ok;
    int row, col;  // where the text lands
  } cases[] = {
      {u'n', u"12", 3, true, 12, 3},  // cell D13
      {u'S', u"b7", 99, true, 6, 1},  // the column argument is ignored
      {u'S', u"$C$2", 0, true, 1, 2},
      {u'n', u"  +5xyz", 0, true, 5, 0},  // white space, sign, digits up to a non-digit
      {u'n', u"abc", 4, true, 0, 4},      // no digits: row 0
      {u'n', u"65535", 255, true, 65535, 255},
      {u'n', u"65536", 0, false, 0, 0},
      {u'n', u"-1", 0, false, 0, 0},
      {u'n', u"3", 256, false, 0, 0},
      {u'S', u"a0", 0, false, 0, 0},
      {u'S', u"ａ1", 0, false, 0, 0},  // no fullwidth folding in address mode
      {u'x', u"a1", 0, false, 0, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(
        sheet.rg_XieWenBen(c.mode, c.position, c.column, u"t" + lanzhou::DecimalText(i), none),
        c.ok);
  }
  const fs::path file = dir.path() / "modes.xls";
  ASSERT_TRUE(book.rg_BaoCun(file.u16string()));
  book.rg_ShiFang();
  const XlrdBook read = Read(file);
  ASSERT_EQ(read.sheets.size(), 1u);
  std::size_t written = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].ok) continue;
    ++written;
    const auto* cell = read.sheets[0].Find(cases[i].row, cases[i].col);
    ASSERT_NE(cell, nullptr) << i;
    EXPECT_EQ(cell->text, "t" + std::to_string(i));
  }
  EXPECT_EQ(read.sheets[0].cells.size(), written);
}

TEST(XlWrapper, SavePathReplacesTheExtension) {
  const struct {
    CWString path, want;
  } cases[] = {
      {u"岚舟插件消费记录", u"岚舟插件消费记录.xls"},
      {u"report.xlsx", u"report.xls"},
      {u"report.xls", u"report.xls"},
      {u"a.b.c", u"a.b.xls"},
      {u"/a/b.txt", u"/a/b.xls"},
      {u"C:/a/b", u"C:/a/b.xls"},
      {u"dir.d/name", u"dir.d/name.xls"},  // a dot of the directory is no extension
      {u"/report", u"/report.xls"},
      {u".hidden", u".hidden.xls"},  // a leading dot starts no extension
      {u"dir/.hidden", u"dir/.hidden.xls"},
      {u"a\\b.txt", u"a\\b.xls"},  // a backslash is part of the name here
      {u"", u""},
      {u"dir/", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(lanzhou::WideToUtf8(c.path));
    EXPECT_EQ(XLBinarySavePath(c.path), c.want);
  }
}

TEST(XlWrapper, SaveAddsSheet1AndTheXlsExtension) {
  TempDir dir;
  rg_XLGongZuoBuLei book;
  book.rg_ChuangJian();
  ASSERT_TRUE(book.rg_BaoCun((dir.path() / "report.xlsx").u16string()));
  EXPECT_FALSE(fs::exists(dir.path() / "report.xlsx"));
  const XlrdBook read = Read(dir.path() / "report.xls");
  ASSERT_EQ(read.sheets.size(), 1u);
  EXPECT_EQ(read.sheets[0].name, "Sheet1");
  EXPECT_EQ(read.sheets[0].rows, 0);

  // A book that has a sheet gets no other.
  rg_XLGongZuoBuLei named;
  named.rg_ChuangJian();
  named.rg_TianJiaGongZuoBiao(u"InformationSheet", rg_XLGongZuoBiaoLei());
  ASSERT_TRUE(named.rg_BaoCun((dir.path() / "named").u16string()));
  const XlrdBook read_named = Read(dir.path() / "named.xls");
  ASSERT_EQ(read_named.sheets.size(), 1u);
  EXPECT_EQ(read_named.sheets[0].name, "InformationSheet");
  named.rg_ShiFang();
  book.rg_ShiFang();
}

// A name the file format does not allow gives a sheet object without a sheet: its writes
// fail, the book keeps only its valid sheets and still opens in a reader.
TEST(XlWrapper, ARefusedSheetNameGivesNoSheetAndLeavesTheBookAsItWas) {
  TempDir dir;
  rg_XLGongZuoBuLei book;
  book.rg_ChuangJian();
  book.rg_TianJiaGongZuoBiao(u"InformationSheet", rg_XLGongZuoBiaoLei());
  const rg_XLGeShiLei no_format;
  for (const CWString& name : {CWString(u"a/b"), CWString(u"tab\there"),
                               CWString{u'x', char16_t(0xDC00)}, CWString(u"informationsheet")}) {
    SCOPED_TRACE(lanzhou::WideToUtf8(name));
    rg_XLGongZuoBiaoLei sheet = book.rg_TianJiaGongZuoBiao(name, rg_XLGongZuoBiaoLei());
    EXPECT_EQ(sheet.handle(), nullptr);
    EXPECT_FALSE(sheet.rg_XieWenBen(u'S', u"a1", 0, u"x", no_format));
    EXPECT_EQ(xlBookSheetCountW(book.handle()), 1);
  }
  ASSERT_TRUE(book.rg_BaoCun((dir.path() / "names").u16string()));
  const XlrdBook read = Read(dir.path() / "names.xls");
  ASSERT_EQ(read.sheets.size(), 1u);
  EXPECT_EQ(read.sheets[0].name, "InformationSheet");
  book.rg_ShiFang();
}

// A failed save is false, and save_error() tells why as the system's error number; the
// next successful save clears it.
TEST(XlWrapper, SaveToAnUnwritableTargetIsFalseWithTheReason) {
  TempDir dir;
  fs::create_directory(dir.path() / "taken.xls");
  rg_XLGongZuoBuLei book;
  EXPECT_FALSE(book.rg_BaoCun((dir.path() / "no-book").u16string()));
  EXPECT_EQ(book.save_error(), EINVAL);
  book.rg_ChuangJian();
  const struct {
    fs::path target;
    int error;
  } cases[] = {
      {dir.path() / "missing" / "book", ENOENT},
      {dir.path() / "taken", EISDIR},
      {dir.path() / "sub" / "", EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    EXPECT_FALSE(book.rg_BaoCun(c.target.u16string()));
    EXPECT_EQ(book.save_error(), c.error);
    EXPECT_EQ(rg_XLGongZuoBuLei(book).save_error(), c.error) << "copies share it";
  }
  EXPECT_TRUE(fs::is_empty(dir.path() / "taken.xls"));
  EXPECT_TRUE(book.rg_BaoCun((dir.path() / "book").u16string()));
  EXPECT_EQ(book.save_error(), 0);
  book.rg_ShiFang();
}

}  // namespace
