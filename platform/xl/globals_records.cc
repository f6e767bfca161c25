#include "platform/xl/globals_records.h"

namespace lanzhou::xl {

void WriteBof(RecordWriter& w, Substream type) {
  w.Begin(record::kBof);
  w.U16(0x0600);  // BIFF8
  w.U16(static_cast<std::uint16_t>(type));
  w.U16(0x0DBB);  // build and year of the writing application
  w.U16(0x07CC);
  w.U32(0x00000041);  // history flags
  w.U32(0x00000006);  // lowest version that can read all records
  w.End();
}

void WriteEof(RecordWriter& w) {
  w.Begin(record::kEof);
  w.End();
}

void WriteBookSettings(RecordWriter& w, std::size_t sheet_count) {
  w.Begin(record::kCodePage);
  w.U16(1200);  // texts are UTF-16
  w.End();

  w.Begin(record::kWindow1);
  w.U16(0);                        // left, in twips
  w.U16(0);                        // top
  w.U16(0x4000);                   // width
  w.U16(0x2000);                   // height
  w.U16(0x0038);                   // horizontal and vertical scroll bars, sheet tabs
  w.U16(0);                        // active sheet
  w.U16(0);                        // first visible tab
  w.U16(sheet_count > 0 ? 1 : 0);  // selected sheets
  w.U16(600);                      // tab bar width, per mille
  w.End();

  w.Begin(record::kDateMode);
  w.U16(0);
  w.End();
}

void WriteFonts(RecordWriter& w) {
  // Font index 4 does not exist in this format, so four fonts are the most a book needs
  // before its own; all four are the default font.
  for (int i = 0; i < 4; ++i) {
    w.Begin(record::kFont);
    w.U16(200);     // height in twips: 10 points
    w.U16(0);       // no italic, strike-out, outline or shadow
    w.U16(0x7FFF);  // automatic colour
    w.U16(400);     // normal weight
    w.U16(0);       // no super- or subscript
    w.U8(0);        // no underline
    w.U8(0);        // family
    w.U8(1);        // default character set
    w.U8(0);
    w.ShortText(u"Arial");
    w.End();
  }
}

std::vector<std::size_t> WriteSheetDirectory(RecordWriter& w, const XlBook& book) {
  std::vector<std::size_t> offset_fields;
  offset_fields.reserve(book.sheets.size());
  for (const auto& sheet : book.sheets) {
    w.Begin(record::kBoundSheet);
    offset_fields.push_back(w.position());
    w.U32(0);  // patched with the sheet's BOF position
    w.U8(0);   // visible
    w.U8(0);   // worksheet
    w.ShortText(sheet->name);
    w.End();
  }
  return offset_fields;
}

}  // namespace lanzhou::xl
