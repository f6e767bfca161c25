// Test helpers: converting books with LibreOffice headless, a reader that no one here
// wrote. Each call starts LibreOffice with a private profile (the first start of a profile
// takes a while) and blocks until it is done.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lanzhou::xl::testing {

// Converts `file` with the export filter `filter` ("fods", "csv:..."); the converted file
// (named like `file`, with `extension`) in `work_dir`, which also receives the profile.
// nullopt with `error` set when the conversion fails.
std::optional<std::filesystem::path> ConvertWithLibreOffice(const std::filesystem::path& file,
                                                            const std::filesystem::path& work_dir,
                                                            const std::string& filter,
                                                            const std::string& extension,
                                                            std::string* error);

// The first sheet of `file` converted to UTF-8 CSV, as rows of fields.
std::optional<std::vector<std::vector<std::string>>> ReadCsvWithLibreOffice(
    const std::filesystem::path& file, const std::filesystem::path& work_dir, std::string* error);

}  // namespace lanzhou::xl::testing
