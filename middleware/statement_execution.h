// The two module operations around the middleware library that the program uses: statement
// execution and closing the link. Both go through the bound library (client_binding.h); with
// no library bound they return failure and do nothing.
#pragma once

#include <cstdint>

#include "runtime/text.h"

class rg_JiLuJiLei_n;

// Executes `statement` on `connection_id` through zxsql and returns its result unchanged
// (1 on success). When the library hands back result bytes, they are loaded into
// `recordset` inside a single-threaded apartment opened for the load; an empty result
// leaves `recordset` exactly as it was. The out integer receives what the library set
// (0 when it set nothing); the out texts receive the library's texts. Out pointers may be
// null. Called on the thread that owns `recordset`.
std::int32_t rg_ZhiXingSQL(const CWString& statement, const CWString& database,
                           std::int32_t connection_id, std::int32_t mode, rg_JiLuJiLei_n& recordset,
                           const CByteBuffer& input = {}, const CWString& text1 = {},
                           const CWString& text2 = {}, const CWString& text3 = {},
                           CWString* out_text_a = nullptr, std::int32_t* out_integer = nullptr,
                           CWString* out_text_b = nullptr);

// Closes the middleware link (gbzjj). Any thread.
void rg_GuanBiZhongJianJian();
