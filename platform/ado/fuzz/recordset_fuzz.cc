// Fuzz entry for the recordset reader: any bytes go through the reader, and every value
// of an accepted recordset goes through the conversions a field read makes (to text and to
// a 32-bit integer). Built as a libFuzzer target with clang, and replayed over the corpus
// by recordset_fuzz_replay in the ordinary test run.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/ado/recordset_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using lanzhou::automation::Variant;
  using lanzhou::automation::VariantChangeType;
  using lanzhou::automation::VT_BSTR;
  using lanzhou::automation::VT_I4;
  lanzhou::ado::Rowset rowset;
  std::string error;
  if (!lanzhou::ado::ParseRecordsetXml(std::span<const std::uint8_t>(data, size), &rowset,
                                       &error)) {
    if (error.empty()) __builtin_trap();  // a refusal always says why
    return 0;
  }
  if (rowset.value_count() != rowset.row_count * rowset.columns.size()) __builtin_trap();
  for (std::size_t row = 0; row < rowset.row_count; ++row) {
    for (std::size_t column = 0; column < rowset.columns.size(); ++column) {
      const Variant value = rowset.at(row, column);
      Variant text, number;
      VariantChangeType(&text, value, 0, VT_BSTR);
      VariantChangeType(&number, value, 0, VT_I4);
    }
  }
  return 0;
}
