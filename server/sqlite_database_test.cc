/*
 * Tests the SQLite Database against real files in temporary directories. The main fixture seeds
 * one file once for the whole suite and opens a fresh two-connection Database on it for each test.
 * Those tests bind a code into one of two SELECTs and check the column descriptions, row values,
 * exact matching, skip and max, deadline and cancellation, growth reports, cancellation polling
 * and read-only access. A second fixture keeps a separate writable connection beside a
 * one-connection Database, to change the schema under statements whose columns are kept. The last
 * tests rename a file over the open one or remove it, and check which file later statements read.
 */
#include "server/sqlite_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "server/seed.h"
#include "testing/temp_dir.h"

namespace lanzhou::server {
namespace {

// Each statement takes one bound value, the code, which the fixture's Query binds as text.
constexpr char kAllowance[] = "select * from zuidaxiaofei where 附加信息 = ?";
constexpr char kUsage[] = "select * from InformationSheet where 附加信息 = ?";

class SqliteDatabaseTest : public ::testing::Test {
 protected:
  // Seeding runs once and every test shares the file; the tests can share it because each Database
  // opens it read-only.
  static void SetUpTestSuite() {
    dir_ = new lanzhou::testing::TempDir("lz-sqlite");
    ASSERT_FALSE(dir_->path().empty());
    std::string error;
    ASSERT_TRUE(SeedSqlite(dir_->File("qvxf.sqlite"), Existing::kRefuse, &error)) << error;
  }
  static void TearDownTestSuite() { delete dir_; }
  // Two connections per test, so a test that leaves one connection mid-statement still has another
  // for its next query.
  void SetUp() override {
    std::string error;
    db_ = OpenSqliteDatabase(dir_->File("qvxf.sqlite"), 2, &error);
    ASSERT_NE(db_, nullptr) << error;
  }
  // With no status pointer, any failure fails the test; a caller that expects an error, such as a
  // deadline, passes one and checks the code itself.
  ResultSet Query(const char* sql, const std::string& code, DbStatus* status = nullptr,
                  QueryControl control = {}) {
    ResultSet r;
    BoundValue v;
    v.text = code;
    const DbStatus st = db_->Query(sql, {v}, control, &r);
    if (status) {
      *status = st;
    } else {
      EXPECT_TRUE(st.ok()) << st.message;
    }
    return r;
  }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite, so the directory outlives every
  // test's db_.
  static lanzhou::testing::TempDir* dir_;
  std::unique_ptr<Database> db_;
};
lanzhou::testing::TempDir* SqliteDatabaseTest::dir_ = nullptr;

TEST_F(SqliteDatabaseTest, AllowanceRowHasTypedNotNullColumns) {
  const ResultSet r = Query(kAllowance, "m100x60");
  ASSERT_EQ(r.columns.size(), 2u);
  EXPECT_EQ(r.columns[0].name, "附加信息");
  EXPECT_EQ(r.columns[0].type, ColumnType::kString);
  EXPECT_EQ(r.columns[0].max_length, 64);
  EXPECT_FALSE(r.columns[0].nullable);
  EXPECT_EQ(r.columns[1].type, ColumnType::kInt);
  ASSERT_EQ(r.rows.size(), 1u);
  // Values come back as text: the integer column's 100 reads "100".
  EXPECT_EQ(r.rows[0][1], "100");
}

// DemoCodes lists each seeded code with its allowance and usage row count, so this test covers the
// whole seed.
TEST_F(SqliteDatabaseTest, EveryDemoCodeHasItsAllowanceAndRecords) {
  for (const DemoCode& c : DemoCodes()) {
    SCOPED_TRACE(c.code);
    const ResultSet a = Query(kAllowance, c.code);
    ASSERT_EQ(a.rows.size(), 1u);
    EXPECT_EQ(a.rows[0][1], std::to_string(c.allowance));
    EXPECT_EQ(Query(kUsage, c.code).rows.size(), static_cast<size_t>(c.records));
  }
}

TEST_F(SqliteDatabaseTest, UsageRowsCarryNullsAndWireDates) {
  const ResultSet r = Query(kUsage, "m3rows");
  ASSERT_EQ(r.columns.size(), 5u);
  EXPECT_EQ(r.columns[4].type, ColumnType::kDateTime);
  EXPECT_TRUE(r.columns[1].nullable);
  EXPECT_FALSE(r.columns[4].nullable);
  ASSERT_EQ(r.rows.size(), 3u);
  // A date-time value is written as "2024-01-01T00:00:00", with a T and no zone.
  EXPECT_EQ(r.rows[0][4], "2024-01-01T00:00:00");
  EXPECT_EQ(r.rows[1][1], std::nullopt);
  EXPECT_EQ(r.rows[1][2], std::nullopt);
}

TEST_F(SqliteDatabaseTest, UnknownCodeGivesColumnsAndNoRows) {
  const ResultSet r = Query(kAllowance, "m404");
  EXPECT_EQ(r.columns.size(), 2u);
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(r.columns[1].type, ColumnType::kInt);
}

// The code is matched byte for byte: another case or a trailing space finds nothing, while quote,
// backslash and ampersand pass through as a bound value and match.
TEST_F(SqliteDatabaseTest, CodesCompareExactly) {
  EXPECT_TRUE(Query(kAllowance, "M100X60").rows.empty());
  EXPECT_TRUE(Query(kAllowance, "m100x60 ").rows.empty());
  EXPECT_EQ(Query(kAllowance, "m'岚舟\\测试&<>").rows.size(), 1u);
}

// Skipping 10 and keeping at most 5 returns exactly 5 rows, so the code has at least 15 usage
// rows.
TEST_F(SqliteDatabaseTest, SkipAndMaxRecordsCutTheResult) {
  QueryControl c;
  c.skip_records = 10;
  c.max_records = 5;
  DbStatus st;
  const ResultSet r = Query(kUsage, "m100x60", &st, c);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(r.rows.size(), 5u);
}

TEST_F(SqliteDatabaseTest, AStatementPastItsDeadlineOrCancelledStops) {
  QueryControl late;
  // A deadline of now has already passed when the statement starts, so it stops with kDeadline
  // rather than returning rows.
  late.deadline = std::chrono::steady_clock::now();
  DbStatus st;
  Query(kUsage, "m70000", &st, late);
  EXPECT_EQ(st.code, DbStatus::Code::kDeadline);
  QueryControl cancelled;
  cancelled.cancelled = [] { return true; };
  Query(kUsage, "m70000", &st, cancelled);
  EXPECT_EQ(st.code, DbStatus::Code::kCancelled);
  // The connection is usable afterwards.
  EXPECT_EQ(Query(kUsage, "m70000").rows.size(), 70000u);
}

// The rows are reported as they are read, in steps, up to what the whole result holds; a
// report answered no stops the statement there.
TEST_F(SqliteDatabaseTest, TheResultsGrowthIsReportedAndARefusalStopsIt) {
  // The hold callback records every reported byte count and always agrees, so the statement runs
  // to its end.
  std::vector<std::size_t> told;
  QueryControl c;
  c.hold = [&](std::size_t bytes) {
    told.push_back(bytes);
    return true;
  };
  DbStatus st;
  const ResultSet whole = Query(kUsage, "m70000", &st, c);
  ASSERT_TRUE(st.ok()) << st.message;
  ASSERT_GT(told.size(), 10u);
  // Reports are at least hold_step apart: each one is at least hold_step more than the one before.
  for (size_t i = 1; i < told.size(); ++i) EXPECT_GE(told[i], told[i - 1] + c.hold_step);
  EXPECT_LE(told.back(), whole.rows.bytes_held());
  // 256 << 10 is 262144 bytes; the last report falls at most one step plus that block short of the
  // bytes the whole result holds.
  EXPECT_GT(told.back() + c.hold_step + (256 << 10), whole.rows.bytes_held())
      << "reported up to the last step (a step, or a block of values, short of the end)";

  int reports = 0;
  QueryControl refused;
  // Agrees to reports 1 and 2 and refuses the third; reports staying at 3 shows that nothing was
  // read after the refusal.
  refused.hold = [&](std::size_t) { return ++reports < 3; };
  EXPECT_TRUE(Query(kUsage, "m70000", &st, refused).rows.empty());
  EXPECT_EQ(st.code, DbStatus::Code::kCancelled);
  EXPECT_EQ(reports, 3) << "no row read after the refusal";
}

// The server polls a call's cancellation only in statements that outlast one interval.
TEST_F(SqliteDatabaseTest, AStatementPollsCancellationOnlyOnceDue) {
  // Not due puts the first poll an hour ahead, so a short statement never polls; due puts it an
  // hour back, so it polls once, with the next poll an hour away.
  for (const bool due : {false, true}) {
    SCOPED_TRACE(due ? "due" : "not yet due");
    int polls = 0;
    QueryControl c;
    c.cancelled = [&] {
      ++polls;
      return false;
    };
    c.first_cancel_poll = std::chrono::steady_clock::now() + std::chrono::hours(due ? -1 : 1);
    c.cancel_poll_every = std::chrono::hours(1);
    DbStatus st;
    EXPECT_EQ(Query(kUsage, "m70000", &st, c).rows.size(), 70000u);
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(polls, due ? 1 : 0);
  }
}

// The delete must fail on the read-only connection, and the allowance row is still there
// afterwards.
TEST_F(SqliteDatabaseTest, TheFileIsOpenedReadOnly) {
  ResultSet r;
  const DbStatus st = db_->Query("delete from zuidaxiaofei", {}, {}, &r);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(Query(kAllowance, "m100x60").rows.size(), 1u);
}

// A statement's columns are kept per connection once known for good; they must follow a
// schema change made by another connection (which re-prepares the statement during a run,
// after its column count was read), and never be kept for undeclared columns.
class SqliteKeptColumnsTest : public ::testing::Test {
 protected:
  // writer_ is a separate read-write connection on the same file; it changes the schema while
  // db_'s single connection keeps its statements.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(sqlite3_open(dir_.File("t.sqlite").c_str(), &writer_), SQLITE_OK);
    Write("CREATE TABLE t (a VARCHAR(8) NOT NULL, b INTEGER); INSERT INTO t VALUES ('x', 1);");
    std::string error;
    db_ = OpenSqliteDatabase(dir_.File("t.sqlite"), 1, &error);  // one connection: kept columns
    ASSERT_NE(db_, nullptr) << error;
  }
  void TearDown() override {
    db_.reset();
    sqlite3_close(writer_);
  }
  void Write(const char* sql) {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(writer_, sql, nullptr, nullptr, &message), SQLITE_OK) << message;
  }
  ResultSet Query(const char* sql, BoundValue v) {
    ResultSet r;
    const DbStatus st = db_->Query(sql, {v}, {}, &r);
    EXPECT_TRUE(st.ok()) << st.message;
    return r;
  }
  static BoundValue Text(const char* s) {
    BoundValue v;
    v.text = s;
    return v;
  }
  static BoundValue Integer(std::int64_t n) {
    BoundValue v;
    v.kind = BoundValue::Kind::kInteger;
    v.integer = n;
    return v;
  }
  // name:type:nullable:max_length for each column.
  static std::string Describe(const ResultSet& r) {
    std::string out;
    for (const Column& c : r.columns) {
      out += c.name + ":" + std::to_string(static_cast<int>(c.type)) + ":" +
             (c.nullable ? "null" : "notnull") + ":" + std::to_string(c.max_length) + " ";
    }
    return out;
  }

