/*
 * Checks ParseCellAddress against a table of texts with their expected fields. A second test
 * checks the exported xlSheetAddrToRowColW. It fills only the outputs given as non-null, returns
 * the relative flags as 1 or 0, and reports -1, -1, 0, 0 for text that does not parse. A null text
 * yields a row of -1, and a null sheet leaves the outputs untouched.
 */
#include "platform/xl/cell_address.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/xl/xl.h"

namespace lanzhou::xl {
namespace {

struct AddressCase {
  std::u16string text;
  bool valid;
  int row;
  int col;
  bool row_relative;
  bool col_relative;
};

TEST(CellAddress, ReadsEveryForm) {
  const AddressCase cases[] = {
      {u"A1", true, 0, 0, true, true},
      {u"a1", true, 0, 0, true, true},
      {u"D13", true, 12, 3, true, true},
      {u"$C$12", true, 11, 2, false, false},
      {u"C$12", true, 11, 2, false, true},
      {u"$C12", true, 11, 2, true, false},
      {u"Z1", true, 0, 25, true, true},
      {u"AA1", true, 0, 26, true, true},
      {u"IV65536", true, 65535, 255, true, true},
      {u"IW1", true, 0, 256, true, true},  // reads; writing there fails
      {u"XFD1048576", true, 1048575, 16383, true, true},
      {u"b", true, -1, 1, false, true},
      {u"$E", true, -1, 4, false, false},
      {u"9", true, 8, -1, true, false},
      {u"", false, -1, -1, false, false},
      {u"$", false, -1, -1, false, false},
      {u"C$", false, -1, -1, false, false},
      {u"A0", false, -1, -1, false, false},
      {u"A1B", false, -1, -1, false, false},
      {u"A 1", false, -1, -1, false, false},
      {u" A1", false, -1, -1, false, false},
      {u"ABCD1", false, -1, -1, false, false},
      {u"A1048577", false, -1, -1, false, false},
      {u"A99999999999", false, -1, -1, false, false},
      {u"Ａ1", false, -1, -1, false, false},  // fullwidth letters are the caller's business
      {u"A-1", false, -1, -1, false, false},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    const CellAddress a = ParseCellAddress(c.text);
    EXPECT_EQ(a.valid, c.valid);
    // For invalid texts only the valid flag is compared. The other fields in the table are
    // placeholders.
    if (!c.valid) continue;
    EXPECT_EQ(a.row, c.row);
    EXPECT_EQ(a.col, c.col);
    EXPECT_EQ(a.row_relative, c.row_relative);
    EXPECT_EQ(a.col_relative, c.col_relative);
  }
}

TEST(CellAddress, ExportFillsOnlyTheOutputsAsked) {
  XlBookHandle book = xlCreateBookCW();
  XlSheetHandle sheet = xlBookAddSheetW(book, u"S", nullptr);
  // The value 7 marks outputs that have not been written, so each check shows whether the call
  // touched them.
  int row = 7, col = 7, row_rel = 7, col_rel = 7;
  xlSheetAddrToRowColW(sheet, u"$B3", &row, &col, &row_rel, &col_rel);
  // "$B3": row 3 becomes 2, column B becomes 1, the row is relative (1) and the column is absolute
  // (0).
  EXPECT_EQ((std::array{row, col, row_rel, col_rel}), (std::array{2, 1, 1, 0}));

  // Row is reset to 7 so that the check below shows a null row pointer leaves it unwritten.
  row = 7;
  xlSheetAddrToRowColW(sheet, u"d", nullptr, &col, nullptr, nullptr);
  EXPECT_EQ(col, 3);
  EXPECT_EQ(row, 7);

  xlSheetAddrToRowColW(sheet, u"not an address", &row, &col, &row_rel, &col_rel);
  EXPECT_EQ((std::array{row, col, row_rel, col_rel}), (std::array{-1, -1, 0, 0}));
  xlSheetAddrToRowColW(sheet, nullptr, &row, &col, nullptr, nullptr);
  EXPECT_EQ(row, -1);

  // Without a sheet nothing is written.
  col = 42;
  // Col is set to 42 first, so still finding 42 proves the call wrote nothing without a sheet.
  xlSheetAddrToRowColW(nullptr, u"A1", nullptr, &col, nullptr, nullptr);
  EXPECT_EQ(col, 42);
  xlBookReleaseW(book);
}

}  // namespace
}  // namespace lanzhou::xl
