// The operations guide's MariaDB statements and commands, as written, against a private
// MariaDB server: the service's accounts get what the guide says; the dump of the qvxf database,
// compressed, restores every row, the triggers and the routines after the database was lost. The
// clients find the server through the operator's ~/.my.cnf, as an operator's own account would.
#include <gtest/gtest.h>

#include <string>

#include "server/testing/mariadb_instance.h"
#include "testing/files.h"
#include "testing/paths.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace lanzhou::testing {
namespace {

TEST(MariadbGuide, TheDumpRestoresEveryRowTriggerAndRoutine) {
  if (!MariadbInstance::Available()) GTEST_SKIP() << "mariadb-server is not installed";
  MariadbInstance server;
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  ASSERT_TRUE(
      server.Sql("CREATE DATABASE qvxf CHARACTER SET utf8mb4;"
                 "CREATE TABLE qvxf.zuidaxiaofei (id INT PRIMARY KEY, 附加信息 VARCHAR(64), n INT);"
                 "CREATE TABLE qvxf.changes (id INT);"
                 "CREATE TRIGGER qvxf.noted AFTER INSERT ON qvxf.zuidaxiaofei FOR EACH ROW "
                 "INSERT INTO qvxf.changes VALUES (NEW.id);"
                 "CREATE FUNCTION qvxf.twice (x INT) RETURNS INT DETERMINISTIC RETURN 2 * x;"
                 "INSERT INTO qvxf.zuidaxiaofei VALUES (1, 'm100x60', 60), (2, '岚舟', NULL), "
                 "(3, 'it''s', 0);",
                 &error))
      << error;
  const std::string check =
      "SELECT id, 附加信息, n, qvxf.twice(id) FROM qvxf.zuidaxiaofei ORDER BY id;"
      "SELECT COUNT(*) FROM qvxf.changes;";
  std::string before;
  ASSERT_TRUE(server.Sql(check, &error, &before)) << error;

  const TempDir dir("lz-mariadb-backup");
  const std::string guide = ReadFileText(SourceDir() + "/docs/operations.md");
  ASSERT_TRUE(WriteFileText(dir.File(".my.cnf"), "[client]\nsocket=" + server.socket() + "\n"));
  const std::string env = "cd " + ShellQuote(dir.path().string()) + " && export HOME=$PWD && ";
  const std::string dump =
      "mariadb-dump --single-transaction --routines --triggers --databases qvxf | gzip > "
      "qvxf-$(date +%F).sql.gz";
  const std::string restore = "gunzip < qvxf-2024-06-01.sql.gz | mariadb";
  for (const std::string& command : {dump, restore}) {
    EXPECT_NE(guide.find(command), std::string::npos) << "not in the guide: " << command;
  }
  std::string out;
  ASSERT_EQ(RunShellCapture(env + dump, &out), 0) << out;
  // The guide's restore names the dump of a day: this one, under that day's name.
  ASSERT_EQ(RunShellCapture(env + "mv qvxf-$(date +%F).sql.gz qvxf-2024-06-01.sql.gz", &out), 0)
      << out;
  ASSERT_TRUE(server.Sql("DROP DATABASE qvxf", &error)) << error;
  ASSERT_EQ(RunShellCapture(env + restore, &out), 0) << out;
  std::string after;
  ASSERT_TRUE(server.Sql(check, &error, &after)) << error;
  EXPECT_EQ(after, before);
  // The trigger came back too: a new row is noted.
  ASSERT_TRUE(
      server.Sql("INSERT INTO qvxf.zuidaxiaofei VALUES (4, 'new', 1);"
                 "SELECT COUNT(*) FROM qvxf.changes;",
                 &error, &out))
      << error;
  EXPECT_NE(out.find("4\n"), std::string::npos) << out;
}

// The guide's two accounts for the service (plain, and TLS only) may read the database and
// nothing else; the second may log in only over TLS.
TEST(MariadbGuide, TheGuidesAccountsMayOnlyRead) {
  if (!MariadbInstance::Available()) GTEST_SKIP() << "mariadb-server is not installed";
  MariadbInstance server;
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  const std::string guide = ReadFileText(SourceDir() + "/docs/operations.md");
  const struct {
    const char* create;
    const char* requires_tls;  // in SHOW CREATE USER
  } accounts[] = {
      {"CREATE USER 'lanzhou'@'10.0.0.5' IDENTIFIED BY '...';", ""},
      {"CREATE USER 'lanzhou'@'10.0.0.5' IDENTIFIED BY '...' REQUIRE SSL;", "REQUIRE SSL"},
  };
  const std::string grant = "GRANT SELECT ON qvxf.* TO 'lanzhou'@'10.0.0.5';";
  for (const auto& account : accounts) {
    SCOPED_TRACE(account.create);
    EXPECT_NE(guide.find(std::string(account.create) + "   -- "), std::string::npos);
    std::string out;
    ASSERT_TRUE(server.Sql(std::string(account.create) + grant +
                               "SHOW GRANTS FOR 'lanzhou'@'10.0.0.5';"
                               "SHOW CREATE USER 'lanzhou'@'10.0.0.5';",
                           &error, &out))
        << error;
    EXPECT_NE(out.find("GRANT SELECT ON `qvxf`.* TO `lanzhou`@`10.0.0.5`"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("INSERT"), std::string::npos) << out;
    EXPECT_NE(out.find(account.requires_tls), std::string::npos) << out;
    ASSERT_TRUE(server.Sql("DROP USER 'lanzhou'@'10.0.0.5';", &error)) << error;
  }
  EXPECT_NE(guide.find(grant), std::string::npos);
}

}  // namespace
}  // namespace lanzhou::testing
