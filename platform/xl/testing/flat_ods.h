// Test helper: a book's first sheet as LibreOffice sees it, formats included, read from
// LibreOffice's flat OpenDocument conversion (.fods).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lanzhou::xl::testing {

struct OdsCell {
  std::string text;
  std::string background;  // fo:background-color, e.g. "#ffff00" or "transparent"
  std::string border;      // fo:border, e.g. "0.74pt solid #000000" or "none"
  std::string align;       // fo:text-align of the paragraphs, e.g. "center"
};

struct OdsSheet {
  std::string name;
  std::vector<double> column_widths;  // in inches, per column from A on
  // Rows from 1 on; runs of repeated rows or cells (the empty rest of the sheet) are cut
  // to their first 64.
  std::vector<std::vector<OdsCell>> rows;
};

// Converts `file` with LibreOffice headless and reads the first sheet; nullopt with
// `error` set on failure. `work_dir` receives the output and a private profile.
std::optional<OdsSheet> ReadWithLibreOffice(const std::filesystem::path& file,
                                            const std::filesystem::path& work_dir,
                                            std::string* error);

}  // namespace lanzhou::xl::testing
