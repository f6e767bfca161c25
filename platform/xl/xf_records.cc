#include "platform/xl/xf_records.h"

#include "platform/xl/palette.h"

namespace lanzhou::xl {

namespace {

constexpr std::uint8_t kBorderColor = 8;         // black
constexpr std::uint8_t kPatternBackground = 65;  // the window background
constexpr std::uint8_t kVerticalBottom = 2 << 4;

struct XfFields {
  bool style = false;
  FormatProperties properties;
  std::uint8_t pattern_color = kAutomaticColor;
};

void WriteXf(RecordWriter& w, const XfFields& xf) {
  const FormatProperties& p = xf.properties;
  w.Begin(record::kXf);
  w.U16(0);  // font
  w.U16(0);  // number format: General
  // Locked; a style record has no parent (0xFFF), a cell format has the Normal style.
  w.U16(xf.style ? 0xFFF5 : 0x0001);
  w.U8(static_cast<std::uint8_t>(kVerticalBottom | (p.align_h & 0x07)));
  w.U8(0);  // no rotation
  w.U8(0);  // no indent, no shrinking, reading order from the context
  // Which attribute groups this record sets itself: for a cell format all of them; a
  // built-in style record leaves them to the Normal style.
  w.U8(xf.style ? 0xF4 : 0xFC);
  const std::uint32_t line = p.border & 0x0F;
  const std::uint32_t color = line != 0 ? kBorderColor : 0;
  w.U32(line | line << 4 | line << 8 | line << 12 | color << 16 | color << 23);
  w.U32(color | color << 7 | static_cast<std::uint32_t>(p.fill_pattern & 0x3F) << 26);
  w.U16(static_cast<std::uint16_t>((xf.pattern_color & 0x7F) | kPatternBackground << 7));
  w.End();
}

}  // namespace

void WriteFormats(RecordWriter& w, const XlBook& book) {
  PaletteBuilder palette;
  for (const auto& format : book.formats) palette.Reserve(format->properties.pattern_color);

  const XfFields style{.style = true, .properties = {}, .pattern_color = kAutomaticColor};
  for (int i = 0; i < kDefaultCellXf; ++i) WriteXf(w, style);
  WriteXf(w, XfFields{});
  for (const auto& format : book.formats) {
    WriteXf(w, {.style = false,
                .properties = format->properties,
                .pattern_color = palette.Resolve(format->properties.pattern_color)});
  }

  w.Begin(record::kStyle);
  w.U16(0x8000);  // built-in style of XF 0
  w.U8(0);        // Normal
  w.U8(0xFF);     // no outline level
  w.End();

  if (palette.needed()) {
    w.Begin(record::kPalette);
    w.U16(kPaletteSize);
    for (Rgb rgb : palette.entries()) {
      w.U8(static_cast<std::uint8_t>(rgb >> 16));
      w.U8(static_cast<std::uint8_t>(rgb >> 8));
      w.U8(static_cast<std::uint8_t>(rgb));
      w.U8(0);
    }
    w.End();
  }
}

}  // namespace lanzhou::xl
