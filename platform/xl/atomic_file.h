// Writing a file so that it is either replaced whole or not at all: the bytes go to a new
// file beside the target, which is renamed over the target only when it is complete.
#pragma once

#include <functional>
#include <string_view>

#include "platform/xl/output.h"

namespace lanzhou::xl {

// Calls `write` with an Output into a fresh temporary file in the target's directory,
// then renames that file to `path` when `write` and every write to the file succeeded
// and the data reached the disk. On any failure the temporary file is removed, an
// earlier file at `path` stays as it was, and the result is false. Throws nothing.
bool WriteFileAtomically(std::u16string_view path, const std::function<bool(Output&)>& write);

}  // namespace lanzhou::xl
