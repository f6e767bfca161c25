// What losing a replica or a database node does to customers: 200 sessions run the usage
// query's statements through HAProxy on the cluster that the CTest fixture started; one
// service is killed (SIGKILL) under that load. Each test reports the statements that failed,
// the longest time until a session that failed worked again, and checks every result's rows
// against the database.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "cluster/testing/local_cluster.h"
#include "cluster/testing/session_load.h"

namespace {

using lanzhou::testing::LocalCluster;
using lanzhou::testing::SessionLoad;
using lanzhou::testing::SessionLoadOptions;
using std::chrono::seconds;

constexpr int kSessions = 200;
const char* const kCodes[] = {"m100x60", "m50left", "m49left", "m3rows"};

class ClusterFailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(cluster_.Attach(lanzhou::testing::FixtureClusterState(), &error)) << error;
    // A service an earlier test killed comes back first.
    ASSERT_TRUE(cluster_.StartMissing(&error)) << error;
    for (const char* code : kCodes) rows_[code] = RowsOf(code, 2);
  }

  // The usage rows of `code` as node `node` holds them, after every write the cluster
  // committed before (wsrep_sync_wait).
  int RowsOf(const std::string& code, int node) {
    std::string out;
    EXPECT_TRUE(cluster_.Sql(node,
                             "SET SESSION wsrep_sync_wait = 1; SELECT COUNT(*) FROM "
                             "InformationSheet WHERE 附加信息 = '" +
                                 code + "';",
                             &out))
        << out;
    return std::atoi(out.c_str());
  }

  void StartLoad(const std::string& prefix, int sessions = kSessions) {
    SessionLoadOptions o;
    o.port = cluster_.haproxy_port();
    o.sessions = sessions;
    o.usage_rows = rows_;
    // The replicas' logs outlive a test run: identities name this run.
    o.identity_prefix = prefix + std::to_string(::getpid()) + "-";
    load_ = std::make_unique<SessionLoad>(o);
    std::string error;
    ASSERT_TRUE(load_->Start(&error)) << error;
    ASSERT_TRUE(load_->WaitForRounds(2, seconds(120))) << "the sessions do not run";
    ASSERT_TRUE(load_->Snapshot().failures.empty()) << load_->Snapshot().failures[0].message;
  }

  // Whether `identity` opened its session on the replica whose log is `log`.
  static bool OpenedIn(const std::string& log, const std::string& identity) {
    return log.find("identity=" + identity + "\n") != std::string::npos;
  }

  // The node (1-3) a replica last connected to, by its log; 0 when none.
  int NodeInUse(const std::string& log) const {
    const std::string connected = "database qvxf: connected to 127.0.0.1:";
    const size_t last = log.rfind(connected);
    if (last == std::string::npos) return 0;
    const int port = std::atoi(log.c_str() + last + connected.size());
    for (size_t i = 0; i < cluster_.node_ports().size(); ++i) {
      if (cluster_.node_ports()[i] == port) return static_cast<int>(i) + 1;
    }
    return 0;
  }

  static void Print(const std::string& what, const SessionLoad::Report& r) {
    std::cout << what << ": " << r.failures.size() << " statements failed, " << r.sessions_recovered
              << " sessions worked again after a failure, longest " << r.longest_recovery.count()
              << " ms; " << r.statements_ok << " statements ran, " << r.wrong_row_counts
              << " with rows unlike the database's, " << r.reopen_attempts_failed
              << " reopen attempts failed\n";
  }

  LocalCluster cluster_;
  std::map<std::string, int> rows_;
  std::unique_ptr<SessionLoad> load_;
};

