// For the usage tests: a current directory of their own, and the usage workbook as
// python3-xlrd reads it back, checked for the layout every usage sheet shares.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/xl/testing/xls_reader.h"
#include "runtime/text.h"
#include "usage/usage_workbook.h"

namespace lanzhou::usage::testing {

using UsageRow = std::array<std::string, 5>;  // UTF-8 texts of the five cells

// Makes `dir` the process's current directory until destruction. Tests of one process run
// one after the other, so the process-wide directory is theirs for the time.
class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const std::filesystem::path& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCurrentDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
  ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

 private:
  const std::filesystem::path previous_;
};

inline std::filesystem::path UsageWorkbookFile(const std::filesystem::path& dir) {
  return dir / (WideToUtf8(kUsageWorkbookName) + ".xls");
}

// The workbook in `dir` as xlrd reads it; nullopt (and a test failure) when it does not read.
inline std::optional<xl::testing::XlrdBook> ReadUsageWorkbook(const std::filesystem::path& dir) {
  std::string error;
  auto book = xl::testing::ReadWithXlrd(UsageWorkbookFile(dir), &error);
  EXPECT_TRUE(book.has_value()) << error;
  if (book && !book->warnings.empty()) ADD_FAILURE() << "xlrd: " << book->warnings.front();
  return book;
}

// The sheet name that holds records from (n - 1) × 65,535 + 1 on: "InformationSheet",
// then "InformationSheet2", "InformationSheet3", …
inline std::string UsageSheetName(int n) {
  return n == 1 ? "InformationSheet" : "InformationSheet" + std::to_string(n);
}

// Checks what every usage sheet has: its name, the widths A 11, B:C 36, D:E 11, the header
// row in the yellow header format, and the data cells centred with thin borders, every one a
// text cell. Returns the data rows in order; a cell left out reads as "".
inline std::vector<UsageRow> CheckUsageSheet(const xl::testing::XlrdBook& book, int n) {
  std::vector<UsageRow> rows;
  const auto& sheet = book.sheets.at(static_cast<std::size_t>(n - 1));
  SCOPED_TRACE(sheet.name);
  EXPECT_EQ(sheet.name, UsageSheetName(n));
  const std::map<int, int> widths = {{0, 11}, {1, 36}, {2, 36}, {3, 11}, {4, 11}};
  EXPECT_EQ(sheet.columns.size(), widths.size());
  for (const auto& [col, width] : widths) {
    const auto it = sheet.columns.find(col);
    if (it == sheet.columns.end()) {
      ADD_FAILURE() << "no width for column " << col;
    } else {
      EXPECT_EQ(it->second.width, width * 256) << "column " << col;
    }
  }
  const UsageRow header = {"附加码", "机器码", "IP", "消费金额", "消费日期"};
  rows.resize(sheet.rows > 1 ? static_cast<std::size_t>(sheet.rows - 1) : 0);
  int bad_cells = 0;
  for (const auto& cell : sheet.cells) {
    const auto& xf = book.xfs.at(static_cast<std::size_t>(cell.xf));
    const bool header_row = cell.row == 0;
    const bool ok = cell.col < 5 && cell.type == xl::testing::kXlrdTextCell && xf.align_h == 2 &&
                    xf.borders == std::array<int, 4>{1, 1, 1, 1} &&
                    xf.fill_pattern == (header_row ? 1 : 0) &&
                    (!header_row || xf.pattern_rgb == std::array<int, 3>{255, 255, 0});
    if (!ok && ++bad_cells <= 5) ADD_FAILURE() << "cell " << cell.row << "," << cell.col;
    if (cell.col >= 5) continue;
    if (header_row) {
      EXPECT_EQ(cell.text, header[static_cast<std::size_t>(cell.col)]);
    } else {
      rows[static_cast<std::size_t>(cell.row - 1)][static_cast<std::size_t>(cell.col)] = cell.text;
    }
  }
  for (int col = 0; col < 5; ++col) EXPECT_NE(sheet.Find(0, col), nullptr) << "header " << col;
  return rows;
}

// Every sheet checked; the data rows of all sheets in order. Every sheet but the last holds
// exactly `per_sheet` records.
inline std::vector<UsageRow> CheckUsageWorkbook(const xl::testing::XlrdBook& book,
                                                int per_sheet = kRecordsPerSheet) {
  std::vector<UsageRow> all;
  for (std::size_t n = 1; n <= book.sheets.size(); ++n) {
    std::vector<UsageRow> rows = CheckUsageSheet(book, static_cast<int>(n));
    if (n < book.sheets.size()) {
      EXPECT_EQ(rows.size(), static_cast<std::size_t>(per_sheet));
    }
    all.insert(all.end(), rows.begin(), rows.end());
  }
  return all;
}

}  // namespace lanzhou::usage::testing
