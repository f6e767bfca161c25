// Geometry and colour values of the window toolkit.
#pragma once

#include <cstdint>

namespace lanzhou::ui {

// A rectangle in client pixels of the parent window.
struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

// A colour as 0xRRGGBB.
using Rgb = std::uint32_t;

// The pixel height of the toolkit's 9-point font at `dpi` logical pixels per inch:
// dpi x 9 / 72, truncated toward zero.
int NinePointPixelHeight(double dpi);

}  // namespace lanzhou::ui
