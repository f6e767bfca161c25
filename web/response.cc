#include "web/response.h"

#include <limits>

namespace lanzhou {
namespace {

std::u16string_view TrimControls(std::u16string_view s) {
  while (!s.empty() && s.front() < 33) s.remove_prefix(1);
  while (!s.empty() && s.back() < 33) s.remove_suffix(1);
  return s;
}

}  // namespace

std::int64_t ReadContentLength(std::u16string_view value) {
  std::size_t i = 0;
  while (i < value.size() && value[i] <= 32) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == u'+' || value[i] == u'-')) {
    negative = value[i] == u'-';
    ++i;
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::uint64_t magnitude = 0;
  for (; i < value.size() && value[i] >= u'0' && value[i] <= u'9'; ++i) {
    const unsigned digit = value[i] - u'0';
    // Saturates: once past the range the magnitude stays just above it.
    magnitude = magnitude > (kMax - digit) / 10 ? kMax + 1 : magnitude * 10 + digit;
  }
  if (magnitude > kMax) {
    return negative ? std::numeric_limits<std::int64_t>::min() : static_cast<std::int64_t>(kMax);
  }
  const auto v = static_cast<std::int64_t>(magnitude);
  return negative ? -v : v;
}

void ParseHeaderFields(rg_WangYeFangWenXiangYingLei& r) {
  for (const CWString& line : r.header_lines.items()) {
    const std::size_t colon = line.find(u':');
    if (colon == CWString::npos) continue;
    const std::u16string_view name = TrimControls(std::u16string_view(line).substr(0, colon));
    const CWString value(TrimControls(std::u16string_view(line).substr(colon + 1)));
    if (name == u"Set-Cookie") {
      r.cookies.Append(value);
    } else if (name == u"Location") {
      r.location = value;
    } else if (name == u"Content-Type") {
      r.content_type = value;
    } else if (name == u"Content-MD5") {
      r.content_md5 = value;
    } else if (name == u"Content-Encoding") {
      r.content_encoding = value;
    } else if (name == u"Content-Length") {
      r.content_length = ReadContentLength(value);
    }
  }
}

}  // namespace lanzhou
