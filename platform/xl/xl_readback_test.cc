// Books written through the C functions, read back with python3-xlrd.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/xl/testing/libreoffice.h"
#include "platform/xl/testing/xls_reader.h"
#include "platform/xl/xl.h"
#include "runtime/text.h"
#include "testing/temp_dir.h"

namespace lanzhou::xl {
namespace {

namespace fs = std::filesystem;
using testing::kXlrdTextCell;
using testing::XlrdBook;

struct BookDeleter {
  // The unique_ptr releases books through the C function, so each test frees every book it
  // created.
  void operator()(XlBook* b) const { xlBookReleaseW(b); }
};
using Book = std::unique_ptr<XlBook, BookDeleter>;

class XlReadback : public ::testing::Test {
 protected:
  // Saves `book` and reads it back; fails the test when either step fails.
  XlrdBook SaveAndRead(XlBookHandle book, const std::string& name = "book.xls") {
    // Files go into the fixture's temporary directory, which each test gets fresh.
    const fs::path file = dir_.path() / name;
    // EXPECT rather than ASSERT, because a fatal assertion cannot return a value from this helper.
    // A failed save still goes on to the read, and that read then reports the failure too.
    EXPECT_NE(xlBookSaveW(book, file.u16string().c_str()), 0) << file;
    std::string error;
    std::optional<XlrdBook> read = testing::ReadWithXlrd(file, &error);
    EXPECT_TRUE(read.has_value()) << error;
    // An empty book goes back to the caller, whose own checks on the sheets then fail.
    if (!read) return {};
    // The message is streamed only when the expectation fails, so `front()` is reached only when
    // there is at least one warning.
    EXPECT_TRUE(read->warnings.empty()) << read->warnings.front();
    return *std::move(read);
  }

  lanzhou::testing::TempDir dir_;
};

TEST_F(XlReadback, FormatsKeepAlignmentBordersFillAndColours) {
  Book book(xlCreateBookCW());
  // In RGB mode xlBookColorPackW returns the 0x01RRGGBB form, so these formats need palette
  // entries made at save time.
  xlBookSetRgbModeW(book.get(), 1);
  struct FormatCase {
    int align, border, pattern, color;
    int want_align, want_border, want_pattern;
    std::array<int, 3> want_rgb;
  };
  const int yellow = xlBookColorPackW(book.get(), 255, 255, 0);
  const int custom = xlBookColorPackW(book.get(), 18, 52, 86);
  // The components are clamped first, so this reads back as (0, 255, 128).
  const int clamped = xlBookColorPackW(book.get(), -5, 300, 128);
  // The fourth case passes palette index 10 directly, which reads back as red. The last case sends
  // a value outside every range, so each setter ignores it and the defaults remain: 0 alignment,
  // no border, no fill.
  const FormatCase cases[] = {
      {2, 1, 1, yellow, 2, 1, 1, {255, 255, 0}},
      {1, 2, 1, custom, 1, 2, 1, {18, 52, 86}},
      {3, 5, 1, clamped, 3, 5, 1, {0, 255, 128}},
      {7, 13, 18, 10, 7, 13, 18, {255, 0, 0}},   // a palette index as it is
      {8, 14, 19, 1 << 30, 0, 0, 0, {0, 0, 0}},  // every value out of range is ignored
  };
  XlSheetHandle sheet = xlBookAddSheetW(book.get(), u"formats", nullptr);
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    XlFormatHandle f = xlBookAddFormatW(book.get(), nullptr);
    xlFormatSetAlignHW(f, cases[i].align);
    xlFormatSetBorderW(f, cases[i].border);
    xlFormatSetFillPatternW(f, cases[i].pattern);
    xlFormatSetPatternForegroundColorW(f, cases[i].color);
    // Case i is written to row i, column 0, and is found there after reading.
    ASSERT_NE(xlSheetWriteStrW(sheet, i, 0, u"x", f), 0);
  }
  // A copy made with an initial format, then changed: the original stays as it was.
  XlFormatHandle copy = xlBookAddFormatW(book.get(), nullptr);
  xlFormatSetAlignHW(copy, 3);
  // `derived` copies the properties `copy` has at this moment (alignment 3). Its border change
  // afterwards leaves `copy` with no border.
  XlFormatHandle derived = xlBookAddFormatW(book.get(), copy);
  xlFormatSetBorderW(derived, 2);
  ASSERT_NE(xlSheetWriteStrW(sheet, 10, 0, u"copy", copy), 0);
  ASSERT_NE(xlSheetWriteStrW(sheet, 11, 0, u"derived", derived), 0);
  ASSERT_NE(xlSheetWriteStrW(sheet, 12, 0, u"default", nullptr), 0);

