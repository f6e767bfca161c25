// What losing a replica or a database node, or upgrading the replicas, does to customers:
// 200 sessions run the usage query's statements through HAProxy on the cluster that the
// CTest fixture started; one service is killed (SIGKILL), a node cut off from its group, or
// the replicas replaced one at a time (cluster upgrade), under that load. Each test reports
// the statements that failed, the longest time until a session that failed worked again and
// the statements' 99th percentile during the event, and checks every result's rows
// against the database.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <regex>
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

  void StartLoad(const std::string& prefix, int sessions = kSessions, bool keep = false) {
    SessionLoadOptions o;
    o.port = cluster_.haproxy_port();
    o.sessions = sessions;
    o.keep_sessions = keep;
    o.usage_rows = rows_;
    // The replicas' logs outlive a test run: identities name this run.
    o.identity_prefix = prefix + std::to_string(::getpid()) + "-";
    load_ = std::make_unique<SessionLoad>(o);
    std::string error;
    ASSERT_TRUE(load_->Start(&error)) << error;
    ASSERT_TRUE(load_->WaitForRounds(2, seconds(120))) << "the sessions do not run";
    ASSERT_TRUE(load_->Snapshot().failures.empty()) << load_->Snapshot().failures[0].message;
  }

  // The client connections that HAProxy's `log` says it cut because their replica was marked
  // down (`on-marked-down shutdown-sessions`: termination state "D" and another letter).
  static int CutAsDown(const std::string& log) {
    static const std::regex kCut(
        R"(\] middleware replicas/middleware-[0-9]+ [-0-9/+]+ \+?[0-9]+ D)");
    int cut = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), kCut); it != std::sregex_iterator();
         ++it) {
      ++cut;
    }
    return cut;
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

  // The 99th percentile of the statements that started from `since` on, and of those in the
  // 10 s before, printed.
  void PrintP99(const std::string& what, std::chrono::steady_clock::time_point since) const {
    const auto during = load_->LatencyQuantile(0.99, since, std::chrono::steady_clock::now());
    const auto before = load_->LatencyQuantile(0.99, since - seconds(10), since);
    std::cout << what << ": p99 of the statements meanwhile " << during.count() / 1000.0
              << " ms, in the 10 s before " << before.count() / 1000.0 << " ms\n";
  }

  // A row committed on `node`, to be found on every node later.
  std::string CommitMark(int node) {
    const std::string mark = std::to_string(std::chrono::system_clock::now().time_since_epoch() /
                                            std::chrono::microseconds(1));
    std::string out;
    EXPECT_TRUE(cluster_.Sql(node,
                             "CREATE TABLE IF NOT EXISTS committed_marks (mark BIGINT PRIMARY "
                             "KEY) ENGINE=InnoDB; INSERT INTO committed_marks VALUES (" +
                                 mark + ");",
                             &out))
        << out;
    return mark;
  }

  // Node `node` has the row `mark` and every usage row.
  void ExpectCommitted(int node, const std::string& mark) {
    std::string out;
    ASSERT_TRUE(cluster_.Sql(node,
                             "SET SESSION wsrep_sync_wait = 1; SELECT COUNT(*) FROM "
                             "committed_marks WHERE mark = " +
                                 mark + ";",
                             &out))
        << out;
    EXPECT_EQ(std::atoi(out.c_str()), 1) << "node " << node << " lacks the committed row";
    for (const auto& [code, rows] : rows_) EXPECT_EQ(RowsOf(code, node), rows) << code;
  }

  // The value of the status variable `name` on `node`; empty when it cannot be asked.
  std::string Status(int node, const std::string& name) const {
    std::string out;
    if (!cluster_.Sql(node, "SHOW STATUS LIKE '" + name + "';", &out)) return "";
    const size_t tab = out.find('\t');
    if (tab == std::string::npos) return "";
    const size_t end = out.find('\n', tab);
    return out.substr(tab + 1, end == std::string::npos ? std::string::npos : end - tab - 1);
  }

  // Waits up to `timeout` until `name` on `node` is `value`.
  bool AwaitStatus(int node, const std::string& name, const std::string& value,
                   std::chrono::seconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (Status(node, name) != value) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
  }

  // Print, with the sessions the library moved and the p99 of the statements during it.
  static void PrintEvent(const std::string& what, const SessionLoad::Report& r,
                         std::chrono::microseconds p99) {
    Print(what, r);
    std::cout << what << ": " << r.sessions_moved << " sessions moved to another replica; p99 "
              << p99.count() / 1000.0 << " ms\n";
  }

  LocalCluster cluster_;
  std::map<std::string, int> rows_;
  std::unique_ptr<SessionLoad> load_;
};

