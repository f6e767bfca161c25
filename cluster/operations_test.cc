// The cluster as its operator runs it, on the cluster the CTest fixture started: what
// `cluster status` says of each piece and its exit status, HAProxy's connection log and
// stats page, the supervisor that starts a dead piece again, replicas added and removed
// while the others serve, and the cluster's Prometheus alerting on a replica that died. Every
// test leaves the cluster as it found it (two replicas, every piece healthy).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/testing/local_cluster.h"
#include "cluster/testing/session_load.h"
#include "testing/files.h"
#include "testing/shell.h"

namespace {

using lanzhou::testing::LocalCluster;
using lanzhou::testing::ReadFileText;
using lanzhou::testing::SessionLoad;
using lanzhou::testing::SessionLoadOptions;
using std::chrono::seconds;

// Whether `condition` holds within `timeout`, asked every 200 ms.
bool Within(seconds timeout, const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// The line `cluster status` printed for `piece`; empty when none.
std::string LineOf(const std::string& status, const std::string& piece) {
  std::smatch m;
  const std::regex line("(^|\n)  (" + piece + " [^\n]*)");
  return std::regex_search(status, m, line) ? m[2].str() : std::string();
}

// Reads Prometheus' JSON answers with the system's python3.
constexpr char kReader[] = R"py(
import json, sys
answer = json.load(sys.stdin)
assert answer["status"] == "success", answer
if sys.argv[1] == "alerts":
    for a in answer["data"]["alerts"]:
        print(a["labels"]["alertname"], a["labels"].get("replica", "-"), a["state"])
else:
    for s in answer["data"]["result"]:
        print(s["metric"].get("replica", "-"), s["value"][1])
)py";

class ClusterOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(cluster_.Attach(lanzhou::testing::FixtureClusterState(), &error)) << error;
    ASSERT_TRUE(cluster_.StartMissing(&error)) << error;
  }

  int Status(std::string* output) const { return cluster_.Run("status", output); }

  // The usage rows of `code` on node 1, for a session load to compare with.
  int RowsOf(const std::string& code) const {
    std::string out;
    EXPECT_TRUE(cluster_.Sql(1,
                             "SET SESSION wsrep_sync_wait = 1; SELECT COUNT(*) FROM "
                             "InformationSheet WHERE 附加信息 = '" +
                                 code + "';",
                             &out))
        << out;
    return std::atoi(out.c_str());
  }

  std::unique_ptr<SessionLoad> StartLoad(const std::string& prefix, int sessions) {
    SessionLoadOptions o;
    o.port = cluster_.haproxy_port();
    o.sessions = sessions;
    o.usage_rows = {{"m3rows", RowsOf("m3rows")}};
    o.identity_prefix = prefix + std::to_string(::getpid()) + "-";
    auto load = std::make_unique<SessionLoad>(o);
    std::string error;
    EXPECT_TRUE(load->Start(&error)) << error;
    EXPECT_TRUE(load->WaitForRounds(2, seconds(60)));
    return load;
  }

  // GET `path` of Prometheus' API on loopback (with curl's `arguments`), read by kReader as
  // `kind` ("alerts": one line "alertname replica state" per alert; "query": one line
  // "replica value" per series); each line once.
  std::set<std::string> Ask(const std::string& path, const std::string& kind,
                            const std::string& arguments = std::string()) const {
    std::string out;
    const int status = lanzhou::testing::RunShellCapture(
        "curl -sfG " + arguments +
            " 'http://127.0.0.1:" + std::to_string(cluster_.prometheus_port()) + path +
            "' | /usr/bin/python3 '" + Reader() + "' " + kind,
        &out);
    std::set<std::string> lines;
    if (status != 0) return lines;
    size_t start = 0;
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.insert(out.substr(start, end - start));
    }
    return lines;
  }

  std::set<std::string> DownAlerts() const {
    std::set<std::string> down;
    for (const std::string& line : Ask("/api/v1/alerts", "alerts")) {
      if (line.rfind("LanzhouMiddlewareDown ", 0) == 0) down.insert(line);
    }
    return down;
  }

  // kReader in the state folder.
  std::string Reader() const {
    const std::string path = cluster_.state() + "/read-prometheus.py";
    EXPECT_TRUE(lanzhou::testing::WriteFileText(path, kReader));
    return path;
  }

  LocalCluster cluster_;
};

