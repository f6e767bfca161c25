// Records of the workbook globals other than formats and shared strings: BOF and EOF,
// the book settings, the fonts and the sheet directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/xl/model.h"
#include "platform/xl/record_writer.h"

namespace lanzhou::xl {

enum class Substream : std::uint16_t { kGlobals = 0x0005, kWorksheet = 0x0010 };

void WriteBof(RecordWriter& w, Substream type);
void WriteEof(RecordWriter& w);

// CODEPAGE (UTF-16), WINDOW1 and DATEMODE (1900 dates).
void WriteBookSettings(RecordWriter& w, std::size_t sheet_count);

// The four default fonts that every format refers to (font 0).
void WriteFonts(RecordWriter& w);

// One BOUNDSHEET per sheet. Returns, per sheet, the stream offset of the field that must
// receive the position of that sheet's BOF once it is known.
std::vector<std::size_t> WriteSheetDirectory(RecordWriter& w, const XlBook& book);

}  // namespace lanzhou::xl