// Whether sessions are opened again after a failed statement (as the program's next press
// does) or kept (as a program that opened one runs every press on it), a replica's loss
// fails no statement: each session on it moves to the other replica within the statement.
TEST_F(ClusterFailoverTest, AReplicaLossFailsNoStatementAndItsSessionsMoveToTheOtherReplica) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "sessions kept" : "sessions opened again");
    ASSERT_NO_FATAL_FAILURE(StartLoad(
        keep ? "127.0.0.1+replica-loss-kept" : "127.0.0.1+replica-loss", kSessions, keep));
    const std::vector<std::string> before = load_->Identities();
    const std::string dead_log = cluster_.Log("middleware-1");
    int on_dead = 0;
    for (const std::string& id : before) on_dead += OpenedIn(dead_log, id) ? 1 : 0;
    ASSERT_GT(on_dead, 0) << "HAProxy sent no session to middleware-1";
    const int survivor = cluster_.Pid("middleware-2");

    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(cluster_.Kill("middleware-1"));
    // Every session, those that were on it too, goes on.
    EXPECT_TRUE(load_->WaitForRounds(4, seconds(60)));
    const SessionLoad::Report r = load_->Snapshot();
    const auto p99 = load_->Quantile(0.99, killed);
    load_->Stop();
    PrintEvent("middleware-1 killed under " + std::to_string(kSessions) + " sessions (" +
                   std::to_string(on_dead) + " on it" + (keep ? ", kept" : "") + ")",
               r, p99);

    EXPECT_EQ(r.wrong_row_counts, 0);
    EXPECT_EQ(cluster_.Pid("middleware-2"), survivor);
    EXPECT_TRUE(r.failures.empty()) << r.failures.size() << " failed, the first "
                                    << r.failures[0].identity << ": " << r.failures[0].message;
    EXPECT_EQ(r.sessions_moved, on_dead);

    // Started again once HAProxy took it out, the replica is back in rotation when the
    // start returns: new sessions reach it at once.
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
}

// cluster upgrade under the same load: each replica in turn drains (HAProxy sends it no new
// connection and cuts none of its open ones; its sessions move to the other), starts again
// and is taken back. No statement fails.
TEST_F(ClusterFailoverTest, ARollingUpgradeOfBothReplicasFailsNoStatement) {
  ASSERT_NO_FATAL_FAILURE(StartLoad("127.0.0.1+upgrade", kSessions, true));
  const int replica_1 = cluster_.Pid("middleware-1");
  const int replica_2 = cluster_.Pid("middleware-2");

  const size_t haproxy_log_before = cluster_.Log("haproxy").size();
  const auto started = std::chrono::steady_clock::now();
  std::string out;
  ASSERT_EQ(cluster_.Run("upgrade", &out), 0) << out;
  // A draining replica is only kept from new connections (NOLB): HAProxy cuts none of those
  // open to it, so statements in flight on it finish there.
  const std::string haproxy_log = cluster_.Log("haproxy");
  EXPECT_EQ(CutAsDown(haproxy_log.substr(std::min(haproxy_log_before, haproxy_log.size()))), 0);
  for (const char* name : {"middleware-1", "middleware-2"}) {
    EXPECT_NE(out.find(std::string(name) + " taken out of rotation (HAProxy: NOLB)"),
              std::string::npos)
        << out;
  }
  EXPECT_TRUE(load_->WaitForRounds(4, seconds(60)));
  const SessionLoad::Report r = load_->Snapshot();
  const auto p99 = load_->Quantile(0.99, started);
  load_->Stop();
  PrintEvent(
      "both replicas upgraded one at a time under " + std::to_string(kSessions) + " kept sessions",
      r, p99);

  EXPECT_EQ(r.wrong_row_counts, 0);
  EXPECT_TRUE(r.failures.empty()) << r.failures.size() << " failed, the first "
                                  << r.failures[0].identity << ": " << r.failures[0].message;
  // Both run anew; every session moved at least once (those of the first replica twice).
  for (const auto& [name, before] :
       {std::pair{"middleware-1", replica_1}, std::pair{"middleware-2", replica_2}}) {
    EXPECT_NE(cluster_.Pid(name), 0) << name;
    EXPECT_NE(cluster_.Pid(name), before) << name << " was not started again";
    EXPECT_EQ(cluster_.ReplicaStatus(name), "UP") << name;
    EXPECT_NE(cluster_.Log(name).find("draining: /healthz answers 503"), std::string::npos)
        << name << " was not drained";
  }
  EXPECT_GE(r.sessions_moved, kSessions);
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
  const std::string mark = CommitMark(node);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(cluster_.Kill(dying));
  EXPECT_TRUE(load_->WaitUntilAllWork(seconds(60)));
  EXPECT_TRUE(load_->WaitForRounds(2, seconds(60)));
  const SessionLoad::Report r = load_->Snapshot();
  const std::string what = dying + " killed under " + std::to_string(kSessions) + " sessions";
  PrintP99(what, killed);
  load_->Stop();
  Print(what, r);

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
  // The statements in flight on the dead node's connections run again on a live node: no
  // session sees a failure.
  EXPECT_TRUE(r.failures.empty()) << r.failures.size() << " failed, the first "
                                  << r.failures[0].identity << ": " << r.failures[0].message;
  for (const auto& f : r.failures) {
    EXPECT_LT(f.at - killed, seconds(10)) << f.identity << ": " << f.message;
    if (replica_2_elsewhere) {
      EXPECT_TRUE(OpenedIn(replica_1_log, f.identity)) << f.identity << ": " << f.message;
    }
  }
  EXPECT_EQ(r.sessions_recovered, static_cast<int>(r.failures.size()));
  for (int other : others) ASSERT_NO_FATAL_FAILURE(ExpectCommitted(other, mark));
}

