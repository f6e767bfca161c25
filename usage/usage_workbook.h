// The usage workbook: every usage record of a query in the binary spreadsheet
// "岚舟插件消费记录.xls", written through the spreadsheet wrapper (xl_workbook.h).
//
// Layout: sheet "InformationSheet" with the column widths A 11, B:C 36, D:E 11; row 1 holds
// the header 附加码, 机器码, IP, 消费金额, 消费日期 (centred, thin border, solid yellow
// fill); each following row one record, its fields 0 to 4 as text cells (centred, thin
// border). A sheet holds 65,536 rows, so after 65,535 records the export goes on in sheets
// "InformationSheet2", "InformationSheet3", … each with the same header row, formats and
// widths, until every record is written.
//
// Threads: the thread that owns the recordset (the usage query's worker).
#pragma once

#include <cstdint>

#include "runtime/text.h"

class rg_JiLuJiLei_n;

namespace lanzhou::usage {

// The book's name; the wrapper adds ".xls". Relative, so the file lands in the current
// directory, replacing a file of that name.
inline constexpr char16_t kUsageWorkbookName[] = u"岚舟插件消费记录";

// Records a sheet holds below its header row.
inline constexpr std::int32_t kRecordsPerSheet = 65535;

// Writes `record_count` records of `recordset`, from its current record on, moving to the
// next after each, and saves the book. Stops early when the recordset cannot move on.
// Returns 0 when the book was saved, else why not as a system error number (errno: ENOSPC,
// EACCES, EROFS, EISDIR, ...; EINVAL when no book could be made). A book that cannot be
// saved leaves no file and an earlier file of its name as it was.
// `records_per_sheet` is kRecordsPerSheet except in tests of the continuation.
[[nodiscard]] int ExportUsageWorkbook(rg_JiLuJiLei_n& recordset, std::int32_t record_count,
                                      std::int32_t records_per_sheet = kRecordsPerSheet);

// How old a temporary file of a save must be before a later run takes it for a leftover.
inline constexpr int kLeftoverSaveSeconds = 60;

// Removes from the current directory the hidden temporary files of workbook saves that a
// run of this program left behind when it was ended during the save, as far as they are
// the user's own and kLeftoverSaveSeconds old (xlRemoveStaleTempFilesW); nothing else.
void RemoveLeftoverWorkbookFiles();

}  // namespace lanzhou::usage
