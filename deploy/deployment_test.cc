#include "deploy/deployment.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace lanzhou {
namespace {

TEST(ProgramRelativePath, TakesRelativePathsFromTheProgramsFolder) {
  const struct {
    const char* path;
    const char* folder;
    const char* expected;
  } cases[] = {
      {"../share/lanzhou-query/ca.pem", "/usr/bin", "/usr/share/lanzhou-query/ca.pem"},
      {"../share/lanzhou-query/ca.pem", "/home/u/.local/bin",
       "/home/u/.local/share/lanzhou-query/ca.pem"},
      {"ca.pem", "/opt/lanzhou/bin", "/opt/lanzhou/bin/ca.pem"},
      {"/etc/ssl/certs/ca.pem", "/usr/bin", "/etc/ssl/certs/ca.pem"},  // absolute: as it is
      {"", "/usr/bin", ""},                                            // empty: the system store
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ProgramRelativePath(c.path, c.folder), c.expected);
  }
}

// The compiled CA bundle once pointed into the folder of the machine that built the program;
// it is now found from the running program's folder, which in the build is <build>/bin.
TEST(CompiledDeployment, FindsTheCaBundleBesideTheRunningProgram) {
  const std::string bundle = CompiledDeployment().ca_bundle;
  if (bundle.empty()) GTEST_SKIP() << "this build's deployment uses the system store";
  namespace fs = std::filesystem;
  const fs::path program_folder = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(fs::path(bundle), program_folder.parent_path() / "share/lanzhou-query/ca.pem");
  EXPECT_TRUE(fs::is_regular_file(bundle)) << bundle;
}

}  // namespace
}  // namespace lanzhou
