// The server's version, from the project's version in CMake.
#pragma once

namespace lanzhou::server {
inline constexpr const char kServerVersion[] = LANZHOU_VERSION;
}  // namespace lanzhou::server
