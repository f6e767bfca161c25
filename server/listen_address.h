// The form of a listening address: "HOST:PORT", where HOST is an IPv4 address, an IPv6
// address in brackets ("[::1]") or a host name, and PORT is 0 (any free port) to 65535.
// Only the text is checked; nothing is resolved.
#pragma once

#include <string>
#include <string_view>

namespace lanzhou::server {

// True when `address` has that form; otherwise false and `error` says what is wrong.
bool CheckListenAddress(std::string_view address, std::string* error);

}  // namespace lanzhou::server