// Each piece the tests stop: a replica and a Galera node.
const char* const kPieces[] = {"middleware-2", "galera-3"};

TEST_F(ClusterOperationsTest, StatusNamesEachPiecesHealthAndFailsWhileOneIsDown) {
  std::string status;
  ASSERT_EQ(Status(&status), 0) << status;
  for (const char* node : {"galera-1", "galera-2", "galera-3"}) {
    EXPECT_TRUE(std::regex_search(
        LineOf(status, node), std::regex("healthy +pid [0-9]+, .*Synced, cluster size 3, Primary")))
        << status;
  }
  for (const char* replica : {"middleware-1", "middleware-2"}) {
    EXPECT_TRUE(std::regex_search(LineOf(status, replica),
                                  std::regex("healthy +pid [0-9]+, .*/healthz HTTP/1.1 200 OK")))
        << status;
  }
  EXPECT_NE(LineOf(status, "haproxy").find("replicas: middleware-1 UP, middleware-2 UP"),
            std::string::npos)
      << status;
  EXPECT_TRUE(std::regex_search(LineOf(status, "supervisor"), std::regex("healthy +pid [0-9]+")))
      << status;

  for (const std::string piece : kPieces) {
    SCOPED_TRACE(piece);
    ASSERT_TRUE(cluster_.Kill(piece));
    const bool node = piece.rfind("galera-", 0) == 0;
    // What the rest of the cluster sees of it: the other nodes count two, HAProxy marks the
    // replica DOWN.
    const std::string seen_by = node ? "galera-1" : "haproxy";
    const std::string seen = node ? "Synced, cluster size 2, Primary" : "middleware-2 DOWN";
    EXPECT_TRUE(Within(seconds(30), [&] {
      return Status(&status) != 0 && LineOf(status, seen_by).find(seen) != std::string::npos;
    })) << status;
    EXPECT_TRUE(std::regex_search(LineOf(status, piece), std::regex("does not run"))) << status;
    EXPECT_NE(Status(&status), 0) << status;
    // Held: the supervisor has left it down meanwhile.
    EXPECT_EQ(cluster_.Pid(piece), 0);

    std::string error;
    ASSERT_TRUE(cluster_.StartMissing(&error)) << error;
    EXPECT_TRUE(Within(seconds(30), [&] { return Status(&status) == 0; })) << status;
  }
}

TEST_F(ClusterOperationsTest, TheSupervisorStartsAgainAPieceThatDied) {
  for (const std::string piece : kPieces) {
    SCOPED_TRACE(piece);
    const int before = cluster_.Pid(piece);
    ASSERT_NE(before, 0);
    ASSERT_TRUE(cluster_.Kill(piece, LocalCluster::AfterKill::kSupervisorRestarts));
    std::string status;
    // A node rejoins with the write sets it missed (IST): well within two minutes.
    EXPECT_TRUE(Within(seconds(180),
                       [&] {
                         const int now = cluster_.Pid(piece);
                         return now != 0 && now != before && Status(&status) == 0;
                       }))
        << status << ReadFileText(cluster_.state() + "/supervisor.log");
    EXPECT_NE(ReadFileText(cluster_.state() + "/supervisor.log")
                  .find(piece + " does not run: starting it again"),
              std::string::npos);
  }
}

