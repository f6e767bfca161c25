// Rowset: the columns and values of one result set, as the recordset reader makes them.
// Immutable once made; a Recordset and the Field objects taken from it share it.
//
// Values are kept compact: one 8-byte cell per value (the number itself, or where its
// text or bytes lie in an arena of fixed-size chunks) and one flag byte; the typed Variant
// is made only when a value is read (ValueAt). A result of many rows thus costs about its
// text once, not a Variant and a heap text per value.
#pragma once

#include <cstdint>
#include <memory>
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

  // For the reader: room for `rows` rows, so that the cells are not moved while they grow.
  void Reserve(std::size_t rows);
  // For the reader: appends one row of NULLs, then sets the values of that last row.
  // Texts (and a decimal, kept as its text) are UTF-8; bytes are kept as they are.
  void AddRow();
  void SetText(std::size_t column, std::string_view utf8);
  void SetBytes(std::size_t column, std::string_view bytes);
  void SetInteger(std::size_t column, std::int64_t value);  // kInt, kI8 and kBoolean
  void SetReal(std::size_t column, double value);           // kFloat and kDateTime

 private:
  enum Flag : std::uint8_t { kNull = 0, kPresent = 1, kAscii = 2, kLong = 4 };
  // Texts and bytes go into chunks of this size that are never moved or grown, so the
  // arena costs its content and at most one chunk more, without copies while it grows.
  static constexpr std::size_t kChunkBits = 20;
  static constexpr std::size_t kChunkSize = std::size_t{1} << kChunkBits;

  std::size_t Slot(std::size_t column) const { return cells_.size() - columns.size() + column; }
  void Store(std::size_t column, std::string_view bytes, bool ascii);
  std::string_view Span(std::uint64_t cell, std::uint8_t flags) const;

  // Row after row, columns.size() cells each. A text, decimal or bytes cell holds where it
  // lies: chunk (high 24 bits), offset in it (20 bits) and length (low 20 bits); a value
  // of a chunk's size or more (flag kLong) is kept apart and holds its index in longs_.
  std::vector<std::uint64_t> cells_;
  std::vector<std::uint8_t> flags_;
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::size_t used_ = kChunkSize;  // bytes taken in the last chunk
  struct LongValue {
    std::unique_ptr<char[]> bytes;
    std::size_t length;
  };
  std::vector<LongValue> longs_;
};

}  // namespace lanzhou::ado
