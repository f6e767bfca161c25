// The compound-file packager: wraps the workbook stream in a compound file (version 3,
// 512-byte sectors) whose root storage holds the one stream "Workbook".
//
// The stream is written straight into the file, from the first sector on; the allocation
// tables and the directory follow it, and the header goes in last. A stream under 4096
// bytes is filed as the mini stream's content (64-byte mini sectors): the bytes stay
// where they are, only the tables differ. Allocation table sectors beyond the 109 that
// the header lists are chained through DIFAT sectors.
#pragma once

#include <functional>

#include "platform/xl/output.h"

namespace lanzhou::xl {

// Writes a whole compound file to `out`, which must be empty. `write_stream` writes the
// stream to the Output it is given (offsets there count from the stream's start) and
// returns false on failure. False when anything failed or the stream is empty or larger
// than 2 GiB.
bool WriteCompoundFile(Output& out, const std::function<bool(Output& stream)>& write_stream);

}  // namespace lanzhou::xl