  lanzhou::testing::TempDir dir_{"lz-sqlite-cols"};
  sqlite3* writer_ = nullptr;
  std::unique_ptr<Database> db_;
};

// VARCHAR(8) NOT NULL gives a not-null string of length 8; a plain INTEGER gives a nullable int of
// length 0.
TEST_F(SqliteKeptColumnsTest, RepeatedRunsDescribeTheSameColumns) {
  constexpr char kSql[] = "select * from t where a = ?";
  const std::string first = Describe(Query(kSql, Text("x")));
  EXPECT_EQ(first, "a:" + std::to_string(static_cast<int>(ColumnType::kString)) + ":notnull:8 b:" +
                       std::to_string(static_cast<int>(ColumnType::kInt)) + ":null:0 ");
  // Matching and non-matching codes alternate: an empty result must still describe the same
  // columns as a full one.
  for (const char* code : {"x", "none", "x", "none"}) {
    SCOPED_TRACE(code);
    const ResultSet r = Query(kSql, Text(code));
    EXPECT_EQ(Describe(r), first);
    EXPECT_EQ(r.rows.size(), std::string(code) == "x" ? 1u : 0u);
  }
}

// Two runs before the change, so the second is served from kept columns, which the ALTER must then
// invalidate.
TEST_F(SqliteKeptColumnsTest, ASchemaChangeByAnotherConnectionShowsInTheColumns) {
  constexpr char kSql[] = "select * from t where a = ?";
  Query(kSql, Text("x"));
  Query(kSql, Text("x"));  // now on kept columns
  Write("ALTER TABLE t ADD COLUMN c BLOB; UPDATE t SET c = x'00ff';");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const ResultSet r = Query(kSql, Text("x"));
    ASSERT_EQ(r.columns.size(), 3u);
    EXPECT_EQ(r.columns[2].name, "c");
    EXPECT_EQ(r.columns[2].type, ColumnType::kBinary);
    ASSERT_EQ(r.rows.size(), 1u);
    ASSERT_EQ(r.rows[0].size(), 3u);
    // The blob 0x00ff is returned as the hex text "00ff".
    EXPECT_EQ(r.rows[0][2], std::optional<std::string_view>("00ff"));
  }
  // Same names, other types: the earlier columns are not reused.
  Write("DROP TABLE t; CREATE TABLE t (a INTEGER, b BLOB); INSERT INTO t VALUES (7, x'41');");
  // After the recreate, a is INTEGER without NOT NULL, so it is nullable, and the blob x'41' reads
  // "41".
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const ResultSet r = Query(kSql, Integer(7));
    ASSERT_EQ(r.columns.size(), 2u);
    EXPECT_EQ(r.columns[0].type, ColumnType::kInt);
    EXPECT_TRUE(r.columns[0].nullable);
    EXPECT_EQ(r.columns[1].type, ColumnType::kBinary);
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][1], std::optional<std::string_view>("41"));
  }
}

