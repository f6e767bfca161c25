// What the standard process series of Prometheus report about this process, read from
// /proc when asked (at each scrape), and the versions this build runs with.
#pragma once

#include <map>
#include <string>

namespace lanzhou::server {

struct ProcessFigures {
  double cpu_seconds = 0;         // user and system time spent
  double resident_bytes = 0;      // resident memory
  double open_fds = 0;            // file descriptors open
  double max_fds = 0;             // the soft limit of open file descriptors
  double start_time_seconds = 0;  // since the Unix epoch
};

// False when /proc could not be read; `out` then keeps what could.
bool ReadProcessFigures(ProcessFigures* out);

// The labels of lanzhou_build_info: version, grpc, sqlite, mariadb_client.
std::map<std::string, std::string> BuildLabels();

}  // namespace lanzhou::server
