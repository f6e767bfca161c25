// The workbook stream: the globals substream (settings, fonts, formats, sheet directory,
// shared strings) followed by one substream per sheet.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/xl/model.h"

namespace lanzhou::xl {

// Normalizes every sheet of `book` and returns the stream's bytes. An empty result means
// the book cannot be written (no sheet, or a stream beyond what the file format can
// address). Throws std::bad_alloc when memory runs out.
std::vector<std::uint8_t> BuildWorkbookStream(XlBook& book);

}  // namespace lanzhou::xl
