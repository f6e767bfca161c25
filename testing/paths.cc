/*
 * Every folder is derived from two roots, the source tree and the build. Each root comes from an
 * environment variable or, when it is unset or empty, the compiled-in default.
 */
#include "testing/paths.h"

#include <cstdlib>

namespace lanzhou::testing {
namespace {

std::string FromEnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so LANZHOU_SOURCE_DIR= still gives the built-in folder.
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

std::string SourceDir() { return FromEnvOr("LANZHOU_SOURCE_DIR", LANZHOU_TESTING_SOURCE_DIR); }
std::string BinaryDir() { return FromEnvOr("LANZHOU_BINARY_DIR", LANZHOU_TESTING_BINARY_DIR); }
std::string BinDir() { return BinaryDir() + "/bin"; }
std::string DemoDir() { return SourceDir() + "/demo"; }
std::string DemoSiteDir() { return DemoDir() + "/site"; }
std::string PkiDir() { return BinaryDir() + "/pki"; }

std::string RecordsetFixtureDir() { return SourceDir() + "/server/testdata/recordsets"; }
std::string RecordsetFixture(const std::string& name) { return RecordsetFixtureDir() + "/" + name; }

}  // namespace lanzhou::testing
