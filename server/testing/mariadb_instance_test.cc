// The private MariaDB server leaves alone what other servers keep in the machine's /tmp:
// mariadbd deletes every "#sql…" file of its temporary folder when it starts, and tests run
// side by side.
#include "server/testing/mariadb_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testing/files.h"

namespace lanzhou::testing {
namespace {

TEST(MariadbInstanceTest, StartingLeavesTheTemporaryTablesOfOtherServersAlone) {
  if (!MariadbInstance::Available()) GTEST_SKIP() << "mariadb-server is not installed";
  // Named as mariadbd names the files of a temporary table, as another server's would be.
  const std::string other = "/tmp/#sql-temptable-lz" + std::to_string(getpid()) + "-1-0.MAI";
  ASSERT_TRUE(WriteFileText(other, "another server's table"));
  MariadbInstance server;
  std::string error;
  const bool started = server.Start(&error);
  const bool kept = access(other.c_str(), F_OK) == 0;
  unlink(other.c_str());
  ASSERT_TRUE(started) << error;
  EXPECT_TRUE(kept) << other << " was deleted";
  std::string output;
  ASSERT_TRUE(server.Sql(
      "CREATE DATABASE scratch; CREATE TEMPORARY TABLE scratch.t (a INT) ENGINE=Aria;"
      " INSERT INTO scratch.t VALUES (7); SELECT a FROM scratch.t; DROP TEMPORARY TABLE scratch.t;",
      &error, &output))
      << error;
  EXPECT_EQ(output, "a\n7\n");
}

}  // namespace
}  // namespace lanzhou::testing