  const XlrdBook read = SaveAndRead(book.get());
  ASSERT_EQ(read.sheets.size(), 1u);
  const auto& s = read.sheets[0];
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    SCOPED_TRACE(i);
    const auto* cell = s.Find(i, 0);
    ASSERT_NE(cell, nullptr);
    // The reader lists the XF records in file order, so a cell's XF number indexes `xfs`.
    const auto& xf = read.xfs.at(cell->xf);
    EXPECT_EQ(xf.align_h, cases[i].want_align);
    EXPECT_EQ(xf.borders, (std::array<int, 4>{cases[i].want_border, cases[i].want_border,
                                              cases[i].want_border, cases[i].want_border}));
    EXPECT_EQ(xf.fill_pattern, cases[i].want_pattern);
    // A colour is checked only for patterned cells; the ignored case has no fill to compare.
    if (cases[i].want_pattern != 0) {
      ASSERT_TRUE(xf.pattern_rgb.has_value());
      EXPECT_EQ(*xf.pattern_rgb, cases[i].want_rgb);
    }
  }
  const auto& copy_xf = read.xfs.at(s.Find(10, 0)->xf);
  const auto& derived_xf = read.xfs.at(s.Find(11, 0)->xf);
  EXPECT_EQ(copy_xf.align_h, 3);
  EXPECT_EQ(copy_xf.borders[0], 0);
  EXPECT_EQ(derived_xf.align_h, 3);
  EXPECT_EQ(derived_xf.borders[0], 2);
  // A null format maps to the default cell XF: general alignment and no fill.
  const auto& plain = read.xfs.at(s.Find(12, 0)->xf);
  EXPECT_EQ(plain.align_h, 0);
  EXPECT_EQ(plain.fill_pattern, 0);
}

TEST_F(XlReadback, ManyRgbColoursShareThePalette) {
  // More distinct colours than the palette has entries: the first ones get exact
  // entries, the rest the nearest.
  Book book(xlCreateBookCW());
  xlBookSetRgbModeW(book.get(), 1);
  XlSheetHandle sheet = xlBookAddSheetW(book.get(), u"colours", nullptr);
  // Each i gives a distinct colour (3i, 7, 200 - i): i = 10 gives (30, 7, 190).
  constexpr int kColours = 80;
  for (int i = 0; i < kColours; ++i) {
    XlFormatHandle f = xlBookAddFormatW(book.get(), nullptr);
    xlFormatSetFillPatternW(f, 1);
    xlFormatSetPatternForegroundColorW(f, xlBookColorPackW(book.get(), i * 3, 7, 200 - i));
    ASSERT_NE(xlSheetWriteStrW(sheet, i, 0, u"c", f), 0);
  }
  const XlrdBook read = SaveAndRead(book.get());
  int exact = 0;
  for (int i = 0; i < kColours; ++i) {
    const auto& xf = read.xfs.at(read.sheets.at(0).Find(i, 0)->xf);
    // Every colour, exact or not, must resolve to some palette entry.
    ASSERT_TRUE(xf.pattern_rgb.has_value());
    if (*xf.pattern_rgb == std::array<int, 3>{i * 3, 7, 200 - i}) ++exact;
  }
  // Only a lower bound on exact matches is checked. Which colours get exact entries is not
  // asserted.
  EXPECT_GE(exact, 50);
}

