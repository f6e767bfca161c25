#include "server/process_metrics.h"

#include <dirent.h>
#include <mysql.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "server/version.h"

namespace lanzhou::server {
namespace {

// The fields of /proc/self/stat after the command name (which may hold spaces), so that
// field N of proc(5) is at index N - 3.
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// When the machine booted, in seconds since the Unix epoch ("btime" of /proc/stat).
double BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double t = 0;
      in >> t;
      return t;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

int OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int n = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the directory's own descriptor
}

}  // namespace

bool ReadProcessFigures(ProcessFigures* out) {
  const std::vector<std::string> f = StatFields();
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  bool ok = f.size() > 21 && ticks > 0;
  if (ok) {
    out->cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;  // utime, stime
    out->start_time_seconds = BootTime() + std::stod(f[19]) / ticks;   // starttime
    out->resident_bytes = std::stod(f[21]) * page;                     // rss
  }
  const int fds = OpenFds();
  if (fds >= 0) out->open_fds = fds;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) out->max_fds = static_cast<double>(limit.rlim_cur);
  return ok && fds >= 0;
}

std::map<std::string, std::string> BuildLabels() {
  return {{"version", kServerVersion},
          {"grpc", grpc::Version()},
          {"sqlite", sqlite3_libversion()},
          {"mariadb_client", mysql_get_client_info()}};
}

}  // namespace lanzhou::server
