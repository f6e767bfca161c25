// The in-memory book behind the C handles: XlBook owns its XlSheets and XlFormats.
//
// A book is used by one thread at a time (see xl.h). Sheets and formats point back at
// their book and live as long as it does; their addresses never change, because the book
// keeps each one in its own allocation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xl/text_store.h"

namespace lanzhou::xl {

inline constexpr int kMaxRows = 65536;
inline constexpr int kMaxColumns = 256;
inline constexpr int kMaxTextLength = 32767;
inline constexpr std::size_t kMaxFormats = 4000;
inline constexpr std::size_t kMaxSheetNameLength = 31;
// XF records 0-14 are the built-in style records, 15 the default cell format; the book's
// own formats follow from 16 on.
inline constexpr std::uint16_t kDefaultCellXf = 15;
inline constexpr std::uint16_t kFirstUserXf = 16;

// The properties a cell format carries; the defaults are those of a fresh format.
struct FormatProperties {
  std::uint8_t align_h = 0;         // 0 general .. 7 distributed
  std::uint8_t border = 0;          // line style of all four sides, 0 none .. 13
  std::uint8_t fill_pattern = 0;    // 0 none, 1 solid .. 18
  std::int32_t pattern_color = 64;  // palette index, 64 automatic, or 0x01RRGGBB

  friend bool operator==(const FormatProperties&, const FormatProperties&) = default;
};

// One text cell: the id of its text in the book's TextStore and the XF record that
// formats it.
struct Cell {
  std::uint32_t row;
  std::uint16_t col;
  std::uint16_t xf;
  std::uint32_t text;
};

// Width (in 1/256 of a character), format and visibility of one column.
struct ColumnSetting {
  bool set = false;
  bool hidden = false;
  std::uint16_t width = 0;
  std::uint16_t xf = kDefaultCellXf;

  friend bool operator==(const ColumnSetting&, const ColumnSetting&) = default;
};

}  // namespace lanzhou::xl

struct XlBook;

struct XlFormat {
  XlBook* const book;
  const std::uint16_t xf;
  lanzhou::xl::FormatProperties properties;
};

struct XlSheet {
  XlBook* const book;
  std::u16string name;
  // In write order; rewritten cells stay until Normalize() keeps the last of each address.
  std::vector<lanzhou::xl::Cell> cells;
  std::array<lanzhou::xl::ColumnSetting, lanzhou::xl::kMaxColumns> columns{};

  // Sorts the cells by row and column and drops every cell that a later write replaced.
  void Normalize();
};

struct XlBook {
  bool rgb_mode = false;
  std::vector<std::unique_ptr<XlSheet>> sheets;
  std::vector<std::unique_ptr<XlFormat>> formats;
  lanzhou::xl::TextStore texts;  // of every cell ever written
  int save_error = 0;            // of the last xlBookSaveW: 0 or a system error number

  // True when `name` may name a new sheet of this book.
  bool IsFreeSheetName(std::u16string_view name) const;
};
