// The real lanzhou-query program, on a virtual display, queries m100x60 through HAProxy on
// the cluster deployment (three Galera nodes, two middleware replicas) and writes its
// workbook, which xlrd reads back: with both replicas up, and with the replica its session
// is on killed once the session is open.
//
// The program takes the demo deployment's fixed HTTPS and address-service ports from its
// build, so the test runs again inside a private network namespace of its own, where it
// starts the demo services on those ports and a cluster of its own on free ports; the
// configuration text names HAProxy's port. Making the namespace and running the nodes as
// their own user (mysql) needs root; without root, xdotool or Xvfb the test is skipped.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "cluster/testing/local_cluster.h"
#include "demo/testing/local_deployment.h"
#include "demo/testing/window_close.h"
#include "deploy/deployment.h"
#include "platform/xl/testing/xls_reader.h"
#include "testing/files.h"
#include "testing/network_namespace.h"
#include "testing/paths.h"
#include "testing/shell.h"

namespace {

namespace fs = std::filesystem;
using lanzhou::testing::ChildProcess;
using lanzhou::testing::ReadFileText;
using lanzhou::testing::RunShell;
using lanzhou::testing::RunShellCapture;

constexpr char kInside[] = "LANZHOU_CLUSTER_TEST_IN_NETWORK_NAMESPACE";

// Runs this test again in a private network namespace and judges by its result.
void RunAgainInOwnNetwork() {
  const lanzhou::Deployment compiled = lanzhou::CompiledDeployment();
  if (lanzhou::testing::LocalhostPort(compiled.primary_host) == 0 ||
      compiled.probe_host != "localhost") {
    GTEST_SKIP() << "the build's deployment is not the local demo deployment";
  }
  if (::geteuid() != 0 || RunShell("unshare -n true 2>/dev/null") != 0) {
    GTEST_SKIP() << "a private network namespace with the nodes' own user needs root";
  }
  if (RunShell("command -v xdotool >/dev/null && command -v Xvfb >/dev/null && "
               "command -v haproxy >/dev/null && command -v mariadbd >/dev/null") != 0) {
    GTEST_SKIP() << "xdotool, Xvfb, haproxy and mariadbd are needed";
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const lanzhou::testing::NamespaceRun run =
      lanzhou::testing::RunTestInNetworkNamespace(filter, kInside, "-n");
  EXPECT_TRUE(run.passed()) << run.output;
}

// How the replica that the press's session reached fares.
enum class Replica { kKept, kKilled };

// The program queries m100x60 through HAProxy and writes its workbook. With kKilled the
// press's session is opened on middleware-1 (HAProxy sends middleware-2 nothing until then),
// whose statement waits on its Galera node (paused), and middleware-1 is killed under it:
// the session moves to middleware-2 and the statement runs there (on another node).
void QueryThroughHaproxy(Replica replica) {
  ASSERT_EQ(RunShell("ip link set lo up"), 0);

  const lanzhou::Deployment compiled = lanzhou::CompiledDeployment();
  lanzhou::testing::LocalDeployment deployment;
  std::string error;
  ASSERT_TRUE(deployment.Start(
      {lanzhou::testing::LocalhostPort(compiled.primary_host), int{compiled.probe_port}, false},
      &error))
      << error;
  // The nodes run as mysql: their folder must be reachable for that user.
  const std::string state = deployment.Folder("cluster");
  ::chmod(fs::path(state).parent_path().c_str(), 0755);
  lanzhou::testing::LocalCluster cluster;
  ASSERT_TRUE(cluster.Start(state, &error)) << error;
  deployment.WriteSiteFile(
      lanzhou::testing::kPrimaryPath,
      lanzhou::testing::ConfigurationText("主服务器", "127.0.0.1", cluster.haproxy_port()));

  const std::string x = deployment.Folder("x");
  ChildProcess xvfb;
  ASSERT_TRUE(xvfb.Spawn(
      {"/bin/sh", "-c",
       "exec Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>'" + x + "/display'"},
      x + "/xvfb.log"));
  ASSERT_TRUE(lanzhou::testing::WaitFor(
      [&] { return ReadFileText(x + "/display").find('\n') != std::string::npos; }, 60000));
  const std::string display = ":" + std::to_string(std::atoi(ReadFileText(x + "/display").c_str()));

  const std::string work = deployment.Folder("work");
  const std::string runtime = deployment.Folder("runtime");
  ::chmod(runtime.c_str(), 0700);
  fs::current_path(work);
  ChildProcess program;
  ASSERT_TRUE(program.Spawn(
      {lanzhou::testing::BinDir() + "/lanzhou-query"}, x + "/program.log",
      {{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}, {"XDG_RUNTIME_DIR", runtime}}));
  const std::string xdotool = "DISPLAY=" + display + " xdotool ";
  const lanzhou::testing::ShellResult found = RunShellCapture(
      xdotool + "search --sync --onlyvisible --name '岚舟余额使用记录查询2024网站' | head -n 1");
  const unsigned long window = std::strtoul(found.output.c_str(), nullptr, 10);
  ASSERT_NE(window, 0ul) << ReadFileText(x + "/program.log");
  const std::string at = "mousemove --sync --window " + std::to_string(window) + " ";
  const std::string opened = "session opened";
  const auto sessions_on = [&](const std::string& replica_name) {
    const std::string log = cluster.Log(replica_name);
    int n = 0;
    for (size_t i = log.find(opened); i != std::string::npos; i = log.find(opened, i + 1)) ++n;
    return n;
  };
  const int on_first = sessions_on("middleware-1");
  const int on_second = sessions_on("middleware-2");
  std::string out;
  const int node_1 = cluster.Pid("galera-1");  // where middleware-1's hosts begin
  if (replica == Replica::kKilled) {
    ASSERT_TRUE(cluster.HaproxyCommand("set weight replicas/middleware-2 0", &out)) << out;
    ASSERT_NE(node_1, 0);
    ASSERT_EQ(::kill(node_1, SIGSTOP), 0);
  }
  // The code box, then the query button (client positions inside each).
  ASSERT_EQ(RunShell(xdotool + at + "201 74 click 1 type --delay 20 m100x60"), 0);
  ASSERT_EQ(RunShell(xdotool + at + "481 74 click 1"), 0);
  if (replica == Replica::kKilled) {
    ASSERT_TRUE(
        lanzhou::testing::WaitFor([&] { return sessions_on("middleware-1") > on_first; }, 120000))
        << ReadFileText(x + "/program.log");
    std::this_thread::sleep_for(std::chrono::seconds(1));  // its statement waits on node 1
    ASSERT_TRUE(cluster.HaproxyCommand("set weight replicas/middleware-2 100%", &out)) << out;
    ASSERT_TRUE(cluster.Kill("middleware-1"));
  }

  const fs::path workbook = fs::path(work) / "岚舟插件消费记录.xls";
  ASSERT_TRUE(lanzhou::testing::WaitFor([&] { return fs::exists(workbook); }, 120000))
      << ReadFileText(x + "/program.log") << cluster.Log("middleware-1")
      << cluster.Log("middleware-2");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the writer closes the file
  const auto book = lanzhou::xl::testing::ReadWithXlrd(workbook, &error);
  ASSERT_TRUE(book.has_value()) << error;
  ASSERT_FALSE(book->sheets.empty());
  EXPECT_EQ(book->sheets[0].rows, 61);  // the header and the 60 usage records
  const auto* last = book->sheets[0].Find(60, 0);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->text, "m100x60");

  // The session was one of the replicas', never the plain demo server's.
  EXPECT_NE((cluster.Log("middleware-1") + cluster.Log("middleware-2")).find(opened),
            std::string::npos);
  EXPECT_EQ(deployment.MiddlewareLog().find(opened), std::string::npos);
  if (replica == Replica::kKilled) {
    ::kill(node_1, SIGCONT);
    // The press's session went on on middleware-2.
    EXPECT_GT(sessions_on("middleware-2"), on_second) << cluster.Log("middleware-2");
  }

  EXPECT_TRUE(lanzhou::testing::AskToClose(display, window));
  EXPECT_EQ(program.Wait(120000), 0) << ReadFileText(x + "/program.log");
}

TEST(ClusterProgramTest, TheProgramsQueryThroughHaproxyOnTheClusterWritesItsWorkbook) {
  if (!lanzhou::testing::InNetworkNamespaceRun(kInside)) return RunAgainInOwnNetwork();
  QueryThroughHaproxy(Replica::kKept);
}

TEST(ClusterProgramTest, TheProgramsQueryGoesOnWhenItsReplicaIsKilled) {
  if (!lanzhou::testing::InNetworkNamespaceRun(kInside)) return RunAgainInOwnNetwork();
  QueryThroughHaproxy(Replica::kKilled);
}

}  // namespace
