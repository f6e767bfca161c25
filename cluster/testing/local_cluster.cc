/*
 * Drives the cluster/cluster script for tests. Every command goes through Script, which points the
 * script at this object's state folder, the binary folder and the pki folder, and runs it as one
 * shell line. Start and Attach both end in ReadPorts, which fills the port fields from the state
 * folder's ports file; Pid, Kill and Log read the pid and log files the script writes there. The
 * destructor stops the deployment only if this object started it. HaproxyCommand talks to
 * HAProxy's Unix socket directly, and ReplicaStatus parses its "show stat" CSV.
 */
#include "cluster/testing/local_cluster.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>

#include "testing/files.h"
#include "testing/paths.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace lanzhou::testing {
namespace {

// The numbers of a line "name=(a b c)" or "name=a" of the ports file.
std::vector<int> PortsOf(const std::string& ports, const std::string& name) {
  std::smatch m;
  // std::regex's ^ matches only the start of the whole text, so "(^|\n)" makes the name match at
  // the start of any line. For "client_ports=(3306 3307 3308)" group 2 is "3306 3307 3308", which
  // gives {3306, 3307, 3308}; "haproxy_port=8080" gives {8080}; a missing name gives an empty
  // vector.
  const std::regex line("(^|\n)" + name + "=\\(?([0-9 ]*)\\)?");
  std::vector<int> out;
  if (!std::regex_search(ports, m, line)) return out;
  std::istringstream numbers(m[2].str());
  for (int p; numbers >> p;) out.push_back(p);
  return out;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

// owned_ is set only by Start, so a deployment taken over with Attach keeps running after this
// object goes.
LocalCluster::~LocalCluster() {
  if (owned_) Stop();
}

std::string LocalCluster::Script(const std::string& command) const {
  // Every command carries the same state, binary and pki folders, so later commands such as stop,
  // hold or sql find the deployment that start made.
  return std::string(LANZHOU_CLUSTER_SCRIPT) + " " + command + " --state " + Quoted(state_) +
         " --bin " + Quoted(BinDir()) + " --pki " + Quoted(BinaryDir() + "/pki") +
         " --free-ports --haproxy-port 0";
}

bool LocalCluster::Start(const std::string& state, std::string* error) {
  state_ = state;
  owned_ = true;
  const ShellResult r = RunShellCapture(Script("start"));
  if (r.status != 0) {
    *error = "cluster/cluster start failed:\n" + r.output;
    return false;
  }
  return ReadPorts(error);
}

bool LocalCluster::Attach(const std::string& state, std::string* error) {
  state_ = state;
  return ReadPorts(error);
}

int LocalCluster::Run(const std::string& command, std::string* output,
                      const std::string& input) const {
  std::string line = Script(command);
  // The delimiter is quoted, so the shell expands nothing inside the input; an input line that
  // reads exactly END_OF_INPUT would end it early.
  if (!input.empty()) line += " <<'END_OF_INPUT'\n" + input + "\nEND_OF_INPUT\n";
  return RunShellCapture(line, output);
}

bool LocalCluster::StartMissing(std::string* error) {
  // Runs the same start command as Start but reads no ports and does not take ownership.
  const ShellResult r = RunShellCapture(Script("start"));
  if (r.status != 0) *error = r.output;
  return r.status == 0;
}

void LocalCluster::Stop() {
  if (!state_.empty()) RunShellCapture(Script("stop"));
}

bool LocalCluster::ReadPorts(std::string* error) {
  const std::string ports = ReadFileText(state_ + "/ports");
  client_ports_ = PortsOf(ports, "client_ports");
  direct_ports_ = PortsOf(ports, "direct_ports");
  metrics_ports_ = PortsOf(ports, "metrics_ports");
  // Single ports that are absent become 0; only a missing haproxy port fails the check below.
  const std::vector<int> haproxy = PortsOf(ports, "haproxy_port");
  haproxy_port_ = haproxy.empty() ? 0 : haproxy[0];
  const std::vector<int> stats = PortsOf(ports, "stats_port");
  stats_port_ = stats.empty() ? 0 : stats[0];
  const std::vector<int> prometheus = PortsOf(ports, "prometheus_port");
  prometheus_port_ = prometheus.empty() ? 0 : prometheus[0];
  // Replicas added later have ports there too.
  if (client_ports_.size() != 3 || direct_ports_.size() < 2 || haproxy_port_ == 0) {
    *error = "no cluster ports in " + state_ + "/ports: " + ports;
    return false;
  }
  return true;
}

int LocalCluster::Pid(const std::string& service) const {
  const int pid = std::atoi(ReadFileText(state_ + "/" + service + ".pid").c_str());
  // Signal 0 only probes whether the process exists. An unreadable or stale pid file (atoi gives
  // 0, or no such process) yields 0.
  return pid > 0 && ::kill(pid, 0) == 0 ? pid : 0;
}

bool LocalCluster::Kill(const std::string& service, AfterKill after) const {
  const int pid = Pid(service);
  if (pid == 0) return false;
  std::string output;
  // The hold is sent before the kill so the supervisor does not restart the service; if the hold
  // fails, no signal is sent.
  if (after == AfterKill::kStaysDown && Run("hold " + service, &output) != 0) return false;
  return ::kill(pid, SIGKILL) == 0;
}

std::string LocalCluster::Log(const std::string& service) const {
  // rfind at position 0 is a prefix test: Galera nodes keep error.log in their own folder, and
  // other services keep <service>.log in the state folder.
  const bool node = service.rfind("galera-", 0) == 0;
  return ReadFileText(state_ + "/" + service + (node ? "/error.log" : ".log"));
}

bool LocalCluster::Sql(int node, const std::string& sql, std::string* output) const {
  return Run("sql " + std::to_string(node), output, sql) == 0;
}

bool LocalCluster::HaproxyCommand(const std::string& line, std::string* output) const {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = state_ + "/haproxy.sock";
  // sun_path must also hold the terminating NUL, hence the >= check.
  if (fd < 0 || path.size() >= sizeof addr.sun_path) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::strcpy(addr.sun_path, path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const std::string request = line + "\n";
  ok = ok && ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  output->clear();
  char buffer[4096];
  // Reads until HAProxy closes the connection (read returns 0) or a read fails; a failed read does
  // not change the result.
  for (ssize_t n; ok && (n = ::read(fd, buffer, sizeof buffer)) > 0;) output->append(buffer, n);
  ::close(fd);
  return ok;
}

std::string LocalCluster::ReplicaStatus(const std::string& replica) const {
  std::string stat;
  if (!HaproxyCommand("show stat", &stat)) return "";
  // CSV: proxy, server, ... the 18th field the status.
  std::istringstream lines(stat);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    // fields[17] is the 18th field; only rows of the "replicas" backend are considered.
    if (fields.size() > 17 && fields[0] == "replicas" && fields[1] == replica) {
      return fields[17];
    }
  }
  return "";
}

std::string FixtureClusterState() { return BinaryDir() + "/cluster-test-state"; }

}  // namespace lanzhou::testing
