/*
 * Reads the first sheet of a book as LibreOffice renders it. The book is converted to flat ODS and
 * the XML is parsed with pugixml. Each cell's automatic style, or its column's default style when
 * it has none, is turned into background, border and alignment. Runs of repeated columns, cells
 * and rows are expanded. Column widths come from the column styles, and every style lookup keys on
 * the style:name attribute.
 */
#include "platform/xl/testing/flat_ods.h"

#include <pugixml.hpp>

#include <algorithm>
#include <map>

#include "platform/xl/testing/libreoffice.h"

namespace lanzhou::xl::testing {

namespace {

// Caps each repeat count, so the long runs that cover the empty rest of a sheet expand to at most
// this many entries.
constexpr int kMaxRepeat = 64;

struct CellStyle {
  std::string background, border, align;
};

// Missing children or attributes read as "" through pugixml's empty nodes, so absent properties
// are empty strings; if a name appears twice, the last style wins.
std::map<std::string, CellStyle> CellStyles(const pugi::xml_node& styles) {
  std::map<std::string, CellStyle> out;
  for (const pugi::xml_node& s : styles.children("style:style")) {
    CellStyle& style = out[s.attribute("style:name").value()];
    const pugi::xml_node cell = s.child("style:table-cell-properties");
    style.background = cell.attribute("fo:background-color").value();
    style.border = cell.attribute("fo:border").value();
    style.align = s.child("style:paragraph-properties").attribute("fo:text-align").value();
  }
  return out;
}

// Returns the first style with this name; atof keeps only the leading number, so "0.9693in" gives
// 0.9693. An unknown name gives 0.
double ColumnWidth(const pugi::xml_node& styles, const std::string& name) {
  for (const pugi::xml_node& s : styles.children("style:style")) {
    if (name == s.attribute("style:name").value()) {
      const std::string width =
          s.child("style:table-column-properties").attribute("style:column-width").value();
      return std::atof(width.c_str());  // "0.9693in"
    }
  }
  return 0;
}

int Repeat(const pugi::xml_node& node, const char* attribute) {
  // as_int(1) gives 1 when the attribute is absent; the clamp raises 0 or negative counts to 1 and
  // cuts large ones to kMaxRepeat.
  return std::clamp(node.attribute(attribute).as_int(1), 1, kMaxRepeat);
}

}  // namespace

std::optional<OdsSheet> ReadWithLibreOffice(const std::filesystem::path& file,
                                            const std::filesystem::path& work_dir,
                                            std::string* error) {
  const std::optional<std::filesystem::path> fods =
      ConvertWithLibreOffice(file, work_dir, "fods", ".fods", error);
  if (!fods) return std::nullopt;
  pugi::xml_document doc;
  if (!doc.load_file(fods->c_str())) {
    *error = "LibreOffice wrote unreadable XML";
    return std::nullopt;
  }
  const pugi::xml_node root = doc.child("office:document");
  const pugi::xml_node styles = root.child("office:automatic-styles");
  const pugi::xml_node table =
      root.child("office:body").child("office:spreadsheet").child("table:table");
  if (!table) {
    *error = "no sheet in LibreOffice's conversion";
    return std::nullopt;
  }
  const std::map<std::string, CellStyle> cell_styles = CellStyles(styles);
  OdsSheet sheet;
  sheet.name = table.attribute("table:name").value();
  // Indexed by column position, parallel to column_widths.
  std::vector<std::string> default_styles;
  for (const pugi::xml_node& col : table.children("table:table-column")) {
    for (int i = Repeat(col, "table:number-columns-repeated"); i > 0; --i) {
      sheet.column_widths.push_back(ColumnWidth(styles, col.attribute("table:style-name").value()));
      default_styles.push_back(col.attribute("table:default-cell-style-name").value());
    }
  }
  for (const pugi::xml_node& row : table.children("table:table-row")) {
    std::vector<OdsCell> cells;
    for (const pugi::xml_node& cell : row.children("table:table-cell")) {
      for (int i = Repeat(cell, "table:number-columns-repeated"); i > 0; --i) {
        std::string style = cell.attribute("table:style-name").value();
        // cells.size() is the column index of the cell being added, so an unstyled cell takes its
        // column's default; cells past the declared columns get none.
        if (style.empty() && cells.size() < default_styles.size()) {
          style = default_styles[cells.size()];
        }
        const auto found = cell_styles.find(style);
        // An unknown or empty style name yields empty properties.
        const CellStyle props = found != cell_styles.end() ? found->second : CellStyle{};
        cells.push_back(
            {cell.child("text:p").text().get(), props.background, props.border, props.align});
      }
    }
    // Each repeated row receives its own copy of the same cells.
    for (int i = Repeat(row, "table:number-rows-repeated"); i > 0; --i) sheet.rows.push_back(cells);
  }
  return sheet;
}

}  // namespace lanzhou::xl::testing
