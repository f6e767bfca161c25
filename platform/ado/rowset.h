// Rowset: the columns and values of one result set, as the recordset reader makes them.
// Immutable once made; a Recordset and the Field objects taken from it share it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/automation/variant.h"

namespace lanzhou::ado {

// The column types of the XML persistence format (docs/recordset-xml.md).
enum class ColumnType { kString, kInt, kI8, kFloat, kNumber, kDateTime, kBoolean, kBinHex };

// ADO's numbers for the field types (Field.Type).
inline constexpr std::int32_t adInteger = 3;
inline constexpr std::int32_t adDouble = 5;
inline constexpr std::int32_t adDate = 7;
inline constexpr std::int32_t adBoolean = 11;
inline constexpr std::int32_t adBigInt = 20;
inline constexpr std::int32_t adNumeric = 131;
inline constexpr std::int32_t adDBTimeStamp = 135;
inline constexpr std::int32_t adVarWChar = 202;
inline constexpr std::int32_t adLongVarBinary = 205;

struct Column {
  std::u16string name;   // the column's real name (rs:name when given)
  std::string xml_name;  // the attribute name its values have in the rows
  ColumnType type = ColumnType::kString;
  std::int32_t ado_type = adVarWChar;
  bool nullable = true;
  std::int32_t max_length = 0;
};

struct Rowset {
  std::vector<Column> columns;
  // Row after row, columns.size() values each; a NULL value is VT_NULL.
  std::vector<automation::Variant> values;
  std::size_t row_count = 0;

  const automation::Variant& at(std::size_t row, std::size_t column) const {
    return values[row * columns.size() + column];
  }
};

}  // namespace lanzhou::ado