TEST_F(XlReadback, ColumnSettingsComeBackPerColumn) {
  Book book(xlCreateBookCW());
  XlSheetHandle sheet = xlBookAddSheetW(book.get(), u"cols", nullptr);
  XlFormatHandle f = xlBookAddFormatW(book.get(), nullptr);
  ASSERT_NE(xlSheetSetColW(sheet, 0, 0, 11, nullptr, 0), 0);
  ASSERT_NE(xlSheetSetColW(sheet, 1, 2, 36, nullptr, 0), 0);
  ASSERT_NE(xlSheetSetColW(sheet, 3, 4, 11, nullptr, 0), 0);
  ASSERT_NE(xlSheetSetColW(sheet, 6, 9, 20, f, 1), 0);
  // Column 8 now has its own width (12.5 × 256 = 3200), the default format and no hiding. Columns
  // 6, 7 and 9 keep the earlier setting.
  ASSERT_NE(xlSheetSetColW(sheet, 8, 8, 12.5, nullptr, 0), 0);  // splits the earlier run
  // Both the highest column and the greatest width are accepted; they read back as 255 × 256.
  ASSERT_NE(xlSheetSetColW(sheet, 255, 255, 255, nullptr, 0), 0);
  ASSERT_NE(xlSheetWriteStrW(sheet, 0, 0, u"a", nullptr), 0);

  const XlrdBook read = SaveAndRead(book.get());
  const auto& cols = read.sheets.at(0).columns;
  const std::map<int, int> widths = {{0, 11 * 256}, {1, 36 * 256},   {2, 36 * 256}, {3, 11 * 256},
                                     {4, 11 * 256}, {6, 20 * 256},   {7, 20 * 256}, {8, 3200},
                                     {9, 20 * 256}, {255, 255 * 256}};
  // Only the columns that were set come back: column 5 and columns 10 to 254 are absent.
  ASSERT_EQ(cols.size(), widths.size());
  for (const auto& [col, width] : widths) {
    SCOPED_TRACE(col);
    ASSERT_TRUE(cols.count(col));
    EXPECT_EQ(cols.at(col).width, width);
    EXPECT_EQ(cols.at(col).hidden, col >= 6 && col <= 9 && col != 8);
  }
  EXPECT_EQ(read.xfs.at(cols.at(6).xf).align_h, 0);
  // Column 6 uses the user format's XF and column 8 the default cell XF. The user format has
  // default properties, so only the XF numbers tell them apart.
  EXPECT_NE(cols.at(6).xf, cols.at(8).xf);
}

// Texts chosen so that record boundaries of the shared-string table fall on every kind
// of place: inside one-byte and two-byte characters runs, just before a text's header,
// between the two halves of a surrogate pair.
std::vector<std::u16string> BoundaryTexts() {
  // The 3000 texts cycle through five pieces and repeat each 1 to 37 times. Because 5 and 37 share
  // no factor, every piece appears with every repeat count. For example, i = 38 gives two emoji
  // followed by "38".
  std::vector<std::u16string> texts;
  const std::u16string pieces[] = {u"a", u"é", u"中", u"😀", u"ÿz"};
  for (int i = 0; i < 3000; ++i) {
    std::u16string t;
    const std::u16string& piece = pieces[i % std::size(pieces)];
    for (int n = 0; n < i % 37 + 1; ++n) t += piece;
    t += lanzhou::DecimalText(i);  // every text distinct
    texts.push_back(std::move(t));
  }
  texts.push_back(u"");
  // The longest text accepted, 32767 two-byte characters, which needs several records.
  texts.push_back(std::u16string(32767, u'长'));
  texts.push_back(std::u16string(20000, u'x'));
  std::u16string pairs;
  // 9001 surrogate pairs are 18002 code units, so the record splits can fall between halves.
  for (int i = 0; i < 9001; ++i) pairs += u"😀";
  texts.push_back(pairs);
  return texts;
}

TEST_F(XlReadback, SharedStringsSurviveEveryRecordSplit) {
  const std::vector<std::u16string> texts = BoundaryTexts();
  Book book(xlCreateBookCW());
  XlSheetHandle sheet = xlBookAddSheetW(book.get(), u"strings", nullptr);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_NE(xlSheetWriteStrW(sheet, static_cast<int>(i), 0, texts[i].c_str(), nullptr), 0);
    // The same texts again: they are stored once and referred to twice.
    ASSERT_NE(xlSheetWriteStrW(sheet, static_cast<int>(i), 1, texts[i].c_str(), nullptr), 0);
  }
  const std::u16string too_long(32768, u'x');
  // One character over the limit: the write fails and adds no cell, which the count below relies
  // on.
  EXPECT_EQ(xlSheetWriteStrW(sheet, 0, 2, too_long.c_str(), nullptr), 0);

  const XlrdBook read = SaveAndRead(book.get());
  const auto& s = read.sheets.at(0);
  ASSERT_EQ(s.cells.size(), texts.size() * 2);
  for (std::size_t i = 0; i < s.cells.size(); ++i) {
    const auto& cell = s.cells[i];
    // Cells come back ordered by row, then column, so cell i belongs to row i / 2.
    ASSERT_EQ(cell.row, static_cast<int>(i / 2));
    ASSERT_EQ(cell.type, kXlrdTextCell) << i;
    ASSERT_EQ(cell.text, lanzhou::WideToUtf8(texts[i / 2])) << "row " << i / 2;
  }
}

