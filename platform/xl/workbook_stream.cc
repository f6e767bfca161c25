/*
 * Builds the whole workbook stream. The sheets are normalized, then one shared-string table is
 * built from every cell's text id in sheet order. The globals substream is written next, then each
 * sheet substream, and each sheet's start offset is patched into the sheet directory as it is
 * reached.
 */
#include "platform/xl/workbook_stream.h"

#include <limits>
#include <vector>

#include "platform/xl/globals_records.h"
#include "platform/xl/record_writer.h"
#include "platform/xl/shared_strings.h"
#include "platform/xl/sheet_records.h"
#include "platform/xl/sst_records.h"
#include "platform/xl/xf_records.h"

namespace lanzhou::xl {

namespace {
// Stream offsets in records are 32-bit; the compound file limits a stream to 2 GiB.
constexpr std::size_t kMaxStreamSize = std::numeric_limits<std::int32_t>::max();
}  // namespace

bool WriteWorkbookStream(XlBook& book, Output& out) {
  if (book.sheets.empty()) return false;
  std::size_t cells = 0;
  for (auto& sheet : book.sheets) {
    // Normalizing comes before counting and collecting the cells, which are read afterwards.
    sheet->Normalize();
    cells += sheet->cells.size();
  }
  // The table counts cells with 32 bits.
  if (cells > std::numeric_limits<std::uint32_t>::max()) return false;
  std::vector<std::uint32_t> cell_texts;
  cell_texts.reserve(cells);
  for (const auto& sheet : book.sheets) {
    for (const Cell& cell : sheet->cells) cell_texts.push_back(cell.text);
  }
  const SharedStringTable strings(book.texts, cell_texts);
  // Frees the id list once the table holds what it needs.
  cell_texts = {};

  RecordWriter w(out);
  WriteBof(w, Substream::kGlobals);
  WriteBookSettings(w, book.sheets.size());
  WriteFonts(w);
  WriteFormats(w, book);
  const std::vector<std::size_t> sheet_offsets = WriteSheetDirectory(w, book);
  WriteSharedStrings(w, strings);
  WriteEof(w);
  for (std::size_t i = 0; i < book.sheets.size() && w.ok(); ++i) {
    // Sheet offsets are patched as 32 bits, so writing stops before a position past the stream
    // limit.
    if (w.position() > kMaxStreamSize) return false;
    // The current position is where this sheet's substream starts.
    w.Patch32(sheet_offsets[i], static_cast<std::uint32_t>(w.position()));
    WriteSheet(w, *book.sheets[i], strings, i == 0);
  }
  w.Flush();
  // Checks the end of the last sheet, which the loop does not check.
  return w.ok() && w.position() <= kMaxStreamSize;
}

}  // namespace lanzhou::xl
