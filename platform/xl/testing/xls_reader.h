// Test helper: reading written .xls files back with python3-xlrd (testing/xls_dump.py),
// a reader that no one here wrote. Texts are UTF-8.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lanzhou::xl::testing {

inline constexpr int kXlrdTextCell = 1;

struct XlrdCell {
  int row = 0;
  int col = 0;
  int type = 0;  // xlrd's cell type: 1 text, 2 number, ...
  int xf = 0;
  std::string text;
};

struct XlrdColumn {
  int width = 0;  // in 1/256 of a character
  int xf = 0;
  bool hidden = false;
};

struct XlrdSheet {
  std::string name;
  int rows = 0;
  int cols = 0;
  std::vector<XlrdCell> cells;  // in row, then column order; empty cells left out
  std::map<int, XlrdColumn> columns;

  // The cell at (row, col), or null.
  const XlrdCell* Find(int row, int col) const;
};

struct XlrdXf {
  int align_h = 0;
  std::array<int, 4> borders{};  // left, right, top, bottom line styles
  int fill_pattern = 0;
  std::optional<std::array<int, 3>> pattern_rgb;  // none for automatic colours
};

struct XlrdBook {
  std::vector<XlrdSheet> sheets;
  std::vector<XlrdXf> xfs;
  std::vector<std::string> warnings;  // what xlrd logged while reading
};

// The book as xlrd reads it with formatting, or nullopt with `error` set.
std::optional<XlrdBook> ReadWithXlrd(const std::filesystem::path& file, std::string* error);

}  // namespace lanzhou::xl::testing
