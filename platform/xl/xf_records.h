// The cell formats of a book as XF records, with the STYLE record of the Normal style and,
// when RGB colours need it, the PALETTE record.
#pragma once

#include "platform/xl/model.h"
#include "platform/xl/record_writer.h"

namespace lanzhou::xl {

// Writes the 16 built-in XF records (15 style records and the default cell format), one
// XF record per format of the book in order (XF 16 on), STYLE and PALETTE.
void WriteFormats(RecordWriter& w, const XlBook& book);

}  // namespace lanzhou::xl
