#include "server/recordset_xml.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string_view>

namespace lanzhou::server {
namespace {

// Appends `value` escaped for a single- or double-quoted attribute. CR, LF and tab are
// written as character references so that attribute normalisation keeps them. Bytes that
// XML 1.0 cannot carry (other C0 controls, U+FFFE, U+FFFF, invalid UTF-8) become U+FFFD.
void AppendEscaped(std::string* out, std::string_view value) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  for (size_t i = 0; i < value.size();) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      switch (c) {
        case '&':
          *out += "&amp;";
          break;
        case '<':
          *out += "&lt;";
          break;
        case '>':
          *out += "&gt;";
          break;
        case '\'':
          *out += "&apos;";
          break;
        case '"':
          *out += "&quot;";
          break;
        case '\r':
          *out += "&#xD;";
          break;
        case '\n':
          *out += "&#xA;";
          break;
        case '\t':
          *out += "&#x9;";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            *out += kReplacement;
          } else {
            out->push_back(static_cast<char>(c));
          }
          break;
      }
      ++i;
      continue;
    }
    // A multi-byte sequence: copied when it is well-formed and an XML character.
    const int extra = c >= 0xC2 && c <= 0xDF   ? 1
                      : c >= 0xE0 && c <= 0xEF ? 2
                      : c >= 0xF0 && c <= 0xF4 ? 3
                                               : -1;
    bool ok = extra > 0 && i + static_cast<size_t>(extra) < value.size();
    std::uint32_t cp = extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; ok && k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(value[i + static_cast<size_t>(k)]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    ok = ok && !(extra == 2 && cp < 0x800) && !(extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) &&
         !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      *out += kReplacement;
      ++i;
      continue;
    }
    if (cp == 0xFFFE || cp == 0xFFFF) {
      *out += kReplacement;
    } else {
      out->append(value.substr(i, static_cast<size_t>(extra) + 1));
    }
    i += static_cast<size_t>(extra) + 1;
  }
}

// Decodes one UTF-8 code point at s[*i] and advances; the input is valid UTF-8.
std::uint32_t NextCodePoint(std::string_view s, size_t* i) {
  const auto c = static_cast<unsigned char>(s[*i]);
  int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
  std::uint32_t cp = extra == 0   ? c
                     : extra == 1 ? (c & 0x1F)
                     : extra == 2 ? (c & 0x0F)
                                  : (c & 0x07);
  for (int k = 1; k <= extra && *i + k < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[*i + k]) & 0x3F);
  }
  *i += extra + 1;
  return cp;
}

bool NameStart(std::uint32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) ||
         (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}
