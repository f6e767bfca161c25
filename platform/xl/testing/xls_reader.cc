/*
 * Reads an .xls back through an external Python script using xlrd. The script prints one
 * tab-separated line per item: sheet, col, cell, xf or warn. Each line is split, its numbers are
 * parsed, and it is appended to an XlrdBook. A line that is malformed or of an unknown kind fails
 * the whole read, with that line in the error.
 */
#include "platform/xl/testing/xls_reader.h"

#include <sstream>

#include "testing/shell.h"

namespace lanzhou::xl::testing {

namespace {

namespace fs = std::filesystem;
using lanzhou::testing::RunShellCapture;
using lanzhou::testing::ShellQuote;

std::string Unescape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

// Every separator splits, so empty fields stay: "a,,b" gives a, "", b.
std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i; (i = line.find(sep, start)) != std::string::npos; start = i + 1) {
    parts.push_back(line.substr(start, i - start));
  }
  parts.push_back(line.substr(start));
  return parts;
}

bool ParseDumpLine(const std::string& line, XlrdBook& book) {
  const std::vector<std::string> f = Split(line, '\t');
  // stoi throws on a non-number and at() on a missing field; ReadWithXlrd turns either into a bad
  // line.
  const auto num = [&](std::size_t i) { return std::stoi(f.at(i)); };
  // Each kind needs an exact field count. A sheet line must come before the col and cell lines
  // that name its index, since .at(num(1)) throws otherwise.
  if (f[0] == "sheet" && f.size() == 5) {
    book.sheets.push_back({Unescape(f[4]), num(2), num(3), {}, {}});
  } else if (f[0] == "col" && f.size() == 6) {
    book.sheets.at(num(1)).columns[num(2)] = {num(3), num(4), num(5) != 0};
  } else if (f[0] == "cell" && f.size() == 7) {
    book.sheets.at(num(1)).cells.push_back({num(2), num(3), num(4), num(5), Unescape(f[6])});
  } else if (f[0] == "xf" && f.size() == 9) {
    // Fields: 2 horizontal alignment, 3 to 6 border styles, 7 fill pattern; field 1 is not read.
    XlrdXf xf{num(2), {num(3), num(4), num(5), num(6)}, num(7), std::nullopt};
    // "-" means no explicit colour, leaving pattern_rgb empty.
    if (f[8] != "-") {
      const std::vector<std::string> rgb = Split(f[8], ',');
      xf.pattern_rgb = {std::stoi(rgb.at(0)), std::stoi(rgb.at(1)), std::stoi(rgb.at(2))};
    }
    book.xfs.push_back(xf);
  } else if (f[0] == "warn" && f.size() == 2) {
    book.warnings.push_back(Unescape(f[1]));
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Linear scan; the first match is returned.
const XlrdCell* XlrdSheet::Find(int row, int col) const {
  for (const XlrdCell& c : cells) {
    if (c.row == row && c.col == col) return &c;
  }
  return nullptr;
}

std::optional<XlrdBook> ReadWithXlrd(const fs::path& file, std::string* error) {
  std::string output;
  const int status =
      RunShellCapture(ShellQuote(LANZHOU_XL_PYTHON) + " " + ShellQuote(LANZHOU_XL_DUMP_SCRIPT) +
                          " " + ShellQuote(file.string()),
                      &output);
  // Only the first 4000 characters of the script's output go into the error.
  if (status != 0) {
    *error = "xlrd failed (" + std::to_string(status) + "): " + output.substr(0, 4000);
    return std::nullopt;
  }
  XlrdBook book;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    bool ok = false;
    try {
      // An exception leaves ok false, so it is reported like an unknown line.
      ok = ParseDumpLine(line, book);
    } catch (const std::exception&) {
    }
    if (!ok) {
      *error = "unexpected xlrd output: " + line.substr(0, 400);
      return std::nullopt;
    }
  }
  return book;
}

}  // namespace lanzhou::xl::testing
