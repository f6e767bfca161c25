// The server's log: spdlog's default logger, on stderr. Under systemd (stderr is the
// journal's stream, JOURNAL_STREAM, or the unit's INVOCATION_ID is set) every line starts
// with its syslog priority as "<N>" and carries no time-stamp, since journald records both;
// elsewhere a line starts with the local time and its UTC offset, then the level. gRPC's own
// messages are written to the same log, prefixed "grpc: ".
#pragma once

#include <string>

namespace lanzhou::server {

// Whether this process logs to journald, by its environment and its stderr.
bool LogsToJournal();

// Sets up the default logger; call once, first thing in main, before other threads start.
void StartLogging();

// Applies a level name ("trace" … "critical", "off"; see ServerConfig::log_level) to the
// log and to gRPC's messages. Returns false for an unknown name and changes nothing.
bool SetLogLevel(const std::string& level);

}  // namespace lanzhou::server
