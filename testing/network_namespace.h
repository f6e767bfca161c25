// One test of this test program run again inside a private network namespace of its own,
// for tests that need fixed ports free (the build's deployment ports) or loopback addresses
// that nothing else on the machine answers on.
//
// The outer run calls RunTestInNetworkNamespace and judges by what it returns; the run inside
// sees its marker (InNetworkNamespaceRun) and does the test's real work. Blocks until the
// run inside ends; any thread of the outer run.
#pragma once

#include <string>

namespace lanzhou::testing {

struct NamespaceRun {
  // The exit status of the run inside; -1 when it did not exit (or could not be started).
  int status = -1;
  // Its standard output and error together.
  std::string output;

  // Exit status 0 and GoogleTest's report of exactly one passed test.
  bool passed() const;
};

// Runs this program (/proc/self/exe) with --gtest_filter=`test` ("Suite.Name") under
// `unshare <unshare_options>` ("-rn": with a user namespace of its own, needs no root;
// "-n": needs root), with the environment variable `marker`=1. The output goes to a file in
// a temporary folder, not a pipe, so that a process the run leaves behind cannot hold the
// result back; the folder is removed before returning.
NamespaceRun RunTestInNetworkNamespace(const std::string& test, const std::string& marker,
                                       const std::string& unshare_options);

// True in the run inside: the environment variable `marker` is set.
bool InNetworkNamespaceRun(const std::string& marker);

}  // namespace lanzhou::testing
