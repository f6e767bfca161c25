// Reading cell addresses in A1 style: "B7", "$C$12", a column alone ("d") or a row
// alone ("9"), letters of either case.
#pragma once

#include <string_view>

namespace lanzhou::xl {

struct CellAddress {
  bool valid = false;
  int row = -1;  // zero-based; -1 when the address has no row part
  int col = -1;  // zero-based; -1 when the address has no column part
  bool row_relative = false;
  bool col_relative = false;
};

// Column letters beyond three ("XFD") and rows beyond 1048576 do not read.
CellAddress ParseCellAddress(std::u16string_view text);

}  // namespace lanzhou::xl