bool NameChar(std::uint32_t c) {
  return NameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// An XML name without a colon that does not start with "xml" in any case (reserved), so it
// can stand as an attribute of z:row.
bool UsableAttributeName(std::string_view name) {
  if (name.empty()) return false;
  if (name.size() >= 3) {
    std::string head(name.substr(0, 3));
    for (char& c : head) c = static_cast<char>(c | 0x20);
    if (head == "xml") return false;
  }
  size_t i = 0;
  bool first = true;
  while (i < name.size()) {
    const std::uint32_t c = NextCodePoint(name, &i);
    if (first ? !NameStart(c) : !NameChar(c)) return false;
    first = false;
  }
  return true;
}

void AppendDatatype(std::string* out, const Column& c) {
  switch (c.type) {
    case ColumnType::kString:
      if (c.max_length > 0) {
        *out +=
            "<s:datatype dt:type='string' dt:maxLength='" + std::to_string(c.max_length) + "'/>";
      } else {
        *out += "<s:datatype dt:type='string' dt:maxLength='2147483647' rs:long='true'/>";
      }
      return;
    case ColumnType::kInt:
      *out += "<s:datatype dt:type='int' dt:maxLength='4'/>";
      return;
    case ColumnType::kInt64:
      *out += "<s:datatype dt:type='i8' dt:maxLength='8'/>";
      return;
    case ColumnType::kFloat:
      *out += "<s:datatype dt:type='float' dt:maxLength='8'/>";
      return;
    case ColumnType::kDecimal:
      *out += "<s:datatype dt:type='number' rs:dbtype='numeric' dt:maxLength='19'/>";
      return;
    case ColumnType::kDateTime:
      *out += "<s:datatype dt:type='dateTime' rs:dbtype='timestamp' dt:maxLength='16'/>";
      return;
    case ColumnType::kBoolean:
      *out += "<s:datatype dt:type='boolean' dt:maxLength='2'/>";
      return;
    case ColumnType::kBinary:
      if (c.max_length > 0) {
        *out +=
            "<s:datatype dt:type='bin.hex' dt:maxLength='" + std::to_string(c.max_length) + "'/>";
      } else {
        *out += "<s:datatype dt:type='bin.hex' dt:maxLength='2147483647' rs:long='true'/>";
      }
      return;
  }
}

// True for the bytes that stand for themselves in a quoted attribute value: printable
// ASCII other than the five that XML escapes.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = true;
  for (const char c : {'&', '<', '>', '\'', '"'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

bool IsPlain(std::string_view value) {
  for (const char c : value) {
    if (!kPlainBytes[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

constexpr std::string_view kRowStart = "\t<z:row";
constexpr std::string_view kRowEnd = "/>\n";
constexpr std::string_view kEnd = "</rs:data>\n</xml>\n";

}  // namespace

// Writes into one buffer sized up front through a raw cursor: appending piece by piece to
// a string checks its capacity at every append, and a usage result has a million pieces.
class XmlBuffer {
 public:
  explicit XmlBuffer(std::size_t expected) { buffer_.resize(expected); }

  void Put(std::string_view piece) {
    Reserve(piece.size());
    std::memcpy(buffer_.data() + used_, piece.data(), piece.size());
    used_ += piece.size();
  }
  void Put(char c) {
    Reserve(1);
    buffer_[used_++] = c;
  }
  // An attribute value: copied at once when it has nothing to escape.
  void PutEscaped(std::string_view value) {
    if (IsPlain(value)) {
      Put(value);
      return;
    }
    scratch_.clear();
    AppendEscaped(&scratch_, value);
    Put(scratch_);
  }
  std::size_t size() const { return used_; }
  std::string_view view() const { return std::string_view(buffer_.data(), used_); }
  void Clear() { used_ = 0; }
  std::string Take() && {
    buffer_.resize(used_);
    return std::move(buffer_);
  }

 private:
  void Reserve(std::size_t n) {
    if (buffer_.size() - used_ < n) buffer_.resize(std::max(2 * buffer_.size(), used_ + n));
  }

  std::string buffer_;  // [0, used_) written; the rest is room
  std::size_t used_ = 0;
  std::string scratch_;
};

RecordsetXmlWriter::RecordsetXmlWriter(const ResultSet& result) : result_(result) {
  // Attribute names: the column name when it is usable and not taken, else c<ordinal-1>.
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (size_t i = 0; i < result.columns.size(); ++i) {
    const std::string& n = result.columns[i].name;
    const bool plain =
        UsableAttributeName(n) && !taken.count(n) &&
        !(n.size() > 1 && n[0] == 'c' && n.find_first_not_of("0123456789", 1) == std::string::npos);
    names.push_back(plain ? n : std::string("c").append(std::to_string(i)));
    taken.insert(names.back());
  }

  std::string& schema = schema_;
  schema +=
      "<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882'\n"
      "\txmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882'\n"
      "\txmlns:rs='urn:schemas-microsoft-com:rowset'\n"
      "\txmlns:z='#RowsetSchema'>\n"
      "<s:Schema id='RowsetSchema'>\n"
      "\t<s:ElementType name='row' content='eltOnly'>\n";
  for (size_t i = 0; i < result.columns.size(); ++i) {
    const Column& c = result.columns[i];
    schema += "\t\t<s:AttributeType name='";
    AppendEscaped(&schema, names[i]);
    schema += "'";
    if (names[i] != c.name) {
      schema += " rs:name='";
      AppendEscaped(&schema, c.name);
      schema += "'";
    }
    schema += " rs:number='" + std::to_string(i + 1) + "' rs:nullable='" +
              (c.nullable ? "true" : "false") + "'>\n\t\t\t";
    AppendDatatype(&schema, c);
    schema += "\n\t\t</s:AttributeType>\n";
  }
  schema +=
      "\t\t<s:extends type='rs:rowbase'/>\n"
      "\t</s:ElementType>\n"
      "</s:Schema>\n"
      "<rs:data>\n";

  // " name='" before each value of a column; its names are XML names and need no escaping.
  for (const std::string& n : names) openers_.push_back(" " + n + "='");

  // The exact size when no value needs escaping, which is the common case.
  const ResultRows& rows = result.rows;
  expected_size_ = schema.size() + kEnd.size() + rows.size() * (kRowStart.size() + kRowEnd.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    const ResultRows::RowView row = rows[r];
    for (size_t i = 0; i < row.size() && i < openers_.size(); ++i) {
      if (const auto v = row[i]) expected_size_ += openers_[i].size() + v->size() + 1;
    }
  }
}

template <typename Flush>
void RecordsetXmlWriter::WriteTo(XmlBuffer& out, Flush&& flush) const {
  out.Put(schema_);
  const ResultRows& rows = result_.rows;
  for (size_t r = 0; r < rows.size(); ++r) {
    const ResultRows::RowView row = rows[r];
    out.Put(kRowStart);
    for (size_t i = 0; i < row.size() && i < openers_.size(); ++i) {
      const std::optional<std::string_view> v = row[i];
      if (!v) continue;
      out.Put(openers_[i]);
      out.PutEscaped(*v);
      out.Put('\'');
    }
    out.Put(kRowEnd);
    if (!flush(false)) return;
  }
  out.Put(kEnd);
  flush(true);
}

bool RecordsetXmlWriter::Write(std::size_t piece_bytes, const PieceSink& sink) const {
  piece_bytes = std::max<std::size_t>(piece_bytes, 1);
  // Room for a piece and the row that completes it, so that rows rarely make it grow.
  XmlBuffer out(std::min(expected_size_, piece_bytes + piece_bytes / 4));
  bool taken = true;
  WriteTo(out, [&](bool last) {
    if (!last && out.size() < piece_bytes) return true;
    taken = sink(out.view());
    out.Clear();
    return taken;
  });
  return taken;
}

std::string RecordsetXml(const ResultSet& result) {
  const RecordsetXmlWriter writer(result);
  XmlBuffer out(writer.expected_size());
  writer.WriteTo(out, [](bool) { return true; });
  return std::move(out).Take();
}

}  // namespace lanzhou::server
