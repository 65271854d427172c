#include "resources/app_icon.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// One size of the icon, drawn on a 32-unit grid scaled to `size` pixels: a
// blue drum of three discs (the tables) and a green arrow pointing up (the
// upgrade).
QPixmap PaintIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 32.0, size / 32.0);

  const QColor body(40, 90, 170);
  const QColor rim(150, 190, 240);
  p.setPen(QPen(QColor(20, 40, 90), 1.0));
  for (int disc = 2; disc >= 0; --disc) {
    const double top = 6.0 + disc * 7.0;
    QPainterPath side;
    side.addRect(3, top + 3, 20, 7);
    p.fillPath(side, body);
    p.setBrush(body);
    p.drawEllipse(QRectF(3, top + 6.5, 20, 7));
    p.setBrush(rim);
    p.drawEllipse(QRectF(3, top, 20, 7));
  }

  QPainterPath arrow;
  arrow.moveTo(26, 4);
  arrow.lineTo(31, 12);
  arrow.lineTo(28, 12);
  arrow.lineTo(28, 26);
  arrow.lineTo(24, 26);
  arrow.lineTo(24, 12);
  arrow.lineTo(21, 12);
  arrow.closeSubpath();
  p.setPen(QPen(QColor(10, 80, 20), 1.0));
  p.setBrush(QColor(60, 170, 70));
  p.drawPath(arrow);
  return pixmap;
}

}  // namespace

QIcon MakeApplicationIcon() {
  QIcon icon;
  for (int size : {16, 32, 48, 64}) icon.addPixmap(PaintIcon(size));
  return icon;
}
