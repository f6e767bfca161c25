#include "platform/ado/recordset_xml.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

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

bool ResolveNames(const pugi::xml_node& root, Names* n) {
  std::optional<std::string> s, dt, rs, z;
  for (const pugi::xml_attribute& a : root.attributes()) {
    const std::string_view name = a.name();
    std::string prefix;
    if (name == "xmlns") {
      prefix = "";
    } else if (name.starts_with("xmlns:")) {
      prefix = std::string(name.substr(6));
    } else {
      continue;
    }
    const std::string_view uri = a.value();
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

// UTF-8 to a Bstr in one allocation when the text is plain ASCII.
Bstr TextValue(std::string_view utf8) {
  const bool ascii = std::all_of(utf8.begin(), utf8.end(), [](char c) { return (c & 0x80) == 0; });
  if (!ascii) return Bstr(Utf8ToWide(utf8));
  char16_t* data = nullptr;
  Bstr text = Bstr::Uninitialised(utf8.size(), &data);
  for (std::size_t i = 0; i < utf8.size(); ++i) data[i] = static_cast<char16_t>(utf8[i]);
  return text;
}

bool ReadValue(const Column& c, std::string_view text, Variant* out) {
  switch (c.type) {
    case ColumnType::kString:
      out->SetBstr(TextValue(text));
      return true;
    case ColumnType::kInt: {
      std::int32_t v = 0;
      if (!ReadInteger(text, &v)) return false;
      out->SetI4(v);
      return true;
    }
    case ColumnType::kI8: {
      std::int64_t v = 0;
      if (!ReadInteger(text, &v)) return false;
      out->SetI8(v);
      return true;
    }
    case ColumnType::kFloat: {
      double v = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return false;
      out->SetR8(v);
      return true;
    }
    case ColumnType::kNumber: {
      std::optional<automation::Decimal> v = automation::ParseDecimal(text);
      if (!v) return false;
      out->SetDecimal(*v);
      return true;
    }
    case ColumnType::kDateTime: {
      std::optional<double> v = automation::ParseIsoDateTime(text);
      if (!v) return false;
      out->SetDate(*v);
      return true;
    }
    case ColumnType::kBoolean:
      if (text == "1" || EqualsNoCase(text, "true")) return out->SetBool(true), true;
      if (text == "0" || EqualsNoCase(text, "false")) return out->SetBool(false), true;
      return false;
    case ColumnType::kBinHex: {
      if (text.size() % 2 != 0) return false;
      auto bytes = automation::SafeArray::CreateBytes(0, text.size() / 2);
      for (std::size_t i = 0; i < bytes->size(); ++i) {
        const int hi = HexValue(text[2 * i]);
        const int lo = HexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes->data()[i] = static_cast<std::uint8_t>(hi * 16 + lo);
      }
      out->SetByteArray(std::move(bytes));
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
std::optional<std::size_t> FindColumn(const std::vector<Column>& columns, const char* name,
                                      std::size_t guess) {
  if (guess < columns.size() && columns[guess].xml_name == name) return guess;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].xml_name == name) return i;
  }
  return std::nullopt;
}

}  // namespace

bool ParseRecordsetXml(std::span<const std::uint8_t> bytes, Rowset* out, std::string* error) {
  if (bytes.empty()) return Fail(error, "no bytes");
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return Fail(error, std::string("not XML: ") + parsed.description());
  const pugi::xml_node root = doc.document_element();
  if (std::strcmp(root.name(), "xml") != 0) return Fail(error, "the root is not xml");
  Names n;
  if (!ResolveNames(root, &n)) return Fail(error, "the recordset namespaces are missing");

  Rowset rowset;
  if (!ReadSchema(root, n, &rowset.columns, error)) return false;
  const pugi::xml_node data = root.child(n.data.c_str());
  if (!data) return Fail(error, "no data");

  const std::size_t width = rowset.columns.size();
  std::size_t elements = 0;
  for (pugi::xml_node row = data.first_child(); row; row = row.next_sibling()) ++elements;
  rowset.values.reserve(elements * width);
  std::vector<bool> seen(width);
  for (const pugi::xml_node& row : data.children()) {
    if (row.type() != pugi::node_element) continue;
    if (row.name() != n.row) return Fail(error, "an element in the data that is no row");
    const std::size_t base = rowset.values.size();
    rowset.values.resize(base + width);
    for (std::size_t i = 0; i < width; ++i) rowset.values[base + i].SetNull();
    std::fill(seen.begin(), seen.end(), false);
    std::size_t guess = 0;
    for (const pugi::xml_attribute& a : row.attributes()) {
      const std::optional<std::size_t> column = FindColumn(rowset.columns, a.name(), guess);
      if (!column)
        return Fail(error, "a value of no column in row " + std::to_string(rowset.row_count + 1));
      if (seen[*column]) return Fail(error, "a column twice in one row");
      seen[*column] = true;
      if (!ReadValue(rowset.columns[*column], a.value(), &rowset.values[base + *column])) {
        return Fail(error, "a value that does not read as its type in row " +
                               std::to_string(rowset.row_count + 1));
      }
      guess = *column + 1;
    }
    ++rowset.row_count;
  }
  *out = std::move(rowset);
  return true;
}

}  // namespace lanzhou::ado
