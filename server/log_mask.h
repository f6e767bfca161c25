// What the server's logs may show of client data.
#pragma once

#include <string>
#include <string_view>

namespace lanzhou::server {

// A code as logs show it: its first character when that is an ASCII letter or digit, "***",
// "#" and 8 hex digits of a keyed hash (the key is random per server run), so that lines
// about the same code can be matched within one run without the code being readable.
std::string MaskCode(std::string_view code);

// Text made safe for one log line: control characters and backslashes escaped, at most
// `limit` bytes (cut at a character boundary, "…" appended).
std::string LogSafe(std::string_view text, size_t limit = 200);

}  // namespace lanzhou::server
