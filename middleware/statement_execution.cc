/*
 * Runs one statement through the bound library's zxsql, gathers its out values into locals, passes
 * them to whichever caller pointers are non-null, and loads any result bytes into the recordset
 * inside an apartment opened just for that load. The link close is a plain forward to gbzjj.
 */
#include "middleware/statement_execution.h"

#include "middleware/client_binding.h"
#include "middleware/client_out.h"
#include "middleware/library_arguments.h"
#include "middleware/recordset.h"
#include "platform/automation/apartment_scope.h"

std::int32_t rg_ZhiXingSQL(const CWString& statement, const CWString& database,
                           std::int32_t connection_id, std::int32_t mode, rg_JiLuJiLei_n& recordset,
                           const CByteBuffer& input, const CWString& text1, const CWString& text2,
                           const CWString& text3, CWString* out_text_a, std::int32_t* out_integer,
                           CWString* out_text_b) {
  const auto& client = lanzhou::middleware::Client();
  // With no library bound, the out integer is zeroed while the out texts and the recordset stay as
  // they were.
  if (client.zxsql == nullptr) {
    if (out_integer) *out_integer = 0;
    return 0;
  }
  // Locals take the library's output so that null caller pointers need no special case.
  CByteBuffer result;
  std::int32_t integer = 0;
  CWString text_a;
  CWString text_b;
  CLIENT_BYTES_OUT result_out = lanzhou::middleware::BytesOutFor(&result);
  CLIENT_TEXT_OUT text_a_out = lanzhou::middleware::TextOutFor(&text_a);
  CLIENT_TEXT_OUT text_b_out = lanzhou::middleware::TextOutFor(&text_b);
  // An empty input is passed as a null pointer with size 0.
  const std::int32_t code = client.zxsql(
      statement.c_str(), database.c_str(), connection_id, mode, lanzhou::middleware::kResultFormat,
      &result_out, lanzhou::middleware::kSkipRecords, lanzhou::middleware::kAllRecords,
      lanzhou::middleware::kStatementTimeoutMs, input.empty() ? nullptr : input.data(),
      static_cast<std::int32_t>(input.size()), text1.c_str(), text2.c_str(), text3.c_str(),
      &text_a_out, &integer, &text_b_out);
  // The outs are written whatever code the library returned.
  if (out_integer) *out_integer = integer;
  if (out_text_a) *out_text_a = std::move(text_a);
  if (out_text_b) *out_text_b = std::move(text_b);
  // No bytes means no load, so the recordset keeps its object and current record.
  if (!result.empty()) {
    const lanzhou::automation::ApartmentScope apartment;  // covers the load only
    // The buffer is not read again: the load takes it over rather than copying it.
    recordset.rg_CongZiJieJiZaiRu(std::move(result));  // its success is the caller's to read
  }
  return code;
}

void rg_GuanBiZhongJianJian() {
  const auto& client = lanzhou::middleware::Client();
  // Without a bound gbzjj this does nothing.
  if (client.gbzjj) client.gbzjj();
}