// "? as v" has no declared type, so its type follows each bound value: an integer gives kInt64 (a
// declared INTEGER gave kInt), and text gives kString; alternating them shows that no type is kept
// between runs.
TEST_F(SqliteKeptColumnsTest, AnUndeclaredColumnTakesItsTypeFromEachRun) {
  constexpr char kSql[] = "select ? as v";
  const struct {
    BoundValue value;
    ColumnType type;
  } kRuns[] = {{Integer(5), ColumnType::kInt64},
               {Text("x"), ColumnType::kString},
               {Integer(6), ColumnType::kInt64},
               {Text("y"), ColumnType::kString}};
  for (const auto& run : kRuns) {
    SCOPED_TRACE(static_cast<int>(run.type));
    const ResultSet r = Query(kSql, run.value);
    ASSERT_EQ(r.columns.size(), 1u);
    EXPECT_EQ(r.columns[0].type, run.type);
  }
}

// A file renamed over the open one (a restore, a fresh seed) is read from the next statement
// on; a statement running while it is replaced finishes on the old file.
TEST(SqliteReplacedFileTest, NextStatementsReadTheNewFileAndOneInFlightFinishesOnTheOld) {
  const lanzhou::testing::TempDir temp("lz-sqlite");
  ASSERT_FALSE(temp.path().empty());
  const std::string dir = temp.path().string();
  const std::string path = dir + "/qvxf.sqlite";
  const std::string restored = dir + "/restored.sqlite";
  std::string error;
  ASSERT_TRUE(SeedSqlite(path, Existing::kRefuse, &error)) << error;
  // The copy is edited: the allowance becomes 999 and the usage rows with an even rowid are
  // deleted, and the test expects 35000 of the 70000 to remain.
  std::filesystem::copy_file(path, restored);
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(restored.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer,
                         "UPDATE zuidaxiaofei SET 最大消费 = 999 WHERE 附加信息 = 'm100x60';"
                         "DELETE FROM InformationSheet WHERE 附加信息 = 'm70000' AND rowid % 2 = 0",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(writer);

  // Looking at the file as every statement starts.
  std::unique_ptr<Database> db =
      OpenSqliteDatabase(path, 2, &error, std::chrono::steady_clock::duration::zero());
  ASSERT_NE(db, nullptr) << error;
  const auto run = [&](const char* sql, const char* code, const QueryControl& control) {
    BoundValue v;
    v.text = code;
    ResultSet r;
    const DbStatus st = db->Query(sql, {v}, control, &r);
    EXPECT_TRUE(st.ok()) << st.message;
    return r;
  };
  EXPECT_EQ(run(kAllowance, "m100x60", {}).rows[0][1], "100");
  // The rename happens while the statement reads its rows (at its first cancellation poll).
  bool renamed = false;
  QueryControl control;
  // Renames on the first poll only and never cancels, so the statement reads all 70000 rows from
  // the old file, while later statements read 999 and 35000.
  control.cancelled = [&] {
    if (!renamed) renamed = std::rename(restored.c_str(), path.c_str()) == 0;
    return false;
  };
  EXPECT_EQ(run(kUsage, "m70000", control).rows.size(), 70000u);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(run(kAllowance, "m100x60", {}).rows[0][1], "999");
  EXPECT_EQ(run(kUsage, "m70000", {}).rows.size(), 35000u);
  db.reset();
}

// A one-value database file.
bool WriteValueFile(const std::string& path, int value) {
  // One table t with a single not-null integer, so each file is recognised by the value it
  // returns.
  sqlite3* db = nullptr;
  const bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db,
                               ("CREATE TABLE t (v INTEGER NOT NULL);"
                                "INSERT INTO t VALUES (" +
                                std::to_string(value) + ")")
                                   .c_str(),
                               nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// One file-change scenario: how the file changes, the check interval, whether Reopen is called,
// and the value expected from the next two statements.
struct FileChangeCase {
  const char* name;
  bool removed;  // else another file renamed over it
  std::chrono::steady_clock::duration check_every;
  bool reopened;         // Reopen() after the change, as a reload does
  const char* expected;  // what the next statements read
};

// The file is looked at when a statement starts, once per interval: until then the
// connections open keep reading the file they have. A removed file is no reason to stop. A
// reload's Reopen() looks at once. Either way the connection that served is kept.
const FileChangeCase kFileChangeCases[] = {
    {"RenamedOverIsReadNextWhenDue", false, std::chrono::steady_clock::duration::zero(), false,
     "2"},
    {"RenamedOverIsNotLookedForBeforeTheIntervalEnds", false, std::chrono::hours(1), false, "1"},
    {"RenamedOverAndReopenedIsLookedForAtOnce", false, std::chrono::hours(1), true, "2"},
    {"RemovedKeepsServingTheOpenFile", true, std::chrono::steady_clock::duration::zero(), false,
     "1"},
};

class SqliteFileChangeTest : public ::testing::TestWithParam<FileChangeCase> {};

// The first statement records which file is open; after the change the two statements that follow
// must agree, and the pool must still have one open connection.
TEST_P(SqliteFileChangeTest, NextStatementReadsWhatTheLastLookFound) {
  const FileChangeCase& c = GetParam();
  const lanzhou::testing::TempDir temp("lz-sqlite");
  ASSERT_FALSE(temp.path().empty());
  const std::string path = temp.File("v.sqlite");
  const std::string other = temp.File("other.sqlite");
  ASSERT_TRUE(WriteValueFile(path, 1));
  ASSERT_TRUE(WriteValueFile(other, 2));
  std::string error;
  std::unique_ptr<Database> db = OpenSqliteDatabase(path, 1, &error, c.check_every);
  ASSERT_NE(db, nullptr) << error;
  const auto value = [&] {
    ResultSet r;
    const DbStatus st = db->Query("SELECT v FROM t", {}, QueryControl(), &r);
    EXPECT_TRUE(st.ok()) << st.message;
    // Anything other than exactly one non-null row gives "", which then fails the comparison with
    // the expected value.
    return r.rows.size() == 1 ? std::string(r.rows[0][0].value_or("")) : "";
  };
  ASSERT_EQ(value(), "1");  // the first statement looks
  ASSERT_EQ(c.removed ? std::remove(path.c_str()) : std::rename(other.c_str(), path.c_str()), 0);
  if (c.reopened) db->Reopen();
  EXPECT_EQ(value(), c.expected);
  EXPECT_EQ(value(), c.expected);
  EXPECT_EQ(db->Pool().open, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, SqliteFileChangeTest, ::testing::ValuesIn(kFileChangeCases),
                         [](const ::testing::TestParamInfo<FileChangeCase>& info) {
                           return std::string(info.param.name);
                         });

// A file in a directory that does not exist yields null, and the error names the path.
TEST(SqliteOpenTest, AMissingFileIsReported) {
  std::string error;
  EXPECT_EQ(OpenSqliteDatabase("/nonexistent/qvxf.sqlite", 1, &error), nullptr);
  EXPECT_NE(error.find("/nonexistent/qvxf.sqlite"), std::string::npos);
}

}  // namespace
}  // namespace lanzhou::server