TEST_F(ClusterFailoverTest, AReplicaLossFailsOnlyItsSessionsOnceAndTheyReopenOnTheOtherReplica) {
  ASSERT_NO_FATAL_FAILURE(StartLoad("127.0.0.1+replica-loss"));
  const std::vector<std::string> before = load_->Identities();
  const std::string dead_log = cluster_.Log("middleware-1");
  int on_dead = 0;
  for (const std::string& id : before) on_dead += OpenedIn(dead_log, id) ? 1 : 0;
  ASSERT_GT(on_dead, 0) << "HAProxy sent no session to middleware-1";
  const int survivor = cluster_.Pid("middleware-2");

  ASSERT_TRUE(cluster_.Kill("middleware-1"));
  EXPECT_TRUE(load_->WaitUntilAllWork(seconds(60)));
  // Sessions that never failed have gone on too.
  EXPECT_TRUE(load_->WaitForRounds(2, seconds(60)));
  const SessionLoad::Report r = load_->Snapshot();
  load_->Stop();
  Print("middleware-1 killed under " + std::to_string(kSessions) + " sessions (" +
            std::to_string(on_dead) + " on it)",
        r);

  EXPECT_EQ(r.wrong_row_counts, 0);
  EXPECT_EQ(cluster_.Pid("middleware-2"), survivor);
  // Only the sessions on the dead replica failed, each once: the statement in flight or
  // the next; its next session works on the other replica.
  std::set<std::string> failed;
  for (const auto& f : r.failures) {
    EXPECT_TRUE(OpenedIn(dead_log, f.identity))
        << f.identity << " was not on middleware-1: " << f.message;
    EXPECT_TRUE(failed.insert(f.identity).second) << f.identity << " failed twice";
  }
  EXPECT_LE(static_cast<int>(r.failures.size()), on_dead);
  EXPECT_EQ(r.sessions_recovered, static_cast<int>(failed.size()));

  // Started again once HAProxy took it out, the replica is back in rotation when the start
  // returns: new sessions reach it at once.
  const auto until = std::chrono::steady_clock::now() + seconds(20);
  while (cluster_.ReplicaStatus("middleware-1") != "DOWN" &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(cluster_.ReplicaStatus("middleware-1"), "DOWN") << "HAProxy kept the dead replica";
  std::string error;
  ASSERT_TRUE(cluster_.StartMissing(&error)) << error;
  EXPECT_EQ(cluster_.ReplicaStatus("middleware-1"), "UP");
  EXPECT_EQ(cluster_.ReplicaStatus("middleware-2"), "UP");
}

TEST_F(ClusterFailoverTest, AGaleraNodeLossLosesNoCommittedRowAndStopsNoReplica) {
  ASSERT_NO_FATAL_FAILURE(StartLoad("127.0.0.1+node-loss"));
  const int replica_1 = cluster_.Pid("middleware-1");
  const int replica_2 = cluster_.Pid("middleware-2");

  // The node middleware-1's pooled connections lead to now (its hosts start at node 1,
  // middleware-2's at node 2; after an earlier loss it may have moved on).
  const std::string replica_1_log = cluster_.Log("middleware-1");
  int on_replica_1 = 0;
  for (const std::string& id : load_->Identities()) {
    on_replica_1 += OpenedIn(replica_1_log, id) ? 1 : 0;
  }
  ASSERT_GT(on_replica_1, 0) << "HAProxy sent no session to middleware-1";
  const int node = NodeInUse(replica_1_log);
  ASSERT_NE(node, 0) << replica_1_log;
  const bool replica_2_elsewhere = NodeInUse(cluster_.Log("middleware-2")) != node;
  const std::string dying = "galera-" + std::to_string(node);
  std::vector<int> others;
  for (int n : {1, 2, 3}) {
    if (n != node) others.push_back(n);
  }

  // A row committed on that node just before it dies.
  const std::string mark = std::to_string(std::chrono::system_clock::now().time_since_epoch() /
                                          std::chrono::microseconds(1));
  std::string out;
  ASSERT_TRUE(cluster_.Sql(node,
                           "CREATE TABLE IF NOT EXISTS committed_marks (mark BIGINT PRIMARY KEY) "
                           "ENGINE=InnoDB; INSERT INTO committed_marks VALUES (" +
                               mark + ");",
                           &out))
      << out;
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(cluster_.Kill(dying));
  EXPECT_TRUE(load_->WaitUntilAllWork(seconds(60)));
  EXPECT_TRUE(load_->WaitForRounds(2, seconds(60)));
  const SessionLoad::Report r = load_->Snapshot();
  load_->Stop();
  Print(dying + " killed under " + std::to_string(kSessions) + " sessions", r);

  EXPECT_EQ(cluster_.Pid("middleware-1"), replica_1);
  EXPECT_EQ(cluster_.Pid("middleware-2"), replica_2);
  EXPECT_EQ(r.wrong_row_counts, 0);
  // Only statements on connections open to that node when it died failed: in
  // middleware-1's sessions (middleware-2's connections were elsewhere, unless both had
  // moved to the same node), and at once, not later ones that went to the other nodes.
  // None may fail at all: idle pooled connections whose node went away are dropped before
  // use. Either way middleware-1 went on through a live node: what it logged after the kill
  // names a new connection to one.
  const std::string log_now = cluster_.Log("middleware-1");
  const std::string after_kill =
      log_now.size() >= replica_1_log.size() ? log_now.substr(replica_1_log.size()) : log_now;
  const int now_in_use = NodeInUse(after_kill);
  EXPECT_NE(now_in_use, 0) << "middleware-1 made no new connection after " << dying << " died";
  EXPECT_NE(now_in_use, node) << "middleware-1 still leads to " << dying;
  for (const auto& f : r.failures) {
    EXPECT_LT(f.at - killed, seconds(10)) << f.identity << ": " << f.message;
    if (replica_2_elsewhere) {
      EXPECT_TRUE(OpenedIn(replica_1_log, f.identity)) << f.identity << ": " << f.message;
    }
  }
  EXPECT_EQ(r.sessions_recovered, static_cast<int>(r.failures.size()));
  for (int other : others) {
    ASSERT_TRUE(cluster_.Sql(other,
                             "SET SESSION wsrep_sync_wait = 1; SELECT COUNT(*) FROM "
                             "committed_marks WHERE mark = " +
                                 mark + ";",
                             &out))
        << out;
    EXPECT_EQ(std::atoi(out.c_str()), 1) << "node " << other << " lacks the committed row";
    for (const auto& [code, rows] : rows_) EXPECT_EQ(RowsOf(code, other), rows) << code;
  }
}

}  // namespace
