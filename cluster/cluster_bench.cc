// Statements per second of the usage query through HAProxy on the cluster deployment, with
// one replica serving (the other disabled in HAProxy) and with both, alternately in the same
// run, and the processor time each part used meanwhile (HAProxy, replicas, Galera nodes,
// the client), which shows where the next bottleneck is. Never run by ctest:
//   build/bin/cluster_bench [--state DIR] [--sessions N] [--seconds N] [--rounds N]
// Without --state it starts a cluster of its own in <build>/cluster-bench-state and stops it
// at the end; with --state it uses the one running there (cluster/cluster start).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster/testing/local_cluster.h"
#include "cluster/testing/session_load.h"
#include "testing/files.h"
#include "testing/paths.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace {

using lanzhou::testing::LocalCluster;
using lanzhou::testing::SessionLoad;

const char* const kServices[] = {"haproxy",  "middleware-1", "middleware-2",
                                 "galera-1", "galera-2",     "galera-3"};

// User and system processor seconds a process has used; 0 when it is gone.
double CpuSeconds(int pid) {
  const std::string stat =
      lanzhou::testing::ReadFileText("/proc/" + (pid ? std::to_string(pid) : "self") + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::atof(f.c_str());
    if (i == 15) {
      stime = std::atof(f.c_str());
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::map<std::string, double> CpuNow(const LocalCluster& cluster) {
  std::map<std::string, double> out;
  for (const char* s : kServices) out[s] = CpuSeconds(cluster.Pid(s));
  out["client"] = CpuSeconds(0);
  return out;
}

struct Measured {
  double per_second = 0;
  std::map<std::string, double> cpu_share;  // processor seconds per wall second
  long wrong_rows = 0;
  size_t failures = 0;
};

Measured Measure(const LocalCluster& cluster, int sessions, int seconds, bool both) {
  std::string out;
  cluster.HaproxyCommand(std::string(both ? "enable" : "disable") + " server replicas/middleware-2",
                         &out);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  lanzhou::testing::SessionLoadOptions o;
  o.port = cluster.haproxy_port();
  o.sessions = sessions;
  o.usage_rows = {{"m100x60", 60}, {"m3rows", 3}};
  SessionLoad load(o);
  std::string error;
  Measured m;
  if (!load.Start(&error)) {
    std::fprintf(stderr, "cluster_bench: %s\n", error.c_str());
    return m;
  }
  load.WaitForRounds(1, std::chrono::seconds(60));  // warmed up
  const long before = load.Snapshot().statements_ok;
  const auto cpu_before = CpuNow(cluster);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto report = load.Snapshot();
  const auto cpu_after = CpuNow(cluster);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  load.Stop();
  m.per_second = static_cast<double>(report.statements_ok - before) / wall;
  for (const auto& [name, t] : cpu_after) m.cpu_share[name] = (t - cpu_before.at(name)) / wall;
  m.wrong_rows = report.wrong_row_counts;
  m.failures = report.failures.size();
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::string state;
  int sessions = 100, seconds = 10, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--state") state = argv[i + 1];
    if (a == "--sessions") sessions = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  LocalCluster cluster;
  std::string error;
  const bool ok =
      state.empty() ? cluster.Start(lanzhou::testing::BinaryDir() + "/cluster-bench-state", &error)
                    : cluster.Attach(state, &error);
  if (!ok) {
    std::fprintf(stderr, "cluster_bench: %s\n", error.c_str());
    return 1;
  }
  std::printf("%d sessions through HAProxy, %d s per run, alternating, %d rounds; %u processors\n",
              sessions, seconds, rounds, std::thread::hardware_concurrency());
  std::printf(
      "| round | replicas | statements/s | haproxy | replica 1 | replica 2 | galera 1+2+3 | client "
      "|\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (int round = 1; round <= rounds; ++round) {
    for (bool both : {false, true}) {
      Measured m = Measure(cluster, sessions, seconds, both);
      auto& c = m.cpu_share;
      std::printf("| %d | %d | %.0f | %.2f | %.2f | %.2f | %.2f | %.2f |%s\n", round, both ? 2 : 1,
                  m.per_second, c["haproxy"], c["middleware-1"], c["middleware-2"],
                  c["galera-1"] + c["galera-2"] + c["galera-3"], c["client"],
                  m.wrong_rows || m.failures ? " (errors!)" : "");
      std::fflush(stdout);
    }
  }
  std::string out;
  cluster.HaproxyCommand("enable server replicas/middleware-2", &out);
  return 0;
}
