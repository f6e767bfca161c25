// One worksheet substream: BOF, column settings, dimensions, the cells, the window
// settings and EOF.
#pragma once

#include "platform/xl/model.h"
#include "platform/xl/record_writer.h"
#include "platform/xl/shared_strings.h"

namespace lanzhou::xl {

// `sheet` must be normalized (XlSheet::Normalize) and its texts in `strings`. The first
// sheet of a book is the selected one.
void WriteSheet(RecordWriter& w, const XlSheet& sheet, const SharedStringTable& strings,
                bool selected);

}  // namespace lanzhou::xl
