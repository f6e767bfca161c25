/*
 * Reruns this test program under unshare with a marker variable set. The child's combined output
 * goes to a temporary file, and the result is judged by the exit status and GoogleTest's summary
 * line.
 */
#include "testing/network_namespace.h"

#include <cstdlib>
#include <filesystem>

#include "testing/files.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace lanzhou::testing {

bool NamespaceRun::passed() const {
  // A filter that matches no test still exits 0, so the summary line is also required.
  return status == 0 && output.find("[  PASSED  ] 1 test") != std::string::npos;
}

NamespaceRun RunTestInNetworkNamespace(const std::string& test, const std::string& marker,
                                       const std::string& unshare_options) {
  NamespaceRun run;
  TempDir folder("lz-netns");
  if (folder.path().empty()) return run;
  const std::string log = folder.File("run.log");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  run.status = RunShell(marker + "=1 unshare " + unshare_options + " " + ShellQuote(self) +
                        " --gtest_filter=" + ShellQuote(test) + " >" + ShellQuote(log) + " 2>&1");
  run.output = ReadFileText(log);
  return run;
}

bool InNetworkNamespaceRun(const std::string& marker) {
  return std::getenv(marker.c_str()) != nullptr;
}

}  // namespace lanzhou::testing
