/*
 * Implements substring search with optional ASCII case folding, the marker, find and replace
 * operations built on it, and the UTF-8 byte conversions. Find is the one scan the searches share:
 * rg_QuZhongJianWenBen and FindIgnoringAsciiCase always fold case, while rg_XunZhaoWenBen lets the
 * caller choose. Replacement compares exactly and builds a new string.
 */
#include "web/text_helpers.h"

#include <algorithm>
#include <cstring>

namespace lanzhou {
namespace {

// Only 'A' to 'Z' are shifted; 'Ä' and every other code unit come back unchanged.
char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? c + (u'a' - u'A') : c; }

// The caller must ensure pos + sought.size() <= text.size(); no bound is checked here.
bool MatchesAt(std::u16string_view text, std::size_t pos, std::u16string_view sought,
               bool ignore_case) {
  for (std::size_t i = 0; i < sought.size(); ++i) {
    const char16_t a = text[pos + i];
    const char16_t b = sought[i];
    if (ignore_case ? FoldAscii(a) != FoldAscii(b) : a != b) return false;
  }
  return true;
}

std::size_t Find(std::u16string_view text, std::u16string_view sought, std::size_t from,
                 bool ignore_case) {
  // A start past the end is rejected before the empty-sought case, so for "abc" an empty sought is
  // found at 3 when from is 3, but gives npos when from is 4.
  if (from > text.size()) return CWString::npos;
  if (sought.empty()) return from;
  if (sought.size() > text.size()) return CWString::npos;
  // The last position tried is size - sought.size(); for "ab中间件" and "中间件" that is 2, where the
  // match is found.
  for (std::size_t pos = from; pos + sought.size() <= text.size(); ++pos) {
    if (MatchesAt(text, pos, sought, ignore_case)) return pos;
  }
  return CWString::npos;
}

}  // namespace

std::size_t FindIgnoringAsciiCase(std::u16string_view text, std::u16string_view sought,
                                  std::size_t from) {
  return Find(text, sought, from, /*ignore_case=*/true);
}

std::string ToNarrow(const CWString& text) { return WideToUtf8(text); }

}  // namespace lanzhou

CWString rg_WenBenChuLiLei_n::rg_QuZhongJianWenBen(const CWString& source,
                                                   const CWString& start_marker,
                                                   const CWString& end_marker) const {
  const std::size_t start = lanzhou::FindIgnoringAsciiCase(source, start_marker);
  if (start == CWString::npos) return {};
  const std::size_t p = start + start_marker.size();
  if (end_marker.empty()) return {};
  // The end search starts after the whole start marker, so in "哈哈 IP=a哈哈" with markers IP= and 哈哈
  // the leading 哈哈 is skipped and "a" is returned.
  const std::size_t end = lanzhou::FindIgnoringAsciiCase(source, end_marker, p);
  if (end == CWString::npos) return {};
  return source.substr(p, end - p);
}

std::int32_t rg_XunZhaoWenBen(const CWString& text, const CWString& sought, std::int64_t start,
                              bool ignore_case) {
  if (start < 0) start = 0;
  if (start > static_cast<std::int64_t>(text.size())) return -1;
  const std::size_t pos = lanzhou::Find(text, sought, static_cast<std::size_t>(start), ignore_case);
  return pos == CWString::npos ? -1 : static_cast<std::int32_t>(pos);
}

void rg_ZiWenBenTiHuan(CWString& text, const CWString& sought, const CWString& replacement) {
  if (sought.empty() || text.empty() || text.size() < sought.size()) return;
  // The result is built aside, so the scan runs over the text as it was before the call and
  // an inserted replacement is never looked at again.
  CWString out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // pos never passes the size, so the subtraction cannot wrap; for "aaa", "aa" → "b": pos 0
  // matches, pos becomes 2, one unit remains, and the tail append gives "ba".
  while (text.size() - pos >= sought.size()) {
    if (text.compare(pos, sought.size(), sought) == 0) {
      out += replacement;
      pos += sought.size();
    } else {
      out.push_back(text[pos]);
      ++pos;
    }
  }
  out.append(text, pos, CWString::npos);
  text = std::move(out);
}

CWString rg_UTF8DaoWenBen(const CByteBuffer& bytes) {
  const auto* data = reinterpret_cast<const char*>(bytes.data());
  // Decoding stops at the first zero byte, or at the end when there is none.
  const std::size_t length = std::find(bytes.begin(), bytes.end(), 0) - bytes.begin();
  return lanzhou::Utf8ToWide(std::string_view(data, length));
}

CByteBuffer rg_WenBenDaoUTF8(const CWString& text) {
  const std::string utf8 = lanzhou::WideToUtf8(text);
  return CByteBuffer(utf8.begin(), utf8.end());
}

// The system's 8-bit code page is UTF-8 on this platform.
CByteBuffer rg_WenBenDaoZiJieJi(const CWString& text) { return rg_WenBenDaoUTF8(text); }
