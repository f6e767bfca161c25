// The workbook stream: the globals substream (settings, fonts, formats, sheet directory,
// shared strings) followed by one substream per sheet.
#pragma once

#include "platform/xl/model.h"
#include "platform/xl/output.h"

namespace lanzhou::xl {

// Normalizes every sheet of `book` and writes the stream to `out`, which must be empty.
// False when the book cannot be written (no sheet, or more cells than the format can
// count) or a write failed. Throws std::bad_alloc when memory runs out.
bool WriteWorkbookStream(XlBook& book, Output& out);

}  // namespace lanzhou::xl
