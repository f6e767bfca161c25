/*
 * Runs LibreOffice headless to convert a book in a scratch directory, and turns its CSV export
 * into rows of fields with a small quote-aware parser. The converter builds one shell command,
 * then checks both the exit status and that the expected output file exists. The CSV reader calls
 * it with a fixed CSV filter and parses the result.
 */
#include "platform/xl/testing/libreoffice.h"

#include "testing/files.h"
#include "testing/shell.h"

namespace lanzhou::xl::testing {

namespace {

namespace fs = std::filesystem;
using lanzhou::testing::ReadFileText;
using lanzhou::testing::RunShellCapture;
using lanzhou::testing::ShellQuote;

// A CSV text as written by LibreOffice: fields separated by commas, quoted when needed.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  // `quoted` holds inside a quoted field; `any` marks that the current line has a character, so a
  // final line break adds no empty row.
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    any = true;
    if (quoted) {
      // Inside quotes "" stands for one quote: "a""b" gives a"b.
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
      // CRLF counts as one line end, not two.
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
  // A last line without a line break is still kept; empty text gives no rows.
  if (any) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::optional<fs::path> ConvertWithLibreOffice(const fs::path& file, const fs::path& work_dir,
                                               const std::string& filter,
                                               const std::string& extension, std::string* error) {
  const fs::path profile = work_dir / "lo-profile";
  const fs::path out_dir = work_dir / "lo-out";
  fs::create_directories(out_dir);
  // A private profile, so that no other LibreOffice instance is joined.
  const std::string command =
      "timeout 540 " + ShellQuote(LANZHOU_XL_SOFFICE) + " --headless --norestore --nologo" +
      " -env:UserInstallation=file://" + profile.string() + " --convert-to " + ShellQuote(filter) +
      " --outdir " + ShellQuote(out_dir.string()) + " " + ShellQuote(file.string());
  std::string output;
  // timeout ends a hung conversion after 540 seconds with a nonzero status.
  const int status = RunShellCapture(command, &output);
  // LibreOffice names its output after the input: book.xls with ".csv" becomes lo-out/book.csv.
  const fs::path converted = out_dir / fs::path(file.filename()).replace_extension(extension);
  // A zero status alone is not trusted; the file must exist as well.
  if (status != 0 || !fs::exists(converted)) {
    *error = "LibreOffice failed (" + std::to_string(status) + "): " + output.substr(0, 4000);
    return std::nullopt;
  }
  return converted;
}

std::optional<std::vector<std::vector<std::string>>> ReadCsvWithLibreOffice(
    const fs::path& file, const fs::path& work_dir, std::string* error) {
  // UTF-8 output (76), comma separators (44), double quotes (34), from the first line.
  const std::optional<fs::path> csv = ConvertWithLibreOffice(
      file, work_dir, "csv:Text - txt - csv (StarCalc):44,34,76,1", ".csv", error);
  if (!csv) return std::nullopt;
  // Relies on the filter's options (UTF-8, commas, double quotes) matching what ParseCsv expects.
  return ParseCsv(ReadFileText(*csv));
}

}  // namespace lanzhou::xl::testing