// A replica that cannot start (another program holds its port) is tried again and again, each
// attempt twice as long after the one before; it starts once the port is free.
TEST_F(ClusterOperationsTest, TheSupervisorBacksOffFromAPieceThatKeepsFailing) {
  const std::string log = cluster_.state() + "/supervisor.log";
  const size_t before = ReadFileText(log).size();
  ASSERT_TRUE(cluster_.Kill("middleware-2"));
  const int port = cluster_.replica_ports()[1];
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_TRUE(Within(seconds(10),
                     [&] { return ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0; }))
      << "port " << port;
  ASSERT_EQ(::listen(fd, 8), 0);
  // No longer held: the supervisor takes it up.
  ASSERT_TRUE(std::filesystem::remove(cluster_.state() + "/middleware-2.hold"));

  // The delays it announces, attempt after attempt.
  const std::regex attempt(
      "middleware-2 does not run: starting it again \\(the next attempt no "
      "sooner than in ([0-9]+) s\\)");
  std::vector<int> delays;
  EXPECT_TRUE(Within(seconds(60), [&] {
    const std::string since = ReadFileText(log).substr(before);
    delays.clear();
    for (std::sregex_iterator i(since.begin(), since.end(), attempt), end; i != end; ++i) {
      delays.push_back(std::stoi((*i)[1].str()));
    }
    return delays.size() >= 4;
  })) << ReadFileText(log).substr(before);
  for (size_t i = 1; i < delays.size(); ++i) {
    EXPECT_EQ(delays[i], std::min(2 * delays[i - 1], 60)) << ReadFileText(log).substr(before);
  }
  EXPECT_EQ(cluster_.Pid("middleware-2"), 0);

  ::close(fd);
  std::string status;
  EXPECT_TRUE(Within(seconds(120), [&] { return Status(&status) == 0; })) << status;
}

TEST_F(ClusterOperationsTest, HaproxyLogsEachConnectionWithItsTimeAndServesItsStatsPage) {
  // A connection through HAProxy, known in its log by the client's port.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(cluster_.haproxy_port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sockaddr_in from{};
  socklen_t length = sizeof from;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &length), 0);
  ::close(fd);
  const std::regex line(
      "(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]+"
      "[+-][0-9]{2}:[0-9]{2} 127\\.0\\.0\\.1:" +
      std::to_string(ntohs(from.sin_port)) +
      " \\[[^\\]]+\\] middleware replicas/middleware-[0-9]+ ");
  const std::string log = cluster_.state() + "/haproxy.log";
  EXPECT_TRUE(Within(seconds(10), [&] { return std::regex_search(ReadFileText(log), line); }))
      << ReadFileText(log);

  // The stats page, on the loopback port the state folder names, as the guide asks for it.
  ASSERT_NE(cluster_.stats_port(), 0);
  std::string csv;
  ASSERT_EQ(
      lanzhou::testing::RunShellCapture(
          "curl -s \"http://127.0.0.1:" + std::to_string(cluster_.stats_port()) + "/;csv\"", &csv),
      0);
  for (const char* replica : {"middleware-1", "middleware-2"}) {
    EXPECT_TRUE(std::regex_search(
        csv, std::regex(std::string("\nreplicas,") + replica + ",([^,\n]*,){15}UP,")))
        << csv;
  }
}

