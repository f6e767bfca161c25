#include "server/result_set.h"

#include <gtest/gtest.h>

namespace lanzhou::server {
namespace {

TEST(ResultSetTest, WireDateTimeAcceptsDatabaseForms) {
  EXPECT_EQ(WireDateTime("2024-03-05 14:07:09"), "2024-03-05T14:07:09");
  EXPECT_EQ(WireDateTime("2024-03-05T14:07:09"), "2024-03-05T14:07:09");
  EXPECT_EQ(WireDateTime("2024-03-05 14:07:09.250"), "2024-03-05T14:07:09");
  EXPECT_EQ(WireDateTime("2024-03-05"), "2024-03-05T00:00:00");
  EXPECT_EQ(WireDateTime("2024-3-5"), std::nullopt);
  EXPECT_EQ(WireDateTime("yesterday"), std::nullopt);
  EXPECT_EQ(WireDateTime("2024-03-05 14:07"), std::nullopt);
  EXPECT_EQ(WireDateTime("2024-03-05 14:07:09x"), std::nullopt);
}

TEST(ResultSetTest, NormaliseKeepsTheSchemaHonest) {
  ResultSet r;
  r.columns = {{"d", ColumnType::kDateTime, true, 0},
               {"bad", ColumnType::kDateTime, true, 0},
               {"i", ColumnType::kInt, true, 0},
               {"t", ColumnType::kInt, true, 0},
               {"s", ColumnType::kString, true, 2}};
  r.rows.push_back({"2024-01-01 00:00:00", "soon", "5000000000", "12", "岚舟"});
  r.rows.push_back({std::nullopt, "2024-01-01", "1", "x", "abc"});
  NormaliseColumns(&r);
  EXPECT_EQ(r.columns[0].type, ColumnType::kDateTime);
  EXPECT_EQ(r.rows[0][0], "2024-01-01T00:00:00");
  EXPECT_EQ(r.rows[1][0], std::nullopt);
  EXPECT_EQ(r.columns[1].type, ColumnType::kString);
  EXPECT_EQ(r.rows[1][1], "2024-01-01");
  EXPECT_EQ(r.columns[2].type, ColumnType::kInt64);
  EXPECT_EQ(r.columns[3].type, ColumnType::kString);
  EXPECT_EQ(r.columns[4].max_length, 0) << "a value longer than declared drops the length";
}

TEST(ResultSetTest, HexBytesIsLowerCase) {
  EXPECT_EQ(HexBytes(std::string("\x00\xff\x1a", 3)), "00ff1a");
}

}  // namespace
}  // namespace lanzhou::server
