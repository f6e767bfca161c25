// Listed statements on real databases: each runs as the configuration writes it, its literals
// bound from the incoming statement, on SQLite and on a private MariaDB server.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "server/allowlist.h"
#include "server/database.h"
#include "server/mariadb_database.h"
#include "server/sqlite_database.h"
#include "server/testing/mariadb_instance.h"
#include "testing/temp_dir.h"

namespace lanzhou::server {
namespace {

using namespace std::chrono_literals;

// The same table in both dialects.
constexpr char kTable[] =
    "CREATE TABLE sale (shop VARCHAR(16) NOT NULL, x INT);\n"
    "INSERT INTO sale VALUES ('a', 1), ('a', 2), ('a', NULL), ('b', 5);\n";

struct Listed {
  const char* listed;
  const char* incoming;
  const char* rows;  // cells joined by ",", rows by ";"
};

// A function's name and its "(" were sent apart ("count ( * )"), which MariaDB's parser
// refuses (error 1064) for its built-in functions: every call of such a statement failed.
const Listed kListed[] = {
    {"select count(*) from sale where shop = ?", "SELECT COUNT(*) FROM sale WHERE shop = 'a'", "3"},
    {"select coalesce(x, 0) from sale where shop = 'a' order by x",
     "select coalesce(x, 7) from sale where shop = 'a' order by x", "7;1;2"},
    {"select sum(x) from sale where shop = ?", "select sum(x) from sale where shop = 'b'", "5"},
    {"select shop,\n"
     "       count(*)\n"
     "  from sale\n"
     " where x >= ?\n"
     " group by shop\n"
     " order by shop",
     "select shop, count(*) from sale where x >= 2 group by shop order by shop", "a,1;b,1"},
};

std::string Rows(const ResultSet& r) {
  std::string out;
  for (size_t i = 0; i < r.rows.size(); ++i) {
    if (i > 0) out += ";";
    for (size_t j = 0; j < r.rows[i].size(); ++j) {
      if (j > 0) out += ",";
      const std::optional<std::string_view> cell = r.rows[i][j];
      out += cell ? std::string(*cell) : "NULL";
    }
  }
  return out;
}

// Each statement of kListed found for its incoming one and run on `db` as the server runs it.
void ExpectListedStatementsRun(Database* db) {
  Allowlist allowlist;
  std::string error;
  for (const Listed& c : kListed) {
    ASSERT_TRUE(allowlist.Add("", StatementMode::kQuery, c.listed, false, &error)) << error;
  }
  for (const Listed& c : kListed) {
    SCOPED_TRACE(c.listed);
    AllowlistMatch match;
    ASSERT_TRUE(allowlist.Find("qvxf", StatementMode::kQuery, c.incoming, &match, &error)) << error;
    const DbStatus prepared = db->Prepare(match.statement->sql);
    EXPECT_TRUE(prepared.ok()) << prepared.message;
    ResultSet r;
    QueryControl control;
    control.deadline = QueryControl::Clock::now() + 30s;
    const DbStatus st = db->Query(match.statement->sql, match.values, control, &r);
    EXPECT_TRUE(st.ok()) << st.message << "\nsent: " << match.statement->sql;
    EXPECT_EQ(Rows(r), c.rows);
  }
}

TEST(ListedStatementsTest, RunAsWrittenOnSqlite) {
  lanzhou::testing::TempDir dir("lz-listed");
  const std::string path = dir.File("qvxf.sqlite");
  sqlite3* file = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &file), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(file, kTable, nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(file);
  sqlite3_close(file);
  std::string error;
  std::unique_ptr<Database> db = OpenSqliteDatabase(path, 1, &error);
  ASSERT_NE(db, nullptr) << error;
  ExpectListedStatementsRun(db.get());
}

TEST(ListedStatementsTest, RunAsWrittenOnMariadb) {
  if (!lanzhou::testing::MariadbInstance::Available()) {
    GTEST_SKIP() << "mariadb-server is not installed";
  }
  lanzhou::testing::MariadbInstance mariadb;
  std::string error;
  ASSERT_TRUE(mariadb.Start(&error, {true, {}, false})) << error;
  ASSERT_TRUE(mariadb.Sql(std::string("CREATE DATABASE qvxf;\nUSE qvxf;\n") + kTable +
                              "CREATE USER 'lanzhou'@'127.0.0.1' IDENTIFIED BY 'listed-secret';\n"
                              "GRANT SELECT ON qvxf.* TO 'lanzhou'@'127.0.0.1';\n",
                          &error))
      << error;
  setenv("LZ_TEST_LISTED_PASSWORD", "listed-secret", 1);
  DatabaseConfig config;
  config.name = "qvxf";
  config.backend = "mariadb";
  config.host = "127.0.0.1";
  config.port = mariadb.port();
  config.user = "lanzhou";
  config.password_env = "LZ_TEST_LISTED_PASSWORD";
  config.schema = "qvxf";
  config.pool_size = 1;
  std::unique_ptr<Database> db = OpenMariadbDatabase(config, &error);
  ASSERT_NE(db, nullptr) << error;
  ExpectListedStatementsRun(db.get());
}

}  // namespace
}  // namespace lanzhou::server
