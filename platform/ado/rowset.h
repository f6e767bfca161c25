// Rowset: the columns and values of one result set, as the recordset reader makes them.
// Immutable once made; a Recordset and the Field objects taken from it share it.
//
// Values are kept compact: one 8-byte cell per value (the number itself, or where its
// text or bytes lie in one shared arena) and one flag byte; the typed Variant is made
// only when a value is read (ValueAt). A result of many rows thus costs about its text
// once, not a Variant and a heap text per value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

class Rowset {
 public:
  std::vector<Column> columns;
  std::size_t row_count = 0;

  // The value at (row, column) as its column's type: VT_BSTR, VT_I4, VT_I8, VT_R8,
  // VT_DECIMAL, VT_DATE, VT_BOOL or VT_ARRAY | VT_UI1; VT_NULL for a NULL value.
  automation::Variant at(std::size_t row, std::size_t column) const {
    automation::Variant v;
    ValueAt(row, column, &v);
    return v;
  }
  void ValueAt(std::size_t row, std::size_t column, automation::Variant* out) const;
  std::size_t value_count() const { return flags_.size(); }

  // For the reader: appends one row of NULLs, then sets the values of that last row.
  // Texts (and a decimal, kept as its text) are UTF-8; bytes are kept as they are.
  void AddRow();
  void SetText(std::size_t column, std::string_view utf8);
  void SetBytes(std::size_t column, std::string_view bytes);
  void SetInteger(std::size_t column, std::int64_t value);  // kInt, kI8 and kBoolean
  void SetReal(std::size_t column, double value);           // kFloat and kDateTime
  // For a reader that decodes a value in place: it appends the text or bytes to arena(),
  // then names them by the arena's size before it appended (they run to its end).
  std::string& arena() { return arena_; }
  void SetArenaText(std::size_t column, std::size_t offset);
  void SetArenaBytes(std::size_t column, std::size_t offset);
  // Gives back the spare capacity of the arrays once the last row is in.
  void ShrinkToFit();

 private:
  enum Flag : std::uint8_t { kNull = 0, kPresent = 1, kAscii = 2, kLong = 4 };
  std::size_t Slot(std::size_t column) const { return cells_.size() - columns.size() + column; }
  void SetSpan(std::size_t column, std::size_t offset, std::size_t length, bool ascii);

  // Row after row, columns.size() cells each. A text, decimal or bytes cell holds its
  // offset in arena_ (low 40 bits) and its length (high 24 bits), or, for a value of 16 MiB
  // or more (flag kLong), an index into spans_.
  std::vector<std::uint64_t> cells_;
  std::vector<std::uint8_t> flags_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans_;  // long values: offset, length
  std::string arena_;
};

}  // namespace lanzhou::ado
