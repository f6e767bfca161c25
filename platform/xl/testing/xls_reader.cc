#include "platform/xl/testing/xls_reader.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace lanzhou::xl::testing {

namespace {

namespace fs = std::filesystem;

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command; its output (stdout and stderr) and exit status.
int Run(const std::string& command, std::string* output) {
  output->clear();
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[65536];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output->append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
  const auto num = [&](std::size_t i) { return std::stoi(f.at(i)); };
  if (f[0] == "sheet" && f.size() == 5) {
    book.sheets.push_back({Unescape(f[4]), num(2), num(3), {}, {}});
  } else if (f[0] == "col" && f.size() == 6) {
    book.sheets.at(num(1)).columns[num(2)] = {num(3), num(4), num(5) != 0};
  } else if (f[0] == "cell" && f.size() == 7) {
    book.sheets.at(num(1)).cells.push_back({num(2), num(3), num(4), num(5), Unescape(f[6])});
  } else if (f[0] == "xf" && f.size() == 9) {
    XlrdXf xf{num(2), {num(3), num(4), num(5), num(6)}, num(7), std::nullopt};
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

// A CSV text as written by LibreOffice: fields separated by commas, quoted when needed.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    any = true;
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      any = false;
    } else {
      field += c;
    }
  }
  if (any) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

const XlrdCell* XlrdSheet::Find(int row, int col) const {
  for (const XlrdCell& c : cells) {
    if (c.row == row && c.col == col) return &c;
  }
  return nullptr;
}

std::optional<XlrdBook> ReadWithXlrd(const fs::path& file, std::string* error) {
  std::string output;
  const int status = Run(
      Quote(LANZHOU_XL_PYTHON) + " " + Quote(LANZHOU_XL_DUMP_SCRIPT) + " " + Quote(file.string()),
      &output);
  if (status != 0) {
    *error = "xlrd failed (" + std::to_string(status) + "): " + output.substr(0, 4000);
    return std::nullopt;
  }
  XlrdBook book;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    bool ok = false;
    try {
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

std::optional<std::vector<std::vector<std::string>>> ConvertWithLibreOffice(
    const fs::path& file, const fs::path& work_dir, std::string* error) {
  const fs::path profile = work_dir / "lo-profile";
  const fs::path out_dir = work_dir / "lo-out";
  fs::create_directories(out_dir);
  // UTF-8 output (76), comma separators (44), double quotes (34); a private profile so
  // that no other LibreOffice instance is joined. The first start of a profile is slow.
  const std::string command =
      "timeout 540 " + Quote(LANZHOU_XL_SOFFICE) + " --headless --norestore --nologo" +
      " -env:UserInstallation=file://" + profile.string() +
      " --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1' --outdir " +
      Quote(out_dir.string()) + " " + Quote(file.string());
  std::string output;
  const int status = Run(command, &output);
  const fs::path csv = out_dir / file.filename().replace_extension(".csv");
  if (status != 0 || !fs::exists(csv)) {
    *error = "LibreOffice failed (" + std::to_string(status) + "): " + output.substr(0, 4000);
    return std::nullopt;
  }
  return ParseCsv(ReadFileBytes(csv));
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "lz-xl-XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

std::string ReadFileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace lanzhou::xl::testing
