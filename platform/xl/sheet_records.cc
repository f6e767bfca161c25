#include "platform/xl/sheet_records.h"

#include <algorithm>

#include "platform/xl/globals_records.h"

namespace lanzhou::xl {

namespace {

// One COLINFO record per run of adjacent columns with the same setting.
void WriteColumns(RecordWriter& w, const XlSheet& sheet) {
  const auto& columns = sheet.columns;
  for (int first = 0; first < kMaxColumns;) {
    int last = first;
    while (last + 1 < kMaxColumns && columns[last + 1] == columns[first]) ++last;
    if (columns[first].set) {
      w.Begin(record::kColInfo);
      w.U16(static_cast<std::uint16_t>(first));
      w.U16(static_cast<std::uint16_t>(last));
      w.U16(columns[first].width);
      w.U16(columns[first].xf);
      w.U16(columns[first].hidden ? 1 : 0);
      w.U16(0);
      w.End();
    }
    first = last + 1;
  }
}

void WriteDimensions(RecordWriter& w, const XlSheet& sheet) {
  std::uint32_t first_row = 0, end_row = 0;
  std::uint16_t first_col = 0, end_col = 0;
  if (!sheet.cells.empty()) {
    first_row = sheet.cells.front().row;
    end_row = sheet.cells.back().row + 1;
    const auto [min, max] =
        std::minmax_element(sheet.cells.begin(), sheet.cells.end(),
                            [](const Cell& a, const Cell& b) { return a.col < b.col; });
    first_col = min->col;
    end_col = static_cast<std::uint16_t>(max->col + 1);
  }
  w.Begin(record::kDimensions);
  w.U32(first_row);
  w.U32(end_row);
  w.U16(first_col);
  w.U16(end_col);
  w.U16(0);
  w.End();
}

void WriteWindow(RecordWriter& w, bool selected) {
  w.Begin(record::kWindow2);
  // Grid lines, headers, zero values, default header colour, outline symbols; the
  // selected sheet is also the one shown.
  w.U16(selected ? 0x06B6 : 0x00B6);
  w.U16(0);   // top row shown
  w.U16(0);   // left column shown
  w.U16(64);  // header colour: automatic
  w.U16(0);
  w.U16(0);  // zoom of the page-break preview: default
  w.U16(0);  // zoom of the normal view: default
  w.U32(0);
  w.End();
}

}  // namespace

void WriteSheet(RecordWriter& w, const XlSheet& sheet, const SharedStringTable& strings,
                bool selected) {
  WriteBof(w, Substream::kWorksheet);
  w.Begin(record::kDefColWidth);
  w.U16(8);
  w.End();
  WriteColumns(w, sheet);
  WriteDimensions(w, sheet);
  for (const Cell& cell : sheet.cells) {
    const std::uint32_t sst = strings.IndexOf(cell.text);
    const std::uint8_t body[10] = {
        static_cast<std::uint8_t>(cell.row),  static_cast<std::uint8_t>(cell.row >> 8),
        static_cast<std::uint8_t>(cell.col),  static_cast<std::uint8_t>(cell.col >> 8),
        static_cast<std::uint8_t>(cell.xf),   static_cast<std::uint8_t>(cell.xf >> 8),
        static_cast<std::uint8_t>(sst),       static_cast<std::uint8_t>(sst >> 8),
        static_cast<std::uint8_t>(sst >> 16), static_cast<std::uint8_t>(sst >> 24)};
    w.Record(record::kLabelSst, body);
  }
  WriteWindow(w, selected);
  WriteEof(w);
}

}  // namespace lanzhou::xl
