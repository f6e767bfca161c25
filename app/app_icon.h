// The program's icon: a sailing boat on a blue tile, drawn at any size. The window uses it,
// and the icon tool writes it as the PNG files of the desktop menu entry.
#pragma once

#include <QIcon>
#include <QImage>

namespace lanzhou::app {

// The sizes written for the desktop (hicolor theme folders).
inline constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// The icon drawn at `size` x `size` pixels, with transparency.
QImage DrawAppIcon(int size);

// The icon at every size of kIconSizes, for a window.
QIcon AppIcon();

}  // namespace lanzhou::app
