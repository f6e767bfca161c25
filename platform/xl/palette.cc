/*
 * Turns red, green and blue into the library's colour ints and places RGB colours in the palette
 * of one save. PackColor clamps each component and either marks the colour as RGB or snaps it to
 * the nearest default entry by squared distance. PaletteBuilder starts from the default entries:
 * Reserve marks palette indexes that formats name directly, then Resolve reuses an entry of the
 * same colour, claims free entries from the last one down, or falls back to the nearest entry.
 * Reserve must come before Resolve, or an entry a format names could be given a new colour.
 */
#include "platform/xl/palette.h"

#include <algorithm>
#include <limits>

namespace lanzhou::xl {

namespace {

int Component(Rgb rgb, int shift) { return static_cast<int>((rgb >> shift) & 0xFF); }

// Squared distance over the three components: 0xFF0000 against 0x800000 differs by 127 in red
// only, giving 16129; the largest sum, 3 × 255², still fits in an int.
int Distance(Rgb a, Rgb b) {
  int sum = 0;
  for (int shift : {16, 8, 0}) {
    const int d = Component(a, shift) - Component(b, shift);
    sum += d * d;
  }
  return sum;
}

int NearestIndex(const PaletteEntries& entries, Rgb rgb) {
  int best = 0;
  int best_distance = std::numeric_limits<int>::max();
  for (int i = 0; i < kPaletteSize; ++i) {
    const int d = Distance(entries[i], rgb);
    // Strict comparison, so on a tie the lowest entry wins.
    if (d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  // Entry 0 is palette index 8, so the result is always 8..63.
  return best + kFirstPaletteIndex;
}

}  // namespace

const PaletteEntries& DefaultPalette() {
  static const PaletteEntries kEntries = {
      0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF,
      0x800000, 0x008000, 0x000080, 0x808000, 0x800080, 0x008080, 0xC0C0C0, 0x808080,
      0x9999FF, 0x993366, 0xFFFFCC, 0xCCFFFF, 0x660066, 0xFF8080, 0x0066CC, 0xCCCCFF,
      0x000080, 0xFF00FF, 0xFFFF00, 0x00FFFF, 0x800080, 0x800000, 0x008080, 0x0000FF,
      0x00CCFF, 0xCCFFFF, 0xCCFFCC, 0xFFFF99, 0x99CCFF, 0xFF99CC, 0xCC99FF, 0xFFCC99,
      0x3366FF, 0x33CCCC, 0x99CC00, 0xFFCC00, 0xFF9900, 0xFF6600, 0x666699, 0x969696,
      0x003366, 0x339966, 0x003300, 0x333300, 0x993300, 0x993366, 0x333399, 0x333333};
  return kEntries;
}

std::int32_t PackColor(bool rgb_mode, int red, int green, int blue) {
  // 300 becomes 255 and -5 becomes 0, so each component fills exactly one byte.
  const auto clamp = [](int v) { return static_cast<Rgb>(std::clamp(v, 0, 255)); };
  const Rgb rgb = clamp(red) << 16 | clamp(green) << 8 | clamp(blue);
  if (rgb_mode) return kRgbFlag | static_cast<std::int32_t>(rgb);
  return NearestIndex(DefaultPalette(), rgb);
}

bool IsValidColor(std::int32_t color) {
  // The top byte must be exactly 0x01 for an RGB colour; any other value outside 0..64 fails.
  return (color >= 0 && color <= kAutomaticColor) || (color & ~0xFFFFFF) == kRgbFlag;
}

void PaletteBuilder::Reserve(std::int32_t color) {
  // Indexes 0..7 and 64 are not palette entries, so they have nothing to reserve.
  if (color >= kFirstPaletteIndex && color < kFirstPaletteIndex + kPaletteSize) {
    taken_.set(color - kFirstPaletteIndex);
  }
}

std::uint8_t PaletteBuilder::Resolve(std::int32_t color) {
  // A non-RGB int is already a palette index and passes through unchanged.
  if ((color & ~0xFFFFFF) != kRgbFlag) return static_cast<std::uint8_t>(color);
  const Rgb rgb = static_cast<Rgb>(color) & 0xFFFFFF;
  needed_ = true;
  // An entry already of this colour serves as it is; it must then keep that colour.
  for (int i = 0; i < kPaletteSize; ++i) {
    if (entries_[i] == rgb) {
      taken_.set(i);
      return static_cast<std::uint8_t>(i + kFirstPaletteIndex);
    }
  }
  while (next_free_ >= 0 && taken_.test(next_free_)) --next_free_;
  // With all 56 entries taken, the nearest is searched among the current entries, which may
  // include RGB colours placed earlier.
  if (next_free_ < 0) return static_cast<std::uint8_t>(NearestIndex(entries_, rgb));
  entries_[next_free_] = rgb;
  taken_.set(next_free_);
  // The first free entry handed out is 55, which is palette index 63.
  return static_cast<std::uint8_t>(next_free_-- + kFirstPaletteIndex);
}

}  // namespace lanzhou::xl
