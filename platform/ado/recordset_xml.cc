#include "platform/ado/recordset_xml.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/ado/xml_scanner.h"
#include "platform/automation/ole_date.h"
#include "runtime/text.h"

namespace lanzhou::ado {
namespace {

using automation::Bstr;
using automation::Variant;

constexpr std::string_view kSchemaNs = "uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882";
constexpr std::string_view kDataTypeNs = "uuid:C2F41010-65B3-11d1-A29F-00AA00C14882";
constexpr std::string_view kRowsetNs = "urn:schemas-microsoft-com:rowset";
constexpr std::string_view kRowNs = "#RowsetSchema";

// Element and attribute names with the prefixes that the document declares on its root
// element for the four namespaces of the format.
struct Names {
  std::string schema, element_type, attribute_type, datatype;  // schema namespace
  std::string data, name, number, nullable, dbtype;            // rowset namespace
  std::string type, max_length;                                // data type namespace
  std::string row;                                             // row namespace
};

std::string Qualified(std::string_view prefix, std::string_view local) {
  std::string out(prefix);
  if (!out.empty()) out.push_back(':');
  out.append(local);
  return out;
}

bool ResolveNames(const XmlScanner::Tag& root, Names* n) {
  std::optional<std::string> s, dt, rs, z;
  std::string uri;
  for (const XmlScanner::Attribute& a : root.attributes) {
    const std::string_view name = a.name;
    std::string prefix;
    if (name == "xmlns") {
      prefix = "";
    } else if (name.starts_with("xmlns:")) {
      prefix = std::string(name.substr(6));
    } else {
      continue;
    }
    uri.clear();
    XmlScanner::DecodeAttribute(a.raw, &uri);
    if (uri == kSchemaNs) s = prefix;
    if (uri == kDataTypeNs) dt = prefix;
    if (uri == kRowsetNs) rs = prefix;
    if (uri == kRowNs) z = prefix;
  }
  if (!s || !rs || !z) return false;
  if (!dt) dt = "dt";  // only used for the optional type attributes
  n->schema = Qualified(*s, "Schema");
  n->element_type = Qualified(*s, "ElementType");
  n->attribute_type = Qualified(*s, "AttributeType");
  n->datatype = Qualified(*s, "datatype");
  n->data = Qualified(*rs, "data");
  n->name = Qualified(*rs, "name");
  n->number = Qualified(*rs, "number");
  n->nullable = Qualified(*rs, "nullable");
  n->dbtype = Qualified(*rs, "dbtype");
  n->type = Qualified(*dt, "type");
  n->max_length = Qualified(*dt, "maxLength");
  n->row = Qualified(*z, "row");
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

bool ReadColumnType(std::string_view type, std::string_view dbtype, Column* c) {
  if (type.empty() || type == "string") {
    c->type = ColumnType::kString, c->ado_type = adVarWChar;
  } else if (type == "int") {
    c->type = ColumnType::kInt, c->ado_type = adInteger;
  } else if (type == "i8") {
    c->type = ColumnType::kI8, c->ado_type = adBigInt;
  } else if (type == "float") {
    c->type = ColumnType::kFloat, c->ado_type = adDouble;
  } else if (type == "number") {
    c->type = ColumnType::kNumber, c->ado_type = adNumeric;
  } else if (type == "dateTime") {
    c->type = ColumnType::kDateTime;
    c->ado_type = dbtype == "timestamp" ? adDBTimeStamp : adDate;
  } else if (type == "boolean") {
    c->type = ColumnType::kBoolean, c->ado_type = adBoolean;
  } else if (type == "bin.hex") {
    c->type = ColumnType::kBinHex, c->ado_type = adLongVarBinary;
  } else {
    return false;
  }
  return true;
}

template <class T>
bool ReadInteger(std::string_view text, T* out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the raw attribute value of a cell (into `scratch`, whose buffer is reused from
// value to value) and keeps it in the rowset as its column's type; false when it does not
// read as that type.
bool ReadValue(const Column& c, std::string_view raw, std::size_t column, Rowset* rowset,
               std::string* scratch) {
  // Most values are their own text and are read where they lie; a binary value is always
  // decoded into the scratch text, which its digits are then turned into bytes over.
  std::string_view text = raw;
  if (c.type == ColumnType::kBinHex || XmlScanner::MayNeedDecoding(raw)) {
    scratch->clear();
    XmlScanner::DecodeAttribute(raw, scratch);
    text = *scratch;
  }
  switch (c.type) {
    case ColumnType::kString:
      rowset->SetText(column, text);
      return true;
    case ColumnType::kInt: {
      std::int32_t v = 0;
      if (!ReadInteger(text, &v)) return false;
      rowset->SetInteger(column, v);
      return true;
    }
    case ColumnType::kI8: {
      std::int64_t v = 0;
      if (!ReadInteger(text, &v)) return false;
      rowset->SetInteger(column, v);
      return true;
    }
    case ColumnType::kFloat: {
      double v = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return false;
      rowset->SetReal(column, v);
      return true;
    }
    case ColumnType::kNumber:
      if (!automation::ParseDecimal(text)) return false;
      rowset->SetText(column, text);  // read again when the value is read
      return true;
    case ColumnType::kDateTime: {
      std::optional<double> v = automation::ParseIsoDateTime(text);
      if (!v) return false;
      rowset->SetReal(column, *v);
      return true;
    }
    case ColumnType::kBoolean:
      if (text == "1" || EqualsNoCase(text, "true")) return rowset->SetInteger(column, 1), true;
      if (text == "0" || EqualsNoCase(text, "false")) return rowset->SetInteger(column, 0), true;
      return false;
    case ColumnType::kBinHex: {
      if (text.size() % 2 != 0) return false;
      // Decoded over its own text: byte i is written where digit 2i was read.
      std::string& bytes = *scratch;
      const std::size_t count = text.size() / 2;
      for (std::size_t i = 0; i < count; ++i) {
        const int hi = HexValue(bytes[2 * i]);
        const int lo = HexValue(bytes[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = static_cast<char>(hi * 16 + lo);
      }
      rowset->SetBytes(column, std::string_view(bytes).substr(0, count));
      return true;
    }
  }
  return false;
}

bool Fail(std::string* error, std::string reason) {
  if (error) *error = std::move(reason);
  return false;
}

bool ReadSchema(const pugi::xml_node& root, const Names& n, std::vector<Column>* columns,
                std::string* error) {
  const pugi::xml_node element_type = root.child(n.schema.c_str()).child(n.element_type.c_str());
  if (!element_type) return Fail(error, "no schema");
  struct Numbered {
    long number;
    Column column;
  };
  std::vector<Numbered> found;
  for (const pugi::xml_node& a : element_type.children(n.attribute_type.c_str())) {
    Column c;
    c.xml_name = a.attribute("name").value();
    if (c.xml_name.empty()) return Fail(error, "a column without a name");
    const pugi::xml_attribute real_name = a.attribute(n.name.c_str());
    c.name = Utf8ToWide(real_name ? real_name.value() : c.xml_name);
    c.nullable = !EqualsNoCase(a.attribute(n.nullable.c_str()).value(), "false");
    const pugi::xml_node datatype = a.child(n.datatype.c_str());
    const pugi::xml_node typed = datatype ? datatype : a;
    if (!ReadColumnType(typed.attribute(n.type.c_str()).value(),
                        typed.attribute(n.dbtype.c_str()).value(), &c)) {
      return Fail(error, "unknown column type");
    }
    c.max_length = typed.attribute(n.max_length.c_str()).as_int();
    const pugi::xml_attribute number = a.attribute(n.number.c_str());
    long ordinal = static_cast<long>(found.size()) + 1;
    if (number && !ReadInteger(std::string_view(number.value()), &ordinal)) {
      return Fail(error, "bad column number");
    }
    found.push_back(Numbered{ordinal, std::move(c)});
  }
  if (found.empty()) return Fail(error, "no columns");
  std::stable_sort(found.begin(), found.end(),
                   [](const Numbered& a, const Numbered& b) { return a.number < b.number; });
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (found[j].column.xml_name == found[i].column.xml_name) {
        return Fail(error, "two columns with one name");
      }
    }
    columns->push_back(std::move(found[i].column));
  }
  return true;
}

// The column whose values an attribute holds; attributes usually come in column order,
// so the column after the previous one is tried first.
std::optional<std::size_t> FindColumn(const std::vector<Column>& columns, std::string_view name,
                                      std::size_t guess) {
  if (guess < columns.size() && columns[guess].xml_name == name) return guess;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].xml_name == name) return i;
  }
  return std::nullopt;
}

bool NotXml(std::string* error, const XmlScanner& scanner) {
  return Fail(error, std::string("not XML: ") + scanner.error());
}

bool ParsePart(const std::string& text, pugi::xml_document* doc, std::string* error) {
  const pugi::xml_parse_result parsed =
      doc->load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return Fail(error, std::string("not XML: ") + parsed.description());
  return true;
}

// The rows of the data element whose start tag `data` the scanner has just read, through
// its end tag.
bool ReadRows(XmlScanner& scanner, const XmlScanner::Tag& data, const Names& n, Rowset* rowset,
              std::string* error) {
  if (data.empty) return true;
  const std::vector<Column>& columns = rowset->columns;
  std::vector<char> seen(columns.size());
  std::string scratch;
  XmlScanner::Tag row;
  for (;;) {
    switch (scanner.Next(&row)) {
      case XmlScanner::Token::kEndTag:
        if (row.name != data.name) return Fail(error, "not XML: mismatched end tag");
        return true;
      case XmlScanner::Token::kEnd:
        return Fail(error, "not XML: the document ends inside the data");
      case XmlScanner::Token::kError:
        return NotXml(error, scanner);
      case XmlScanner::Token::kStartTag:
        break;
    }
    if (row.name != n.row) return Fail(error, "an element in the data that is no row");
    rowset->AddRow();
    std::fill(seen.begin(), seen.end(), 0);
    std::size_t guess = 0;
    for (const XmlScanner::Attribute& a : row.attributes) {
      const std::optional<std::size_t> column = FindColumn(columns, a.name, guess);
      if (!column) {
        return Fail(error, "a value of no column in row " + std::to_string(rowset->row_count));
      }
      if (seen[*column]) return Fail(error, "a column twice in one row");
      seen[*column] = 1;
      if (!ReadValue(columns[*column], a.raw, *column, rowset, &scratch)) {
        return Fail(error, "a value that does not read as its type in row " +
                               std::to_string(rowset->row_count));
      }
      guess = *column + 1;
    }
    if (!scanner.SkipElement(row)) return NotXml(error, scanner);
  }
}

}  // namespace

// The rows are read by XmlScanner straight into the rowset; the rest of the document (the
// schema and whatever surrounds the data) is small and goes through pugixml, in two parts
// that leave the data element out, so no document tree of the rows is ever built.
bool ParseRecordsetXml(std::span<const std::uint8_t> bytes, Rowset* out, std::string* error) {
  if (bytes.empty()) return Fail(error, "no bytes");
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  XmlScanner scanner(text);
  XmlScanner::Tag root;
  if (!scanner.ReadRootTag(&root)) return NotXml(error, scanner);
  if (root.name != "xml") return Fail(error, "the root is not xml");
  Names n;
  if (!ResolveNames(root, &n)) return Fail(error, "the recordset namespaces are missing");
  const std::string root_tag(text.substr(root.begin, scanner.position() - root.begin));
  const std::string root_end = "</" + std::string(root.name) + ">";

  // The root's children up to the first data element, each well formed.
  XmlScanner::Tag data;
  bool found = false;
  while (!root.empty && !found) {
    switch (scanner.Next(&data)) {
      case XmlScanner::Token::kStartTag:
        found = data.name == n.data;
        if (!found && !scanner.SkipElement(data)) return NotXml(error, scanner);
        break;
      case XmlScanner::Token::kEndTag:
        if (data.name != root.name) return Fail(error, "not XML: mismatched end tag");
        return Fail(error, "no data");
      case XmlScanner::Token::kEnd:
        return Fail(error, "not XML: the document ends inside the root");
      case XmlScanner::Token::kError:
        return NotXml(error, scanner);
    }
  }
  if (!found) return Fail(error, "no data");

  // The schema, from what precedes the data or else from what follows it.
  Rowset rowset;
  pugi::xml_document head;
  if (!ParsePart(std::string(text.substr(0, data.begin)) + root_end, &head, error)) return false;
  std::string schema_error;
  if (!ReadSchema(head.document_element(), n, &rowset.columns, &schema_error)) {
    rowset.columns.clear();
    XmlScanner skip = scanner;
    if (!skip.SkipElement(data)) return NotXml(error, skip);
    pugi::xml_document tail;
    if (!ParsePart(root_tag + std::string(text.substr(skip.position())), &tail, error)) {
      return false;
    }
    if (!ReadSchema(tail.document_element(), n, &rowset.columns, error)) return false;
  }

  // Every row starts with '<': their count bounds the rows, and the cells, sized once, are
  // never copied while they grow (a copy would add the old array to the load's peak). The
  // bound is used only while the cells it asks for stay within the bytes' own size.
  std::size_t marks = 0;
  for (const char* p = text.data() + scanner.position();
       (p = static_cast<const char*>(std::memchr(p, '<', text.data() + text.size() - p))); ++p) {
    ++marks;
  }
  if (marks * rowset.columns.size() * 9 <= text.size()) rowset.Reserve(marks);
  if (!ReadRows(scanner, data, n, &rowset, error)) return false;
  // What follows the data, through the end of the document, is well formed too.
  pugi::xml_document rest;
  if (!ParsePart(root_tag + std::string(text.substr(scanner.position())), &rest, error)) {
    return false;
  }
  *out = std::move(rowset);
  return true;
}

}  // namespace lanzhou::ado
