// The usage workbook's layout written through the wrapper, checked with python3-xlrd and
// with LibreOffice: the sheet, the column widths, the header and data formats and text
// cells.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/xl/testing/flat_ods.h"
#include "platform/xl/testing/libreoffice.h"
#include "platform/xl/testing/xls_reader.h"
#include "testing/temp_dir.h"
#include "usage/xl_workbook.h"

namespace {

namespace fs = std::filesystem;
using lanzhou::W;
using lanzhou::WideToUtf8;
using lanzhou::testing::TempDir;
using lanzhou::xl::testing::XlrdBook;
using Record = std::array<CWString, 5>;

// The name has no extension because rg_BaoCun adds ".xls"; BookFile adds the same suffix to find
// the file.
const CWString kBookName = u"岚舟插件消费记录";
const Record kHeader = {u"附加码", u"机器码", u"IP", u"消费金额", u"消费日期"};

// Lays out the usage records as the export does: header format, sheet, column widths,
// header row in address mode, data format, one row per record in row mode, save, release.
void WriteUsageBook(const fs::path& dir, const std::vector<Record>& records) {
  rg_XLGongZuoBuLei book;
  book.rg_ChuangJian();
  rg_XLGeShiLei header = book.rg_TianJiaGeShi(rg_XLGeShiLei());
  header.rg_SheZhiShuiPingDuiQi(2);
  header.rg_SheZhiBianKuang(1);
  header.rg_SheZhiTianChongTuAn(1);
  header.rg_SheZhiTuAnQianJingSe(255, 255, 0);
  rg_XLGongZuoBiaoLei sheet =
      book.rg_TianJiaGongZuoBiao(u"InformationSheet", rg_XLGongZuoBiaoLei());
  sheet.rg_SheZhiLieKuan(u"a", 11, rg_XLGeShiLei());
  sheet.rg_SheZhiLieKuan(u"b:c", 36, rg_XLGeShiLei());
  sheet.rg_SheZhiLieKuan(u"d:e", 11, rg_XLGeShiLei());
  const CWString header_cells[] = {u"a1", u"b1", u"c1", u"d1", u"e1"};
  // Address mode reads the cell from "a1" and the like, so the column argument 0 is ignored.
  for (int c = 0; c < 5; ++c) sheet.rg_XieWenBen(u'S', header_cells[c], 0, kHeader[c], header);
  rg_XLGeShiLei data = book.rg_TianJiaGeShi(rg_XLGeShiLei());
  data.rg_SheZhiShuiPingDuiQi(2);
  data.rg_SheZhiBianKuang(1);
  // k starts at 1 because row 0 holds the header, so record k - 1 goes to zero-based row k.
  for (std::size_t k = 1; k <= records.size(); ++k) {
    for (int c = 0; c < 5; ++c) {
      sheet.rg_XieWenBen(u'n', lanzhou::DecimalText(k), c, records[k - 1][c], data);
    }
  }
  EXPECT_TRUE(book.rg_BaoCun((dir / kBookName).u16string()));
  book.rg_ShiFang();
}

// The third record's empty fields are still written as text cells, which is why 4 rows × 5 columns
// give 20 cells below.
const std::vector<Record> kThreeRecords = {
    {u"m123", u"8F3A-11C0", u"203.0.113.7", u"1", u"2024-03-05 14:07:09"},
    {u"m123", u"机器七号", u"198.51.100.23", u"1", u"2024-03-06 09:00:00"},
    {u"m123", u"", u"192.0.2.1", u"1", u""},  // fields that did not convert
};

fs::path BookFile(const fs::path& dir) { return dir / (WideToUtf8(kBookName) + ".xls"); }

XlrdBook ReadBack(const fs::path& file) {
  std::string error;
  auto read = lanzhou::xl::testing::ReadWithXlrd(file, &error);
  EXPECT_TRUE(read.has_value()) << error;
  if (!read) return {};
  // gtest builds the message after << only when the check fails, so front() is read only from a
  // non-empty list.
  EXPECT_TRUE(read->warnings.empty()) << read->warnings.front();
  return *std::move(read);
}

// The three-record book, copied to a plain ASCII name that keeps LibreOffice independent
// of the locale's file name coding.
fs::path WriteThreeRecordsForLibreOffice(const fs::path& dir) {
  WriteUsageBook(dir, kThreeRecords);
  const fs::path file = dir / "usage.xls";
  // copy_file with default options does not overwrite, and each test's fresh TempDir keeps
  // "usage.xls" free.
  fs::copy_file(BookFile(dir), file);
  return file;
}

TEST(XlUsageLayout, ThreeRecordsReadBackWithTheirFormats) {
  TempDir dir;
  WriteUsageBook(dir.path(), kThreeRecords);
  const XlrdBook read = ReadBack(BookFile(dir.path()));
  ASSERT_EQ(read.sheets.size(), 1u);
  const auto& sheet = read.sheets[0];
  EXPECT_EQ(sheet.name, "InformationSheet");
  // There are 4 rows, one header and three records.
  EXPECT_EQ(sheet.rows, 4);  // row 5 is empty
  EXPECT_EQ(sheet.cols, 5);

  // Widths are given in characters, and xlrd reports them in 1/256 of a character, so width 11
  // reads back as 2816.
  const std::map<int, int> widths = {{0, 11}, {1, 36}, {2, 36}, {3, 11}, {4, 11}};
  ASSERT_EQ(sheet.columns.size(), widths.size());
  for (const auto& [col, width] : widths) EXPECT_EQ(sheet.columns.at(col).width, width * 256);

  ASSERT_EQ(sheet.cells.size(), 20u);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 5; ++c) {
      SCOPED_TRACE(std::to_string(r) + "," + std::to_string(c));
      const auto* cell = sheet.Find(r, c);
      ASSERT_NE(cell, nullptr);
      EXPECT_EQ(cell->type, lanzhou::xl::testing::kXlrdTextCell);
      EXPECT_EQ(cell->text, WideToUtf8(r == 0 ? kHeader[c] : kThreeRecords[r - 1][c]));
      const auto& xf = read.xfs.at(cell->xf);
      EXPECT_EQ(xf.align_h, 2);
      // Border style 1 (thin) is expected on all four sides of every cell.
      EXPECT_EQ(xf.borders, (std::array<int, 4>{1, 1, 1, 1}));
      if (r == 0) {
        EXPECT_EQ(xf.fill_pattern, 1);
        ASSERT_TRUE(xf.pattern_rgb.has_value());
        EXPECT_EQ(*xf.pattern_rgb, (std::array<int, 3>{255, 255, 0}));
      } else {
        // Only the header format was given a fill, so data cells read back with pattern 0.
        EXPECT_EQ(xf.fill_pattern, 0);
      }
    }
  }
}

