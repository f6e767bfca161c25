// Where a test finds the source tree and the build. ctest sets LANZHOU_SOURCE_DIR and
// LANZHOU_BINARY_DIR; a test program run by hand falls back to the folders it was built from.
#pragma once

#include <string>

namespace lanzhou::testing {

std::string SourceDir();
std::string BinaryDir();
std::string BinDir();       // the build's bin/: the programs and libCLIENT.so
std::string DemoDir();      // the source tree's demo/ folder
std::string DemoSiteDir();  // demo/site
std::string PkiDir();       // the build's pki/ (ca.crt, ca.key, server.crt, server.key)
// The recordsets the middleware server sends, kept once under server/testdata/recordsets for
// the server's and the client's tests, and one file of them ("usage-m3rows.xml", say).
std::string RecordsetFixtureDir();
std::string RecordsetFixture(const std::string& name);

}  // namespace lanzhou::testing
