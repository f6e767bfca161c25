// rg_WangYeFangWenXiangYingLei: what one web request brought back. A plain value; a new
// record has an empty body, empty arrays, empty texts and zero numbers.
#pragma once

#include <cstdint>

#include "runtime/text.h"
#include "runtime/text_array.h"

class rg_WangYeFangWenXiangYingLei : public rg_KuoZhanDuiXiangLei {
 public:
  const char* ClassName() const override { return "rg_WangYeFangWenXiangYingLei"; }

  CByteBuffer body;                // every body byte, in arrival order
  rg_WenBenShuZuLei cookies;       // the value of every Set-Cookie line, all responses
  rg_WenBenShuZuLei header_lines;  // every header line verbatim, status lines and CRLF kept
  CWString location;               // last Location value, else libcurl's redirect URL
  std::int32_t redirect_count = 0;
  std::int32_t status_code = 0;  // 0 when no response arrived
  std::int64_t total_time_us = 0;
  CWString content_type;            // last Content-Type value
  CWString content_md5;             // last Content-MD5 value
  CWString content_encoding;        // last Content-Encoding value
  std::int64_t content_length = 0;  // last Content-Length value, read as a decimal number
};

namespace lanzhou {

// Fills cookies and the named header fields of `response` from its header lines. Names are
// matched exactly and case-sensitively after trimming; values are trimmed of every leading
// and trailing character below 33. Later lines win; cookies accumulate.
void ParseHeaderFields(rg_WangYeFangWenXiangYingLei& response);

// A Content-Length value: characters of code 32 or below are skipped, one optional sign,
// then decimal digits up to the first non-digit; no digits give 0; out-of-range saturates.
std::int64_t ReadContentLength(std::u16string_view value);

}  // namespace lanzhou