TEST_F(XlReadback, CellsComeBackInOrderWithTheLastWriteKept) {
  Book book(xlCreateBookCW());
  XlSheetHandle sheet = xlBookAddSheetW(book.get(), u"order", nullptr);
  ASSERT_NE(xlSheetWriteStrW(sheet, 5, 3, u"first", nullptr), 0);
  ASSERT_NE(xlSheetWriteStrW(sheet, 0, 1, u"b1", nullptr), 0);
  // This overwrites the cell written first, so "first" must not appear.
  ASSERT_NE(xlSheetWriteStrW(sheet, 5, 3, u"second", nullptr), 0);
  ASSERT_NE(xlSheetWriteStrW(sheet, 0, 0, u"a1", nullptr), 0);
  ASSERT_NE(xlSheetWriteStrW(sheet, 65535, 255, u"last cell", nullptr), 0);
  ASSERT_NE(xlBookSaveW(book.get(), (dir_.path() / "first.xls").u16string().c_str()), 0);
  // A save does not close the book: later writes show in the next save.
  ASSERT_NE(xlSheetWriteStrW(sheet, 5, 3, u"third", nullptr), 0);

  const XlrdBook read = SaveAndRead(book.get());
  const auto& s = read.sheets.at(0);
  // The last cell, at row 65535 and column 255, makes the sheet span the full 65536 × 256.
  EXPECT_EQ(s.rows, 65536);
  EXPECT_EQ(s.cols, 256);
  std::vector<std::string> texts;
  for (const auto& c : s.cells) texts.push_back(c.text);
  // Row-then-column order puts (0,0) and (0,1) before (5,3), whatever the order of the writes.
  EXPECT_EQ(texts, (std::vector<std::string>{"a1", "b1", "third", "last cell"}));
}

TEST_F(XlReadback, SheetsKeepTheirNamesOrderAndCopies) {
  Book book(xlCreateBookCW());
  XlSheetHandle first = xlBookAddSheetW(book.get(), u"InformationSheet", nullptr);
  ASSERT_NE(xlSheetWriteStrW(first, 0, 0, u"附加码", nullptr), 0);
  ASSERT_NE(xlSheetSetColW(first, 1, 1, 30, nullptr, 0), 0);
  ASSERT_NE(xlBookAddSheetW(book.get(), u"空表", nullptr), nullptr);
  // The copy takes the first sheet's cell and column width as they are now. Its own later cell is
  // not shared back, so the first sheet keeps one cell.
  XlSheetHandle copy = xlBookAddSheetW(book.get(), u"copy of first", first);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(xlSheetWriteStrW(copy, 1, 0, u"only in the copy", nullptr), 0);

  const XlrdBook read = SaveAndRead(book.get());
  ASSERT_EQ(read.sheets.size(), 3u);
  EXPECT_EQ(read.sheets[0].name, "InformationSheet");
  EXPECT_EQ(read.sheets[1].name, "空表");
  EXPECT_EQ(read.sheets[2].name, "copy of first");
  EXPECT_EQ(read.sheets[0].cells.size(), 1u);
  // A sheet without cells reads back with no rows.
  EXPECT_EQ(read.sheets[1].rows, 0);
  EXPECT_TRUE(read.sheets[1].cells.empty());
  ASSERT_EQ(read.sheets[2].cells.size(), 2u);
  EXPECT_EQ(read.sheets[2].cells[0].text, "附加码");
  EXPECT_EQ(read.sheets[2].columns.at(1).width, 30 * 256);
}

