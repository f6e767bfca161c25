// Recordsets for tests and benchmarks: the hand-made files in platform/ado/testdata and
// a writer of large usage-record sets in the XML persistence format. Header-only over
// lanzhou_testing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/paths.h"

namespace lanzhou::ado::testing {

// The test data is found relative to the source directory that lanzhou::testing::SourceDir
// reports.
inline std::filesystem::path TestDataDir() {
  return std::filesystem::path(lanzhou::testing::SourceDir()) / "platform/ado/testdata";
}

using lanzhou::testing::ReadFileBytes;

inline std::vector<std::uint8_t> ReadTestFile(const std::string& name) {
  return ReadFileBytes((TestDataDir() / name).string());
}

// Copies the text's bytes as they are, with no terminator added.
inline std::vector<std::uint8_t> Bytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The values of usage record `i` in UsageRecordsetXml.
struct UsageRow {
  // date_iso is the form written into the XML. date_text is the same moment as year/month/day with
  // no zero padding on month, day and hour.
  std::string code, machine, ip;
  int amount;
  std::string date_iso, date_text;
};

// The result is deterministic: the same i always gives the same row.
inline UsageRow UsageRowAt(std::size_t i) {
  char code[24], machine[72], ip[64], iso[64], text[64];
  // Codes run from m100000 to m999999 and repeat every 900000 rows.
  std::snprintf(code, sizeof code, "m%zu", 100000 + i % 900000);
  // Four values printed as 8 hex digits each make the machine code. The second value is i itself,
  // so codes differ for every i below 2^32.
  std::snprintf(machine, sizeof machine, "%08zX%08zX%08zX%08zX", i * 2654435761u % 0xFFFFFFFF, i,
                i * 40503u % 0xFFFFFFFF, ~i & 0xFFFFFFFF);
  // Uses the low three bytes of i: i = 70000 gives 10.1.17.112.
  std::snprintf(ip, sizeof ip, "10.%zu.%zu.%zu", i / 65536 % 256, i / 256 % 256, i % 256);
  // One record a minute from 2024-01-01 00:00; seconds vary so every field has them.
  const std::size_t minutes = i, second = i % 60;
  // Months of 28 days, 12 to a cycle, keep every date valid. For i = 40330 this gives day 1, month
  // 2, 00:10:10.
  const int day = static_cast<int>(minutes / 1440 % 28) + 1;
  const int month = static_cast<int>(minutes / (1440 * 28) % 12) + 1;
  const int hour = static_cast<int>(minutes / 60 % 24), minute = static_cast<int>(minutes % 60);
  std::snprintf(iso, sizeof iso, "2024-%02d-%02dT%02d:%02d:%02zu", month, day, hour, minute,
                second);
  // The time is dropped only at exactly midnight, as for i = 0, which gives "2024/1/1".
  if (hour == 0 && minute == 0 && second == 0) {
    std::snprintf(text, sizeof text, "2024/%d/%d", month, day);
  } else {
    std::snprintf(text, sizeof text, "2024/%d/%d %d:%02d:%02zu", month, day, hour, minute, second);
  }
  // The amount is i % 7 - 1, so it runs from -1 to 5.
  return UsageRow{code, machine, ip, static_cast<int>(i % 7) - 1, iso, text};
}

// A usage result of `rows` records with five columns: 附加信息, 机器码, IP (text),
// 消费金额 (int), 消费日期 (dateTime).
inline std::string UsageRecordsetXml(std::size_t rows) {
  // The namespace declarations and the schema's opening are fixed text.
  std::string xml =
      "<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882'\n"
      "\txmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882'\n"
      "\txmlns:rs='urn:schemas-microsoft-com:rowset'\n"
      "\txmlns:z='#RowsetSchema'>\n"
      "<s:Schema id='RowsetSchema'>\n"
      "\t<s:ElementType name='row' content='eltOnly'>\n";
  const char* columns[][2] = {{"附加信息", "string"},
                              {"机器码", "string"},
                              {"IP", "string"},
                              {"消费金额", "int"},
                              {"消费日期", "dateTime"}};
  // Each column is declared with rs:number counting from 1 and as nullable. Its name is also the
  // attribute name the rows use.
  for (int c = 0; c < 5; ++c) {
    xml += "\t\t<s:AttributeType name='" + std::string(columns[c][0]) + "' rs:number='" +
           std::to_string(c + 1) + "' rs:nullable='true'>\n\t\t\t<s:datatype dt:type='" +
           columns[c][1] + "'/>\n\t\t</s:AttributeType>\n";
  }
  xml += "\t\t<s:extends type='rs:rowbase'/>\n\t</s:ElementType>\n</s:Schema>\n<rs:data>\n";
  // Row i holds UsageRowAt(i), so tests can check any row against it. No value contains a quote or
  // '&', so values are written without escaping.
  for (std::size_t i = 0; i < rows; ++i) {
    const UsageRow r = UsageRowAt(i);
    xml += "\t<z:row 附加信息='" + r.code + "' 机器码='" + r.machine + "' IP='" + r.ip +
           "' 消费金额='" + std::to_string(r.amount) + "' 消费日期='" + r.date_iso + "'/>\n";
  }
  xml += "</rs:data>\n</xml>\n";
  return xml;
}

}  // namespace lanzhou::ado::testing
