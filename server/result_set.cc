#include "server/result_set.h"

namespace lanzhou::server {
namespace {
bool Digits(std::string_view s, size_t from, size_t count) {
  if (from + count > s.size()) return false;
  for (size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}
}  // namespace

std::optional<std::string> WireDateTime(std::string_view t) {
  // yyyy-mm-dd
  if (!(Digits(t, 0, 4) && t.size() >= 10 && t[4] == '-' && Digits(t, 5, 2) && t[7] == '-' &&
        Digits(t, 8, 2))) {
    return std::nullopt;
  }
  std::string out(t.substr(0, 10));
  if (t.size() == 10) return out + "T00:00:00";
  // hh:mm:ss after a space or a T, then an optional fraction that the wire form drops.
  if (!((t[10] == ' ' || t[10] == 'T') && t.size() >= 19 && Digits(t, 11, 2) && t[13] == ':' &&
        Digits(t, 14, 2) && t[16] == ':' && Digits(t, 17, 2))) {
    return std::nullopt;
  }
  if (t.size() > 19 && !(t[19] == '.' && t.size() > 20 && Digits(t, 20, t.size() - 20))) {
    return std::nullopt;
  }
  return out + "T" + std::string(t.substr(11, 8));
}

std::string HexBytes(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char b : bytes) {
    const auto u = static_cast<unsigned char>(b);
    out.push_back(kHex[u >> 4]);
    out.push_back(kHex[u & 15]);
  }
  return out;
}

}  // namespace lanzhou::server

#include <charconv>
#include <limits>

namespace lanzhou::server {
namespace {

bool ParseInt64(std::string_view s, std::int64_t* v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

bool IsDecimalText(std::string_view s) {
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  const size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  bool digits = i > start;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t f = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    digits = digits || i > f;
  }
  return digits && i == s.size();
}

bool IsFloatText(std::string_view s) {
  double d;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

}  // namespace

void NormaliseColumns(ResultSet* result) {
  for (size_t c = 0; c < result->columns.size(); ++c) {
    Column& col = result->columns[c];
    bool fits = true;
    bool beyond32 = false;
    for (const Row& row : result->rows) {
      if (c >= row.size() || !row[c]) continue;
      const std::string& v = *row[c];
      switch (col.type) {
        case ColumnType::kInt:
        case ColumnType::kInt64: {
          std::int64_t n;
          if (!ParseInt64(v, &n)) {
            fits = false;
          } else if (n < std::numeric_limits<std::int32_t>::min() ||
                     n > std::numeric_limits<std::int32_t>::max()) {
            beyond32 = true;
          }
          break;
        }
        case ColumnType::kFloat:
          fits = fits && IsFloatText(v);
          break;
        case ColumnType::kDecimal:
          fits = fits && IsDecimalText(v);
          break;
        case ColumnType::kDateTime:
          fits = fits && WireDateTime(v).has_value();
          break;
        case ColumnType::kBoolean:
          fits = fits && (v == "0" || v == "1");
          break;
        case ColumnType::kString: {
          // A declared length that a value exceeds (SQLite does not enforce it) is dropped.
          std::int64_t chars = 0;
          for (const char ch : v) chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
          if (col.max_length > 0 && chars > col.max_length) col.max_length = 0;
          break;
        }
        case ColumnType::kBinary:
          if (col.max_length > 0 && static_cast<std::int64_t>(v.size() / 2) > col.max_length) {
            col.max_length = 0;
          }
          break;
      }
      if (!fits) break;
    }
    if (!fits) {
      col.type = ColumnType::kString;
      col.max_length = 0;
      continue;
    }
    if (col.type == ColumnType::kInt && beyond32) col.type = ColumnType::kInt64;
    if (col.type == ColumnType::kDateTime) {
      for (Row& row : result->rows) {
        if (c < row.size() && row[c]) row[c] = WireDateTime(*row[c]);
      }
    }
  }
}

}  // namespace lanzhou::server
