/*
 * Draws the program's icon, a sailing boat on a rounded blue tile with a wave beneath it, into a
 * transparent image of any square size. All shapes are laid out on a 100 x 100 grid, and one scale
 * maps that grid onto the pixels. AppIcon draws one image for each size in kIconSizes and gathers
 * them into one QIcon.
 */
#include "app/app_icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace lanzhou::app {

QImage DrawAppIcon(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, so it is cleared first; the corners outside the rounded
  // tile stay transparent.
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // Every coordinate below is on a 100 x 100 grid.
  p.scale(size / 100.0, size / 100.0);

  QLinearGradient sky(0, 0, 0, 100);
  sky.setColorAt(0, QColor(0x2B, 0x7B, 0xD8));
  sky.setColorAt(1, QColor(0x0D, 0x3B, 0x7A));
  p.setPen(Qt::NoPen);
  p.setBrush(sky);
  p.drawRoundedRect(QRectF(4, 4, 92, 92), 18, 18);

  // Sails.
  p.setBrush(QColor(0xFF, 0xFF, 0xFF));
  QPainterPath main_sail;
  main_sail.moveTo(50, 16);
  main_sail.lineTo(50, 62);
  main_sail.lineTo(24, 62);
  main_sail.closeSubpath();
  p.drawPath(main_sail);
  p.setBrush(QColor(0xFF, 0xD5, 0x4F));
  QPainterPath jib;
  jib.moveTo(55, 26);
  jib.lineTo(55, 62);
  jib.lineTo(76, 62);
  jib.closeSubpath();
  p.drawPath(jib);

  // Hull.
  p.setBrush(QColor(0xFF, 0xFF, 0xFF));
  QPainterPath hull;
  hull.moveTo(18, 67);
  hull.lineTo(82, 67);
  hull.lineTo(72, 79);
  hull.lineTo(28, 79);
  hull.closeSubpath();
  p.drawPath(hull);

  // A wave under the boat.
  QPen wave(QColor(0x9F, 0xD8, 0xFF));
  wave.setWidthF(4);
  wave.setCapStyle(Qt::RoundCap);
  p.setPen(wave);
  // The wave path is open, so a brush would fill it as if it were closed; only the pen stroke is
  // wanted.
  p.setBrush(Qt::NoBrush);
  QPainterPath water;
  water.moveTo(14, 87);
  water.cubicTo(26, 81, 38, 93, 50, 87);
  water.cubicTo(62, 81, 74, 93, 86, 87);
  p.drawPath(water);
  // Ends the painting before the image is handed back.
  p.end();
  return image;
}

QIcon AppIcon() {
  QIcon icon;
  for (int size : kIconSizes) icon.addPixmap(QPixmap::fromImage(DrawAppIcon(size)));
  return icon;
}

}  // namespace lanzhou::app
