// Writing a file so that it is either replaced whole or not at all: the bytes go to a new
// file beside the target, which is renamed over the target only when it is complete.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "platform/xl/output.h"

namespace lanzhou::xl {

// Calls `write` with an Output into a fresh temporary file in the target's directory,
// then renames that file to `path` when `write` and every write to the file succeeded
// and the data reached the disk. Returns 0 then. On any failure the temporary file is
// removed, an earlier file at `path` stays as it was, and the result is the system error
// number of the step that failed (ENOSPC: the disk is full; EACCES or EROFS: the folder
// cannot be written; EISDIR: a folder has the target's name; ...), EINVAL for a path without
// a file name and EIO when `write` failed without a failed write to the file. Throws nothing.
int WriteFileAtomically(std::u16string_view path, const std::function<bool(Output&)>& write);

// Whether `name` is the name of one of WriteFileAtomically's temporary files: ".xl-", 8
// lower-case hexadecimal digits, ".tmp".
bool IsTemporaryFileName(std::string_view name);

// Removes from `folder` ("" for the current one) the temporary files of WriteFileAtomically
// that a process left behind when it ended before it could remove them: regular files (not
// links) of the calling user with such a name whose last change is `min_age` or longer ago.
// Returns false when the folder cannot be read. Throws nothing but std::bad_alloc.
bool RemoveStaleTemporaryFiles(std::u16string_view folder, std::chrono::seconds min_age);

}  // namespace lanzhou::xl