// A node cut off from its group (its group traffic dropped: gmcast.isolate) loses its quorum:
// it keeps its client connections and refuses their statements (error 1047) until it is let
// back. The replicas' statements on it run again on a ready node and no session sees a
// failure; new connections skip it. Let back, it rejoins with everything committed.
TEST_F(ClusterFailoverTest, ANodeCutOffFromItsGroupFailsNoStatement) {
  ASSERT_NO_FATAL_FAILURE(StartLoad("127.0.0.1+node-cut-off"));
  const int replica_1 = cluster_.Pid("middleware-1");
  const int replica_2 = cluster_.Pid("middleware-2");
  const std::string replica_1_log = cluster_.Log("middleware-1");
  const int node = NodeInUse(replica_1_log);
  ASSERT_NE(node, 0) << replica_1_log;
  const int other = node % 3 + 1;
  const std::string mark = CommitMark(node);

  const auto cut = std::chrono::steady_clock::now();
  std::string out;
  ASSERT_TRUE(cluster_.Sql(node, "SET GLOBAL wsrep_provider_options = 'gmcast.isolate=1';", &out))
      << out;
  const bool lost_quorum = AwaitStatus(node, "wsrep_cluster_status", "non-Primary", seconds(60));
  const bool others_went_on = AwaitStatus(other, "wsrep_cluster_size", "2", seconds(60));
  // The load meets the node without its quorum.
  EXPECT_TRUE(load_->WaitForRounds(2, seconds(60)));
  ASSERT_TRUE(cluster_.Sql(node, "SET GLOBAL wsrep_provider_options = 'gmcast.isolate=0';", &out))
      << out;
  EXPECT_TRUE(lost_quorum) << "galera-" << node << " kept its quorum when cut off";
  EXPECT_TRUE(others_went_on) << "the other nodes did not go on without galera-" << node;
  // Let back, the cluster is whole again before the next test.
  EXPECT_TRUE(AwaitStatus(node, "wsrep_local_state_comment", "Synced", seconds(120)));
  EXPECT_TRUE(AwaitStatus(other, "wsrep_cluster_size", "3", seconds(120)));
  EXPECT_TRUE(load_->WaitForRounds(2, seconds(60)));
  const SessionLoad::Report r = load_->Snapshot();
  const std::string what = "galera-" + std::to_string(node) + " cut off from its group under " +
                           std::to_string(kSessions) + " sessions";
  PrintP99(what, cut);
  load_->Stop();
  Print(what, r);

  EXPECT_EQ(cluster_.Pid("middleware-1"), replica_1);
  EXPECT_EQ(cluster_.Pid("middleware-2"), replica_2);
  EXPECT_EQ(r.wrong_row_counts, 0);
  EXPECT_TRUE(r.failures.empty()) << r.failures.size() << " failed, the first "
                                  << r.failures[0].identity << ": " << r.failures[0].message;
  // The replica met the refusal and went on elsewhere.
  const std::string log_now = cluster_.Log("middleware-1");
  const std::string after_cut =
      log_now.size() >= replica_1_log.size() ? log_now.substr(replica_1_log.size()) : log_now;
  EXPECT_NE(after_cut.find("is not ready; dropped its connections"), std::string::npos)
      << after_cut;
  for (int n : {1, 2, 3}) ASSERT_NO_FATAL_FAILURE(ExpectCommitted(n, mark));
}

}  // namespace
