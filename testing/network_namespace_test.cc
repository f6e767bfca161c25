#include "testing/network_namespace.h"

#include <gtest/gtest.h>

#include <istream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/shell.h"

namespace lanzhou::testing {
namespace {

constexpr char kMarker[] = "LANZHOU_TESTING_NAMESPACE_TEST_INSIDE";

std::string CurrentTest() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Inside, the test sees a network of its own: nothing but its loopback device.
// Outside, it sees the run inside pass; and a run of no test at all is not taken for a pass.
TEST(NetworkNamespaceTest, TheRunInsideHasOnlyItsOwnLoopbackAndItsResultComesOut) {
  if (InNetworkNamespaceRun(kMarker)) {
    // The process's own view of its network (/sys shows the mounter's).
    std::istringstream table(ReadFileText("/proc/self/net/dev"));
    std::vector<std::string> devices;
    std::string line;
    for (int header = 0; header < 2 && std::getline(table, line); ++header) {
    }
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string name;
      std::getline(fields >> std::ws, name, ':');
      devices.push_back(name);
    }
    EXPECT_EQ(devices, std::vector<std::string>{"lo"});
    return;
  }
  if (RunShell("unshare -rn true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no private network namespace can be made here";
  }
  const NamespaceRun run = RunTestInNetworkNamespace(CurrentTest(), kMarker, "-rn");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(run.passed()) << run.output;

  const NamespaceRun none = RunTestInNetworkNamespace("NoSuch.Test", kMarker, "-rn");
  EXPECT_EQ(none.status, 0) << none.output;
  EXPECT_FALSE(none.passed()) << none.output;
}

}  // namespace
}  // namespace lanzhou::testing
