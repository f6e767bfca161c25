// The compound-file packager: wraps the workbook stream in a compound file (version 3,
// 512-byte sectors) whose root storage holds the one stream "Workbook".
//
// A stream under 4096 bytes goes into the mini stream (64-byte sectors, kept in the root
// entry's chain); a larger one takes whole sectors. Sector allocation tables beyond the
// 109 that the header lists are chained through DIFAT sectors.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace lanzhou::xl {

// Receives the file's bytes in order; returns false to stop the write.
using ByteSink = std::function<bool(std::span<const std::uint8_t>)>;

// Writes the whole file to `sink`. False when the sink failed or the stream is larger
// than a version 3 file can hold.
bool WriteCompoundFile(std::span<const std::uint8_t> workbook, const ByteSink& sink);

}  // namespace lanzhou::xl
