// The cluster's Prometheus, on the cluster the CTest fixture started: it scrapes both
// replicas with the server package's alerting rules loaded, and a replica that dies shows as
// a firing LanzhouMiddlewareDown alert in its HTTP API until the replica is back. The test
// leaves the cluster as it found it (two replicas, every piece healthy).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "cluster/testing/local_cluster.h"
#include "testing/files.h"
#include "testing/shell.h"

namespace {

using lanzhou::testing::LocalCluster;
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

class ClusterAlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(cluster_.Attach(lanzhou::testing::FixtureClusterState(), &error)) << error;
    ASSERT_TRUE(cluster_.StartMissing(&error)) << error;
    ASSERT_NE(cluster_.prometheus_port(), 0) << "the cluster runs no Prometheus";
    reader_ = cluster_.state() + "/read-prometheus.py";
    ASSERT_TRUE(lanzhou::testing::WriteFileText(reader_, kReader));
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
            "' | /usr/bin/python3 '" + reader_ + "' " + kind,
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

  LocalCluster cluster_;
  std::string reader_;
};

TEST_F(ClusterAlertsTest, AKilledReplicaFiresItsDownAlertUntilItIsBack) {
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