TEST_F(ClusterOperationsTest, ReplicasAddedAndRemovedWhileTheOthersServeTheirSessions) {
  const int replica_1 = cluster_.Pid("middleware-1");
  const int replica_2 = cluster_.Pid("middleware-2");
  const int haproxy = cluster_.Pid("haproxy");
  // Sessions on the two replicas, running throughout.
  std::unique_ptr<SessionLoad> steady = StartLoad("127.0.0.1+steady", 20);

  std::string out;
  ASSERT_EQ(cluster_.Run("add-replica", &out), 0) << out;
  EXPECT_NE(out.find("middleware-3 added"), std::string::npos) << out;
  std::string status;
  EXPECT_EQ(Status(&status), 0) << status;
  EXPECT_NE(LineOf(status, "haproxy").find("middleware-3 UP"), std::string::npos) << status;
  EXPECT_NE(LineOf(status, "middleware-3").find("200 OK"), std::string::npos) << status;
  // New sessions reach it: it has the fewest connections.
  {
    std::unique_ptr<SessionLoad> late = StartLoad("127.0.0.1+late", 6);
    int on_new = 0;
    const std::string log = cluster_.Log("middleware-3");
    for (const std::string& id : late->Identities()) {
      on_new += log.find("identity=" + id + "\n") != std::string::npos ? 1 : 0;
    }
    EXPECT_GT(on_new, 0) << "HAProxy sent no new session to middleware-3";
    late->Stop();
  }

  ASSERT_EQ(cluster_.Run("remove-replica 3", &out), 0) << out;
  EXPECT_EQ(cluster_.Pid("middleware-3"), 0);
  EXPECT_EQ(Status(&status), 0) << status;
  EXPECT_EQ(LineOf(status, "middleware-3"), "") << status;
  EXPECT_EQ(LineOf(status, "haproxy").find("middleware-3"), std::string::npos) << status;
  // Removed from HAProxy itself, and from the configuration its next start reads.
  ASSERT_TRUE(cluster_.HaproxyCommand("show stat", &out));
  EXPECT_EQ(out.find("middleware-3"), std::string::npos) << out;
  EXPECT_EQ(ReadFileText(cluster_.state() + "/haproxy.cfg").find("middleware-3"),
            std::string::npos);

  EXPECT_TRUE(steady->WaitForRounds(2, seconds(60)));
  const SessionLoad::Report r = steady->Snapshot();
  steady->Stop();
  EXPECT_TRUE(r.failures.empty()) << r.failures[0].identity << ": " << r.failures[0].message;
  EXPECT_EQ(r.wrong_row_counts, 0);
  EXPECT_EQ(cluster_.Pid("middleware-1"), replica_1);
  EXPECT_EQ(cluster_.Pid("middleware-2"), replica_2);
  EXPECT_EQ(cluster_.Pid("haproxy"), haproxy);
}

// The cluster's Prometheus scrapes both replicas with the server package's alerting rules: a
// replica that dies is a firing LanzhouMiddlewareDown alert in its HTTP API until it is back.
TEST_F(ClusterOperationsTest, PrometheusAlertsOnAKilledReplicaUntilItIsBack) {
  ASSERT_NE(cluster_.prometheus_port(), 0) << "the cluster runs no Prometheus";
  // Both replicas scraped and up, and no replica alerted as down.
  const std::set<std::string> both_up = {"middleware-1 1", "middleware-2 1"};
  std::set<std::string> seen;
  EXPECT_TRUE(Within(seconds(60),
                     [&] {
                       seen = Ask("/api/v1/query", "query",
                                  "--data-urlencode 'query=up{job=\"lanzhou-middleware\"}'");
                       return seen == both_up && DownAlerts().empty();
                     }))
      << ::testing::PrintToString(seen) << ::testing::PrintToString(DownAlerts());

  ASSERT_TRUE(cluster_.Kill("middleware-2"));
  // Pending first, then firing once it stayed down for the rule's `for:`; only for the
  // replica that died.
  const std::set<std::string> firing = {"LanzhouMiddlewareDown middleware-2 firing"};
  EXPECT_TRUE(Within(seconds(60), [&] { return (seen = DownAlerts()) == firing; }))
      << ::testing::PrintToString(seen);

  std::string error;
  ASSERT_TRUE(cluster_.StartMissing(&error)) << error;
  EXPECT_TRUE(Within(seconds(60), [&] { return (seen = DownAlerts()).empty(); }))
      << ::testing::PrintToString(seen);
  std::string status;
  EXPECT_TRUE(Within(seconds(30), [&] { return cluster_.Run("status", &status) == 0; })) << status;
}

}  // namespace
