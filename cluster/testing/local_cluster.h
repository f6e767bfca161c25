// Test support: the cluster deployment of cluster/cluster (three Galera nodes, two middleware
// replicas at first, HAProxy, the supervisor) in a state folder, every port free and on
// 127.0.0.1. A LocalCluster either starts its own (Start, stopped when the object goes) or
// attaches to one a CTest fixture started (Attach). It reads the ports and pids the script
// writes.
#pragma once

#include <string>
#include <vector>

namespace lanzhou::testing {

class LocalCluster {
 public:
  LocalCluster() = default;
  LocalCluster(const LocalCluster&) = delete;
  LocalCluster& operator=(const LocalCluster&) = delete;
  ~LocalCluster();

  // Starts the whole deployment in `state` (bounded by the script's own waits); on failure
  // `*error` holds the script's output. The object stops it at the end.
  bool Start(const std::string& state, std::string* error);
  // Uses a deployment already running in `state`; false when its ports are not there.
  bool Attach(const std::string& state, std::string* error);
  // Starts whatever of the deployment does not run (a killed replica, say).
  bool StartMissing(std::string* error);
  void Stop();

  // Runs cluster/cluster `command` ("status", "add-replica", "dump 2 > file"...: redirections
  // may follow) on this cluster with `input` as its standard input; its exit status, and
  // what it wrote in `*output`.
  int Run(const std::string& command, std::string* output,
          const std::string& input = std::string()) const;

  int haproxy_port() const { return haproxy_port_; }
  int stats_port() const { return stats_port_; }
  // Prometheus' HTTP port (its API under /api/v1/); 0 when the cluster runs none.
  int prometheus_port() const { return prometheus_port_; }
  const std::vector<int>& node_ports() const { return client_ports_; }
  const std::vector<int>& replica_ports() const { return direct_ports_; }
  const std::vector<int>& metrics_ports() const { return metrics_ports_; }

  // The pid of a service ("middleware-1", "galera-2", "haproxy") from its pid file; 0 when
  // it does not run.
  int Pid(const std::string& service) const;
  // SIGKILL to a service; false when it did not run. By default the supervisor is told to
  // leave it down (cluster hold) until the next StartMissing.
  enum class AfterKill { kStaysDown, kSupervisorRestarts };
  bool Kill(const std::string& service, AfterKill after = AfterKill::kStaysDown) const;
  std::string Log(const std::string& service) const;
  // Runs SQL as the administrator on node `node` (1-3) in schema qvxf; what it printed
  // (tab-separated rows, no column names), or nullopt-like false with `*output` the error.
  bool Sql(int node, const std::string& sql, std::string* output) const;
  // Asks HAProxy's administration socket (a line such as "disable server
  // replicas/middleware-2"); false when it cannot be reached.
  bool HaproxyCommand(const std::string& line, std::string* output) const;
  // HAProxy's status of `replica` ("middleware-1"): "UP" while it sends new connections
  // to it, "UP 1/2" going down, "DOWN", "DOWN 1/2" coming back, "MAINT"...; empty when
  // HAProxy cannot be asked.
  std::string ReplicaStatus(const std::string& replica) const;

  const std::string& state() const { return state_; }

 private:
  std::string Script(const std::string& command) const;
  bool ReadPorts(std::string* error);

  std::string state_;
  bool owned_ = false;
  int haproxy_port_ = 0;
  int stats_port_ = 0;
  int prometheus_port_ = 0;
  std::vector<int> client_ports_;
  std::vector<int> direct_ports_;
  std::vector<int> metrics_ports_;
};

// The folder of the cluster that the CTest fixture starts for the cluster tests.
std::string FixtureClusterState();

}  // namespace lanzhou::testing
