// A cluster brought back from the worst: every node crashed (the cluster starts again from
// the node that committed the most, not from node 1), and a dump of one node restored into
// a fresh cluster. Each test starts clusters of its own on free ports.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "cluster/testing/local_cluster.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace {

using lanzhou::testing::LocalCluster;

// A cluster of the test's own in `dir`/name; the nodes run as mysql, so the folder must be
// reachable for that user.
bool StartOwn(const lanzhou::testing::TempDir& dir, const std::string& name, LocalCluster* cluster,
              std::string* error) {
  ::chmod(dir.path().c_str(), 0755);
  return cluster->Start(dir.File(name), error);
}

// Every row of every table of schema qvxf on `node`, as one checksum per table (wsrep_sync_wait:
// after every write the cluster committed).
std::string TableChecksums(const LocalCluster& cluster, int node) {
  std::string tables;
  EXPECT_TRUE(cluster.Sql(node,
                          "SELECT GROUP_CONCAT(table_name ORDER BY table_name) FROM "
                          "information_schema.tables WHERE table_schema = 'qvxf';",
                          &tables))
      << tables;
  while (!tables.empty() && tables.back() == '\n') tables.pop_back();
  std::string sums;
  EXPECT_TRUE(
      cluster.Sql(node, "SET SESSION wsrep_sync_wait = 1; CHECKSUM TABLE " + tables + ";", &sums))
      << sums;
  return sums;
}

TEST(ClusterRecoveryTest, AfterEveryNodeCrashedTheNodeThatCommittedMostStartsTheCluster) {
  lanzhou::testing::TempDir dir("lz-cluster-recovery");
  LocalCluster cluster;
  std::string error;
  ASSERT_TRUE(StartOwn(dir, "state", &cluster, &error)) << error;

  // Node 1 crashes first; a row is committed on the two left; then they crash too. Node 1
  // is behind them.
  ASSERT_TRUE(cluster.Kill("galera-1"));
  const std::string mark = std::to_string(std::chrono::system_clock::now().time_since_epoch() /
                                          std::chrono::microseconds(1));
  std::string out;
  ASSERT_TRUE(cluster.Sql(2,
                          "CREATE TABLE committed_marks (mark BIGINT PRIMARY KEY) ENGINE=InnoDB; "
                          "INSERT INTO committed_marks VALUES (" +
                              mark + ");",
                          &out))
      << out;
  ASSERT_TRUE(cluster.Kill("galera-2"));
  ASSERT_TRUE(cluster.Kill("galera-3"));
  for (int n : {1, 2, 3}) {
    EXPECT_EQ(lanzhou::testing::ReadFileText(
                  dir.File("state/galera-" + std::to_string(n) + "/data/grastate.dat"))
                  .find("safe_to_bootstrap: 1"),
              std::string::npos)
        << "node " << n << " is marked: the crash did not leave every node unmarked";
  }

  ASSERT_EQ(cluster.Run("start", &out), 0) << out;
  std::smatch first;
  ASSERT_TRUE(std::regex_search(
      out, first,
      std::regex("  (galera-[1-3]) started \\(pid [0-9]+\\), port [0-9]+, new cluster")))
      << out;
  EXPECT_NE(first[1].str(), "galera-1")
      << "the node that missed the last row started the cluster:\n"
      << out;
  for (int n : {1, 2, 3}) {
    ASSERT_TRUE(cluster.Sql(n,
                            "SET SESSION wsrep_sync_wait = 1; SELECT COUNT(*) FROM committed_marks "
                            "WHERE mark = " +
                                mark + ";",
                            &out))
        << out;
    EXPECT_EQ(std::atoi(out.c_str()), 1) << "node " << n << " lost the committed row";
  }
  ASSERT_EQ(cluster.Run("status", &out), 0) << out;
}

TEST(ClusterRecoveryTest, ADumpOfOneNodeRestoresEveryRowIntoAFreshCluster) {
  LocalCluster source;
  std::string error;
  ASSERT_TRUE(source.Attach(lanzhou::testing::FixtureClusterState(), &error)) << error;
  ASSERT_TRUE(source.StartMissing(&error)) << error;
  const std::string mark = std::to_string(std::chrono::system_clock::now().time_since_epoch() /
                                          std::chrono::microseconds(1));
  std::string out;
  ASSERT_TRUE(source.Sql(1,
                         "CREATE TABLE IF NOT EXISTS committed_marks (mark BIGINT PRIMARY KEY) "
                         "ENGINE=InnoDB; INSERT INTO committed_marks VALUES (" +
                             mark + ");",
                         &out))
      << out;
  lanzhou::testing::TempDir dir("lz-cluster-restore");
  const std::string dump = dir.File("qvxf.sql");
  // As the guide has it: one node's consistent snapshot, while the cluster serves.
  ASSERT_EQ(source.Run("dump 2 > '" + dump + "'", &out), 0) << out;
  const std::string expected = TableChecksums(source, 2);
  ASSERT_NE(expected.find("committed_marks"), std::string::npos) << expected;

  LocalCluster fresh;
  ASSERT_TRUE(StartOwn(dir, "fresh", &fresh, &error)) << error;
  ASSERT_EQ(fresh.Run("sql 1 < '" + dump + "'", &out), 0) << out;
  for (int n : {1, 2, 3}) {
    EXPECT_EQ(TableChecksums(fresh, n), expected) << "node " << n;
  }
}

}  // namespace
