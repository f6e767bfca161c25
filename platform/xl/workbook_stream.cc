#include "platform/xl/workbook_stream.h"

#include <limits>

#include "platform/xl/globals_records.h"
#include "platform/xl/record_writer.h"
#include "platform/xl/sheet_records.h"
#include "platform/xl/sst_records.h"
#include "platform/xl/xf_records.h"

namespace lanzhou::xl {

namespace {

// Offsets in the stream are 32-bit; the compound file limits a stream further.
constexpr std::size_t kMaxStreamSize = std::numeric_limits<std::int32_t>::max();

// An upper bound for most books, so that the buffer grows once.
std::size_t EstimateSize(const XlBook& book, std::size_t cells) {
  const std::size_t strings = book.strings.size();
  const std::size_t texts = book.strings.total_length() * 2 + strings * 3;
  return 4096 + book.formats.size() * 24 + texts + texts / kMaxRecordBody * 5 +
         book.sheets.size() * 4096 + cells * 14;
}

}  // namespace

std::vector<std::uint8_t> BuildWorkbookStream(XlBook& book) {
  std::vector<std::uint8_t> out;
  if (book.sheets.empty()) return out;
  std::size_t cells = 0;
  for (auto& sheet : book.sheets) {
    sheet->Normalize();
    cells += sheet->cells.size();
  }
  if (cells > std::numeric_limits<std::uint32_t>::max()) return out;
  out.reserve(EstimateSize(book, cells));

  RecordWriter w(out);
  WriteBof(w, Substream::kGlobals);
  WriteBookSettings(w, book.sheets.size());
  WriteFonts(w);
  WriteFormats(w, book);
  const std::vector<std::size_t> sheet_offsets = WriteSheetDirectory(w, book);
  WriteSharedStrings(w, book.strings, static_cast<std::uint32_t>(cells));
  WriteEof(w);
  for (std::size_t i = 0; i < book.sheets.size(); ++i) {
    if (w.position() > kMaxStreamSize) break;
    w.Patch32(sheet_offsets[i], static_cast<std::uint32_t>(w.position()));
    WriteSheet(w, *book.sheets[i], i == 0);
  }
  if (out.size() > kMaxStreamSize) out.clear();
  return out;
}

}  // namespace lanzhou::xl
