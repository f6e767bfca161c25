// A result set as the backends hand it over: typed columns and rows of values already in
// their wire text form (see docs/recordset-xml.md), NULL as an empty optional.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lanzhou::server {

enum class ColumnType {
  kString,    // text
  kInt,       // 32-bit integer
  kInt64,     // 64-bit integer
  kFloat,     // double, shortest round-trip text
  kDecimal,   // decimal text as the database gives it
  kDateTime,  // yyyy-mm-ddThh:mm:ss
  kBoolean,   // 0 or 1
  kBinary,    // lower-case hex digits
};

struct Column {
  std::string name;
  ColumnType type = ColumnType::kString;
  bool nullable = true;
  // Declared length in characters or bytes; 0: unknown or unlimited.
  std::int64_t max_length = 0;
};

using Row = std::vector<std::optional<std::string>>;

struct ResultSet {
  std::vector<Column> columns;
  std::vector<Row> rows;
};

// Wire form of a date and time taken from a database: "yyyy-mm-dd hh:mm:ss[.fff]",
// "yyyy-mm-ddThh:mm:ss" or "yyyy-mm-dd" become "yyyy-mm-ddThh:mm:ss". Anything else gives
// nullopt.
std::optional<std::string> WireDateTime(std::string_view text);

// Lower-case hex digits of bytes.
std::string HexBytes(std::string_view bytes);

}  // namespace lanzhou::server

namespace lanzhou::server {

// Brings every value of every column to its type's wire form and keeps the schema honest:
// a date column whose values are all dates gets them as yyyy-mm-ddThh:mm:ss; an int column
// with a value beyond 32 bits becomes i8; a column with a value its type cannot hold (a
// text in an integer column, an unparsable date) becomes a string column with the values
// as given. Binary columns are expected in hex already.
void NormaliseColumns(ResultSet* result);

}  // namespace lanzhou::server
