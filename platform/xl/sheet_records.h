// One worksheet substream: BOF, column settings, dimensions, the cells, the window
// settings and EOF.
#pragma once

#include "platform/xl/model.h"
#include "platform/xl/record_writer.h"

namespace lanzhou::xl {

// `sheet` must be normalized (XlSheet::Normalize). The first sheet of a book is the
// selected one.
void WriteSheet(RecordWriter& w, const XlSheet& sheet, bool selected);

}  // namespace lanzhou::xl