TEST(XlUsageLayout, LibreOfficeConvertsTheSameRows) {
  TempDir dir;
  const fs::path file = WriteThreeRecordsForLibreOffice(dir.path());
  std::string error;
  const auto rows = lanzhou::xl::testing::ReadCsvWithLibreOffice(file, dir.path(), &error);
  ASSERT_TRUE(rows.has_value()) << error;
  ASSERT_EQ(rows->size(), 4u);
  for (std::size_t r = 0; r < rows->size(); ++r) {
    const Record& want = r == 0 ? kHeader : kThreeRecords[r - 1];
    std::vector<std::string> want_fields;
    for (const CWString& f : want) want_fields.push_back(WideToUtf8(f));
    EXPECT_EQ((*rows)[r], want_fields) << "row " << r + 1;
  }
}

TEST(XlUsageLayout, LibreOfficeSeesTheFormatsAndColumnWidths) {
  TempDir dir;
  const fs::path file = WriteThreeRecordsForLibreOffice(dir.path());
  std::string error;
  const auto sheet = lanzhou::xl::testing::ReadWithLibreOffice(file, dir.path(), &error);
  ASSERT_TRUE(sheet.has_value()) << error;
  EXPECT_EQ(sheet->name, "InformationSheet");
  // At least 5 rows are needed because row index 4, just past the last record, is checked to be
  // empty.
  ASSERT_GE(sheet->rows.size(), 5u);
  for (std::size_t r = 0; r < 4; ++r) {
    ASSERT_GE(sheet->rows[r].size(), 5u);
    for (std::size_t c = 0; c < 5; ++c) {
      SCOPED_TRACE(std::to_string(r) + "," + std::to_string(c));
      const auto& cell = sheet->rows[r][c];
      EXPECT_EQ(cell.text, WideToUtf8(r == 0 ? kHeader[c] : kThreeRecords[r - 1][c]));
      EXPECT_EQ(cell.align, "center");
      EXPECT_NE(cell.border.find("solid"), std::string::npos) << cell.border;
      EXPECT_EQ(cell.background, r == 0 ? "#ffff00" : "transparent");
    }
  }
  for (const auto& cell : sheet->rows[4]) EXPECT_EQ(cell.text, "");
  // Widths in the ratio of 11, 36, 36, 11, 11 characters.
  const auto& w = sheet->column_widths;
  ASSERT_GE(w.size(), 5u);
  // 36 / 11 is about 3.27, and the measured ratio may differ from it by up to 0.1.
  EXPECT_NEAR(w[1] / w[0], 36.0 / 11.0, 0.1);
  EXPECT_DOUBLE_EQ(w[2], w[1]);
  EXPECT_DOUBLE_EQ(w[3], w[0]);
  EXPECT_DOUBLE_EQ(w[4], w[0]);
}

TEST(XlUsageLayout, ASecondExportReplacesTheFirst) {
  TempDir dir;
  WriteUsageBook(dir.path(), kThreeRecords);
  // The second export writes one record under the same name, so the book afterwards has a header
  // and one row.
  WriteUsageBook(dir.path(), {kThreeRecords[1]});
  const XlrdBook read = ReadBack(BookFile(dir.path()));
  ASSERT_EQ(read.sheets.size(), 1u);
  EXPECT_EQ(read.sheets[0].rows, 2);
  EXPECT_EQ(read.sheets[0].Find(1, 1)->text, "机器七号");
  // Exactly one entry in the directory shows that the save left no other file beside the book.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(XlUsageLayout, BookWithoutRecordsHasTheHeaderOnly) {
  TempDir dir;
  // With no records, only the 5 header cells of row 1 are written.
  WriteUsageBook(dir.path(), {});
  const XlrdBook read = ReadBack(BookFile(dir.path()));
  ASSERT_EQ(read.sheets.size(), 1u);
  EXPECT_EQ(read.sheets[0].rows, 1);
  EXPECT_EQ(read.sheets[0].cells.size(), 5u);
}

}  // namespace
