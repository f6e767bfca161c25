// The shared-string table as SST and EXTSST records.
//
// The table is usually far larger than one record, so it goes on in CONTINUE records:
// a text's 3-byte header (length and flags) never splits, and when a text's characters
// go on in the next record that record starts with a flags byte of its own. A surrogate
// pair never splits.
#pragma once

#include <cstdint>

#include "platform/xl/record_writer.h"
#include "platform/xl/shared_strings.h"

namespace lanzhou::xl {

void WriteSharedStrings(RecordWriter& w, const SharedStringTable& strings);

}  // namespace lanzhou::xl