// A text with a surrogate that is not half of a pair does not decode in a reader: the
// whole book would fail to open. Such surrogates are written as U+FFFD.
TEST_F(XlReadback, LoneSurrogatesInCellsAreWrittenAsReplacementCharacters) {
  const char16_t high = 0xD83D, low = 0xDE00;
  const std::u16string pair = {high, low};
  // Each case maps input to expected output. For example, {high, high, low}: the first high
  // surrogate has no low after it and becomes U+FFFD, while the following high and low form a pair
  // that is kept.
  const struct {
    std::u16string text;
    std::u16string written;
  } cases[] = {
      {{u'a', high, u'b'}, u"a\uFFFDb"},
      {{low}, u"\uFFFD"},
      {{u'x', high}, u"x\uFFFD"},
      {{low, high}, u"\uFFFD\uFFFD"},
      {{high, high, low}, u"\uFFFD" + pair},
      {pair + low + u"中", pair + u"\uFFFD中"},
      {pair, pair},
      {std::u16string(9000, high), std::u16string(9000, u'\uFFFD')},  // across records
      {std::u16string(8223, u'x') + std::u16string(1, high) + u"yz",
       std::u16string(8223, u'x') + u"\uFFFDyz"},
  };
  Book book(xlCreateBookCW());
  XlSheetHandle sheet = xlBookAddSheetW(book.get(), u"surrogates", nullptr);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Case i goes to row i, so cell i of the read sheet is case i.
    ASSERT_NE(xlSheetWriteStrW(sheet, static_cast<int>(i), 0, cases[i].text.c_str(), nullptr), 0);
  }
  const XlrdBook read = SaveAndRead(book.get());
  ASSERT_EQ(read.sheets.size(), 1u);
  const auto& s = read.sheets[0];
  ASSERT_EQ(s.cells.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.cells[i].text, lanzhou::WideToUtf8(cases[i].written));
  }
}

// Names against the format's rules are refused and leave the book as it was, so the
// saved book opens with exactly the accepted sheets.
TEST_F(XlReadback, SheetNamesAgainstTheRulesAreRefusedAndTheBookStillOpens) {
  // These cover controls from both ranges (U+0085 included), lone surrogates of either half, each
  // forbidden character, an apostrophe at either end, 32 characters, and the empty name.
  const std::u16string refused[] = {u"\x01start",
                                    u"tab\there",
                                    u"line\nbreak",
                                    u"\x1F",
                                    u"del\x7F",
                                    u"c1\x85",
                                    {u'a', char16_t(0xD800)},
                                    {char16_t(0xDC00), u'b'},
                                    u"a[1]",
                                    u"a:b",
                                    u"a*",
                                    u"a?",
                                    u"a/b",
                                    u"a\\b",
                                    u"'quoted'",
                                    std::u16string(32, u'名'),
                                    u""};
  // U+00A0 lies above the control ranges, an inner apostrophe is allowed, 31 characters is the
  // limit, and a complete surrogate pair is accepted.
  const std::u16string accepted[] = {u"InformationSheet", u"a'b", u"\u00A0nbsp",
                                     std::u16string(31, u'名'), u"😀 pair"};
  Book book(xlCreateBookCW());
  for (const std::u16string& name : refused) {
    SCOPED_TRACE(lanzhou::WideToUtf8(name));
    EXPECT_EQ(xlBookAddSheetW(book.get(), name.c_str(), nullptr), nullptr);
  }
  // None of the refused names added a sheet.
  EXPECT_EQ(xlBookSheetCountW(book.get()), 0);
  std::vector<std::string> want;
  for (const std::u16string& name : accepted) {
    XlSheetHandle sheet = xlBookAddSheetW(book.get(), name.c_str(), nullptr);
    ASSERT_NE(sheet, nullptr) << lanzhou::WideToUtf8(name);
    ASSERT_NE(xlSheetWriteStrW(sheet, 0, 0, u"x", nullptr), 0);
    want.push_back(lanzhou::WideToUtf8(name));
  }
  const XlrdBook read = SaveAndRead(book.get());
  std::vector<std::string> names;
  for (const auto& sheet : read.sheets) names.push_back(sheet.name);
  EXPECT_EQ(names, want);
}

