/*
 * Writes records of a recordset into a binary spreadsheet book, one record per row as five
 * centred, bordered text cells, and saves it. ExportUsageWorkbook creates the book, makes the
 * formats from it, and opens sheets through AddUsageSheet. The loop shares the current sheet and a
 * row counter, and opens a further sheet with the same header when the counter reaches the
 * per-sheet limit. The book is saved before it is released, and the save error stays readable
 * after the release.
 */
#include "usage/usage_workbook.h"

#include <array>

#include "middleware/recordset.h"
#include "platform/xl/xl.h"
#include "usage/xl_workbook.h"

namespace lanzhou::usage {

namespace {

constexpr std::int32_t kAlignCentre = 2;
constexpr std::int32_t kBorderThin = 1;
constexpr std::int32_t kFillSolid = 1;
constexpr int kFieldCount = 5;

// The name of the sheet that holds the records from number (n - 1) × per sheet + 1 on.
CWString SheetName(std::int32_t n) {
  CWString name = u"InformationSheet";
  // Sheet 1 keeps the bare name, while sheet 3 becomes "InformationSheet3".
  if (n > 1) name += DecimalText(n);
  return name;
}

// Adds a sheet with the column widths and the header row.
rg_XLGongZuoBiaoLei AddUsageSheet(rg_XLGongZuoBuLei& book, std::int32_t n,
                                  const rg_XLGeShiLei& header_format) {
  rg_XLGongZuoBiaoLei sheet = book.rg_TianJiaGongZuoBiao(SheetName(n), rg_XLGongZuoBiaoLei());
  sheet.rg_SheZhiLieKuan(u"a", 11, rg_XLGeShiLei());
  sheet.rg_SheZhiLieKuan(u"b:c", 36, rg_XLGeShiLei());
  sheet.rg_SheZhiLieKuan(u"d:e", 11, rg_XLGeShiLei());
  static const std::array<std::array<const char16_t*, 2>, kFieldCount> kHeader = {{
      {u"a1", u"附加码"},
      {u"b1", u"机器码"},
      {u"c1", u"IP"},
      {u"d1", u"消费金额"},
      {u"e1", u"消费日期"},
  }};
  for (const auto& [cell, text] : kHeader) sheet.rg_XieWenBen(u'S', cell, 0, text, header_format);
  return sheet;
}

}  // namespace

int ExportUsageWorkbook(rg_JiLuJiLei_n& recordset, std::int32_t record_count,
                        std::int32_t records_per_sheet) {
  // A count below 1 falls back to kRecordsPerSheet, so every sheet takes at least one record.
  if (records_per_sheet < 1) records_per_sheet = kRecordsPerSheet;

  rg_XLGongZuoBuLei book;
  book.rg_ChuangJian();

  rg_XLGeShiLei header_format = book.rg_TianJiaGeShi(rg_XLGeShiLei());
  header_format.rg_SheZhiShuiPingDuiQi(kAlignCentre);
  header_format.rg_SheZhiBianKuang(kBorderThin);
  header_format.rg_SheZhiTianChongTuAn(kFillSolid);
  header_format.rg_SheZhiTuAnQianJingSe(255, 255, 0);

  std::int32_t sheet_number = 1;
  rg_XLGongZuoBiaoLei sheet = AddUsageSheet(book, sheet_number, header_format);

  rg_XLGeShiLei data_format = book.rg_TianJiaGeShi(rg_XLGeShiLei());
  data_format.rg_SheZhiShuiPingDuiQi(kAlignCentre);
  data_format.rg_SheZhiBianKuang(kBorderThin);

  // Invariant: `row` is the row index of record k in the current sheet, 1 … per sheet.
  std::int32_t row = 0;
  for (std::int32_t k = 1; k <= record_count; ++k) {
    // Record 1 is the recordset's current record, and each later one is reached by moving on
    // first. A failed move ends the walk, and the rows written so far are kept.
    if (k > 1 && !recordset.rg_XiaYiTiao()) break;
    // With 2 per sheet and 3 records, records 1 and 2 fill rows 1 and 2, and record 3 opens
    // InformationSheet2 at row 1.
    if (row == records_per_sheet) {
      sheet = AddUsageSheet(book, ++sheet_number, header_format);
      row = 0;
    }
    ++row;
    // Row mode takes a zero-based row, so row 1 lies just below the header in row 0.
    const CWString row_text = DecimalText(row);
    for (int field = 0; field < kFieldCount; ++field) {
      sheet.rg_XieWenBen(u'n', row_text, field, recordset.rg_QuZiDuanWenBen(field), data_format);
    }
  }

  book.rg_BaoCun(kUsageWorkbookName);
  book.rg_ShiFang();
  return book.save_error();
}

void RemoveLeftoverWorkbookFiles() { xlRemoveStaleTempFilesW(u"", kLeftoverSaveSeconds); }

}  // namespace lanzhou::usage
