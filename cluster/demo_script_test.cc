// The guide's commands of the cluster demo, as written (scripts/demo --cluster --headless,
// --status, --stop), with this build's programs and a state folder of the test's own. The
// demo's ports are fixed (7000, 8443, 6666 and the cluster's own), so the test runs again in
// a private network namespace, where nothing else holds them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/files.h"
#include "testing/network_namespace.h"
#include "testing/paths.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace {

using lanzhou::testing::BinaryDir;
using lanzhou::testing::ReadFileText;
using lanzhou::testing::RunShell;
using lanzhou::testing::RunShellCapture;
using lanzhou::testing::ShellQuote;
using lanzhou::testing::ShellResult;
using lanzhou::testing::SourceDir;
using lanzhou::testing::TempDir;

constexpr char kInside[] = "LANZHOU_DEMO_TEST_IN_NETWORK_NAMESPACE";

TEST(ClusterDemo, TheGuidesStartStatusAndStopCommandsAnswerAsItSays) {
  if (!lanzhou::testing::InNetworkNamespaceRun(kInside)) {
    if (::geteuid() != 0 || RunShell("unshare -n true 2>/dev/null") != 0) {
      GTEST_SKIP() << "a private network namespace with the nodes' own user needs root";
    }
    if (RunShell("command -v haproxy >/dev/null && command -v mariadbd >/dev/null") != 0) {
      GTEST_SKIP() << "haproxy and mariadbd are needed";
    }
    const lanzhou::testing::NamespaceRun run = lanzhou::testing::RunTestInNetworkNamespace(
        "ClusterDemo.TheGuidesStartStatusAndStopCommandsAnswerAsItSays", kInside, "-n");
    EXPECT_TRUE(run.passed()) << run.output;
    return;
  }
  ASSERT_EQ(RunShell("ip link set lo up"), 0);
  const TempDir state("lz-demo-state");
  // The Galera nodes run as the mysql account and make their folders in it.
  std::filesystem::permissions(
      state.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                        std::filesystem::perms::others_exec);
  const std::string guide = ReadFileText(SourceDir() + "/docs/operations.md");
  // Each command as the guide writes it, then the test's own options: this build, already
  // built, and the test's state folder.
  const std::string options = " --no-build --build-dir " + ShellQuote(BinaryDir()) + " --state " +
                              ShellQuote(state.path().string());
  const auto demo = [&](const std::string& command) {
    EXPECT_NE(guide.find(command), std::string::npos) << "not in the guide: " << command;
    return RunShellCapture("cd " + ShellQuote(SourceDir()) + " && timeout 600 " + command +
                           options + " 2>&1");
  };
  const struct {
    const char* command;
    const char* shows;  // what its output holds
  } steps[] = {
      {"scripts/demo --cluster --headless",
       "127.0.0.1:7000            HAProxy in front of two middleware replicas"},
      {"scripts/demo --status", "https-server runs"},
      {"scripts/demo --status", "address-service runs"},
      {"scripts/demo --status", "The cluster deployment:"},
      {"scripts/demo --status", "  galera-3      healthy "},
      {"scripts/demo --status", "  middleware-2  healthy "},
      {"scripts/demo --stop", "https-server stopped"},
      {"scripts/demo --status", "https-server does not run"},
  };
  for (const auto& step : steps) {
    const ShellResult run = demo(step.command);
    EXPECT_EQ(run.status, 0) << step.command << "\n" << run.output;
    EXPECT_NE(run.output.find(step.shows), std::string::npos) << step.command << "\n" << run.output;
  }
  // Whatever failed above, nothing of the demo outlives the test.
  demo("scripts/demo --stop");
}

}  // namespace