TEST_F(XlReadback, BooksOnBothSidesOfTheMiniStreamCutoff) {
  // The workbook stream moves from the mini stream to whole sectors at 4096 bytes; these
  // books grow across that size in small steps.
  for (int cells = 120; cells <= 200; cells += 8) {
    SCOPED_TRACE(cells);
    Book book(xlCreateBookCW());
    XlSheetHandle sheet = xlBookAddSheetW(book.get(), u"s", nullptr);
    for (int i = 0; i < cells; ++i) {
      ASSERT_NE(xlSheetWriteStrW(sheet, i, 0, (u"t" + DecimalText(i)).c_str(), nullptr), 0);
    }
    const XlrdBook read = SaveAndRead(book.get(), "mini" + std::to_string(cells) + ".xls");
    ASSERT_EQ(read.sheets.size(), 1u);
    ASSERT_EQ(read.sheets[0].cells.size(), static_cast<std::size_t>(cells));
    EXPECT_EQ(read.sheets[0].cells.back().text, "t" + std::to_string(cells - 1));
  }
}

// The largest book of the usage export: 65,535 data rows of five distinct Chinese texts,
// large enough for thousands of CONTINUE records and for DIFAT sectors.
constexpr int kFullRows = 65535;

std::string FullSheetText(int row, int col) {
  static const char* const kPrefixes[] = {"附加码", "机器码", "地址", "消费金额", "消费日期"};
  // Each cell gets a distinct text: column prefix, then row. For example, (2, 1) gives "机器码第2行".
  // `col` must be 0 to 4.
  return kPrefixes[col] + ("第" + std::to_string(row) + "行");
}

void WriteFullSheet(const fs::path& file) {
  Book book(xlCreateBookCW());
  XlSheetHandle sheet = xlBookAddSheetW(book.get(), u"InformationSheet", nullptr);
  for (int r = 0; r < kFullRows; ++r) {
    for (int c = 0; c < 5; ++c) {
      // An ASSERT here ends only this helper. The caller then fails when it reads the file.
      ASSERT_NE(xlSheetWriteStrW(sheet, r, c, Utf8ToWide(FullSheetText(r, c)).c_str(), nullptr), 0);
    }
  }
  ASSERT_NE(xlBookSaveW(book.get(), file.u16string().c_str()), 0);
}

TEST_F(XlReadback, FullSheetOfDistinctChineseTextsReadsBackWhole) {
  const fs::path file = dir_.path() / "full.xls";
  WriteFullSheet(file);
  std::string error;
  // The file is already saved, so it is read directly instead of through SaveAndRead.
  const std::optional<XlrdBook> read = testing::ReadWithXlrd(file, &error);
  ASSERT_TRUE(read.has_value()) << error;
  EXPECT_TRUE(read->warnings.empty());
  const auto& s = read->sheets.at(0);
  ASSERT_EQ(s.rows, kFullRows);
  ASSERT_EQ(s.cells.size(), static_cast<std::size_t>(kFullRows) * 5);
  for (std::size_t i = 0; i < s.cells.size(); ++i) {
    // Five cells per row in column order: cell i is row i / 5, column i % 5.
    const int r = static_cast<int>(i / 5), c = static_cast<int>(i % 5);
    ASSERT_EQ(s.cells[i].row, r);
    ASSERT_EQ(s.cells[i].col, c);
    ASSERT_EQ(s.cells[i].text, FullSheetText(r, c));
  }
}

TEST_F(XlReadback, FullSheetConvertsWholeWithLibreOffice) {
  const fs::path file = dir_.path() / "full.xls";
  WriteFullSheet(file);
  std::string error;
  // LibreOffice converts the file to CSV, and every row must come back with its five texts intact.
  const auto rows = testing::ReadCsvWithLibreOffice(file, dir_.path(), &error);
  ASSERT_TRUE(rows.has_value()) << error;
  ASSERT_EQ(rows->size(), static_cast<std::size_t>(kFullRows));
  for (int r = 0; r < kFullRows; ++r) {
    ASSERT_EQ((*rows)[r].size(), 5u) << r;
    for (int c = 0; c < 5; ++c) ASSERT_EQ((*rows)[r][c], FullSheetText(r, c));
  }
}

}  // namespace
}  // namespace lanzhou::xl
