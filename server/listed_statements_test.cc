// Listed statements on real databases: each runs as the configuration writes it, its literals
// bound from the incoming statement, on SQLite and on a private MariaDB server; and the
// MariaDB backend's reading of rows.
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

// A private MariaDB server holding qvxf made by `sql`, and the backend on it with one
// connection; null (and a failure) when either cannot be made.
std::unique_ptr<Database> OnMariadb(lanzhou::testing::MariadbInstance* mariadb,
                                    const std::string& sql) {
  std::string error;
  EXPECT_TRUE(mariadb->Start(&error, {true, {}, false})) << error;
  EXPECT_TRUE(mariadb->Sql("CREATE DATABASE qvxf;\nUSE qvxf;\n" + sql +
                               "CREATE USER 'lanzhou'@'127.0.0.1' IDENTIFIED BY 'listed-secret';\n"
                               "GRANT SELECT ON qvxf.* TO 'lanzhou'@'127.0.0.1';\n",
                           &error))
      << error;
  setenv("LZ_TEST_LISTED_PASSWORD", "listed-secret", 1);
  DatabaseConfig config;
  config.name = "qvxf";
  config.backend = "mariadb";
  config.host = "127.0.0.1";
  config.port = mariadb->port();
  config.user = "lanzhou";
  config.password_env = "LZ_TEST_LISTED_PASSWORD";
  config.schema = "qvxf";
  config.pool_size = 1;
  std::unique_ptr<Database> db = OpenMariadbDatabase(config, &error);
  EXPECT_NE(db, nullptr) << error;
  return db;
}

TEST(ListedStatementsTest, RunAsWrittenOnMariadb) {
  if (!lanzhou::testing::MariadbInstance::Available()) {
    GTEST_SKIP() << "mariadb-server is not installed";
  }
  lanzhou::testing::MariadbInstance mariadb;
  std::unique_ptr<Database> db = OnMariadb(&mariadb, kTable);
  ASSERT_NE(db, nullptr);
  ExpectListedStatementsRun(db.get());
}

// The rows are read from the connection as they are fetched: values longer than the room
// their column is fetched into come whole, and a statement stopped partway (its result
// outgrew its room) leaves the one connection in order for the statements after it.
TEST(MariadbRowsTest, LongValuesComeWholeAndAStoppedReadLeavesTheConnectionInOrder) {
  if (!lanzhou::testing::MariadbInstance::Available()) {
    GTEST_SKIP() << "mariadb-server is not installed";
  }
  lanzhou::testing::MariadbInstance mariadb;
  std::unique_ptr<Database> db = OnMariadb(
      &mariadb,
      "CREATE TABLE doc (id INT, body LONGTEXT, data LONGBLOB);\n"
      "INSERT INTO doc VALUES (1, 'short', x'00ff'), (2, REPEAT('b', 200000), REPEAT('z', 70000)),"
      " (3, NULL, NULL);\n"
      "CREATE TABLE n (i INT, v VARCHAR(100));\n"
      "CREATE TABLE d (x INT);\n"
      "INSERT INTO d VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9);\n"
      "INSERT INTO n SELECT a.x + 10 * b.x + 100 * c.x + 1000 * e.x + 1, REPEAT('v', 100)"
      " FROM d a, d b, d c, d e WHERE e.x < 5;\n");
  ASSERT_NE(db, nullptr);
  const auto run = [&](const std::string& sql, bool room, ResultSet* r) {
    QueryControl control;
    control.deadline = QueryControl::Clock::now() + 30s;
    if (!room) control.hold = [](std::size_t) { return false; };
    return db->Query(sql, {}, control, r);
  };

  ResultSet docs;
  const DbStatus st = run("SELECT body, data FROM doc ORDER BY id", true, &docs);
  ASSERT_TRUE(st.ok()) << st.message;
  ASSERT_EQ(docs.rows.size(), 3u);
  EXPECT_EQ(docs.rows[0][0], "short");
  EXPECT_EQ(docs.rows[0][1], "00ff");
  EXPECT_EQ(docs.rows[1][0], std::string(200000, 'b'));
  std::string hex;
  for (int i = 0; i < 70000; ++i) hex += "7a";
  EXPECT_EQ(docs.rows[1][1], hex);
  EXPECT_EQ(docs.rows[2][0], std::nullopt);

  for (int round = 0; round < 2; ++round) {
    ResultSet stopped;
    EXPECT_FALSE(run("SELECT i, v FROM n ORDER BY i", false, &stopped).ok());
    EXPECT_TRUE(stopped.rows.empty());
    ResultSet count;
    const DbStatus next = run("SELECT count(*), max(i) FROM n", true, &count);
    ASSERT_TRUE(next.ok()) << next.message;
    EXPECT_EQ(Rows(count), "5000,5000");
  }
}

}  // namespace
}  // namespace lanzhou::server
