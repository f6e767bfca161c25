#include "server/sqlite_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

#include "server/seed.h"

namespace lanzhou::server {
namespace {

constexpr char kAllowance[] = "select * from zuidaxiaofei where 附加信息 = ?";
constexpr char kUsage[] = "select * from InformationSheet where 附加信息 = ?";

class SqliteDatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/lz-sqlite-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new std::string(tmpl);
    std::string error;
    ASSERT_TRUE(SeedSqlite(*dir_ + "/qvxf.sqlite", &error)) << error;
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    std::string error;
    db_ = OpenSqliteDatabase(*dir_ + "/qvxf.sqlite", 2, &error);
    ASSERT_NE(db_, nullptr) << error;
  }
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

  static std::string* dir_;
  std::unique_ptr<Database> db_;
};
std::string* SqliteDatabaseTest::dir_ = nullptr;

TEST_F(SqliteDatabaseTest, AllowanceRowHasTypedNotNullColumns) {
  const ResultSet r = Query(kAllowance, "m100x60");
  ASSERT_EQ(r.columns.size(), 2u);
  EXPECT_EQ(r.columns[0].name, "附加信息");
  EXPECT_EQ(r.columns[0].type, ColumnType::kString);
  EXPECT_EQ(r.columns[0].max_length, 64);
  EXPECT_FALSE(r.columns[0].nullable);
  EXPECT_EQ(r.columns[1].type, ColumnType::kInt);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][1], "100");
}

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

TEST_F(SqliteDatabaseTest, CodesCompareExactly) {
  EXPECT_TRUE(Query(kAllowance, "M100X60").rows.empty());
  EXPECT_TRUE(Query(kAllowance, "m100x60 ").rows.empty());
  EXPECT_EQ(Query(kAllowance, "m'岚舟\\测试&<>").rows.size(), 1u);
}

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

// The server polls a call's cancellation only in statements that outlast one interval.
TEST_F(SqliteDatabaseTest, AStatementPollsCancellationOnlyOnceDue) {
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

TEST_F(SqliteDatabaseTest, TheFileIsOpenedReadOnly) {
  ResultSet r;
  const DbStatus st = db_->Query("delete from zuidaxiaofei", {}, {}, &r);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(Query(kAllowance, "m100x60").rows.size(), 1u);
}

TEST(SqliteOpenTest, AMissingFileIsReported) {
  std::string error;
  EXPECT_EQ(OpenSqliteDatabase("/nonexistent/qvxf.sqlite", 1, &error), nullptr);
  EXPECT_NE(error.find("/nonexistent/qvxf.sqlite"), std::string::npos);
}

}  // namespace
}  // namespace lanzhou::server
