// Colours: packing red, green and blue into the library's colour ints, and the book's
// 56-entry palette (indexes 8 to 63) into which RGB colours are placed at save time.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>

namespace lanzhou::xl {

inline constexpr int kFirstPaletteIndex = 8;
inline constexpr int kPaletteSize = 56;
inline constexpr int kAutomaticColor = 64;
inline constexpr std::int32_t kRgbFlag = 0x01000000;

using Rgb = std::uint32_t;  // 0xRRGGBB
using PaletteEntries = std::array<Rgb, kPaletteSize>;

const PaletteEntries& DefaultPalette();

// A colour int for the given components, each clamped to 0..255: 0x01RRGGBB in RGB mode,
// else the index of the nearest default palette entry.
std::int32_t PackColor(bool rgb_mode, int red, int green, int blue);

// True for the colour ints the library accepts: 0..64, or 0x01RRGGBB.
bool IsValidColor(std::int32_t color);

// The palette of one save. Usage: Reserve() every palette index that formats name
// directly, then Resolve() every colour; entries() is the palette to write, and needed()
// says whether an RGB colour was placed, so that the book must carry its palette rather
// than leave readers to their own idea of the default one.
class PaletteBuilder {
 public:
  PaletteBuilder() : entries_(DefaultPalette()) {}

  void Reserve(std::int32_t color);
  // The palette index (0..64) for a valid colour int. An RGB colour takes an entry of the
  // same colour, else a free entry, else the nearest entry.
  std::uint8_t Resolve(std::int32_t color);

  const PaletteEntries& entries() const { return entries_; }
  bool needed() const { return needed_; }

 private:
  PaletteEntries entries_;
  std::bitset<kPaletteSize> taken_;   // entries that must keep their colour
  int next_free_ = kPaletteSize - 1;  // entries are handed out from the last one down
  bool needed_ = false;
};

}  // namespace lanzhou::xl
