/*
 * Paints the application icon and also packs the same drawing into the bytes of a Windows icon
 * file. Both public functions call PaintIcon for each entry of kApplicationIconSizes, so a change
 * to the drawing or the sizes reaches both. A QGuiApplication must exist first, as QPixmap depends
 * on it.
 */
#include "resources/app_icon.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <iterator>

#include "platform/le.h"

namespace {

// One size of the icon, drawn on a 32-unit grid scaled to `size` pixels: a
// blue drum of three discs (the tables) and a green arrow pointing up (the
// upgrade).
QPixmap PaintIcon(int size) {
  QPixmap pixmap(size, size);
  // A new pixmap has undefined contents; the transparent ground also decides the mask bits in
  // ApplicationIconFile.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 32.0, size / 32.0);

  const QColor body(40, 90, 170);
  const QColor rim(150, 190, 240);
  p.setPen(QPen(QColor(20, 40, 90), 1.0));
  // From the lowest disc (top 20) through 13 to 6, so that each disc is painted over the rim of
  // the one below.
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
  for (const int size : kApplicationIconSizes) icon.addPixmap(PaintIcon(size));
  return icon;
}

std::vector<std::uint8_t> ApplicationIconFile() {
  constexpr std::size_t kFileHeader = 6;
  constexpr std::size_t kDirectoryEntry = 16;
  constexpr std::size_t kBitmapHeader = 40;
  constexpr std::size_t count = std::size(kApplicationIconSizes);
  // Zero-filled, so reserved fields need no writing. With four sizes this takes 6 + 4 * 16 = 70
  // bytes, where the first image starts.
  std::vector<std::uint8_t> file(kFileHeader + count * kDirectoryEntry);
  le::Store16(&file[2], 1);
  le::Store16(&file[4], static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const int size = kApplicationIconSizes[i];
    const auto side = static_cast<std::size_t>(size);
    const QImage image = PaintIcon(size).toImage().convertToFormat(QImage::Format_ARGB32);
    // One bit a pixel, rounded up to whole 32-bit words: 48 pixels need 6 bytes and take 8.
    const std::size_t maskRow = (side + 31) / 32 * 4;
    // For size 16: 40 + 1024 + 64 = 1128 bytes, so the second image starts at 70 + 1128 = 1198.
    const std::size_t bytes = kBitmapHeader + side * side * 4 + maskRow * side;
    const std::size_t offset = file.size();

    std::uint8_t* entry = &file[kFileHeader + i * kDirectoryEntry];
    entry[0] = static_cast<std::uint8_t>(size);
    entry[1] = static_cast<std::uint8_t>(size);
    le::Store16(entry + 4, 1);
    le::Store16(entry + 6, 32);
    le::Store32(entry + 8, static_cast<std::uint32_t>(bytes));
    le::Store32(entry + 12, static_cast<std::uint32_t>(offset));

    // Resizing may move the buffer: entry must not be used after this, and header is taken only
    // now.
    file.resize(offset + bytes);
    std::uint8_t* header = &file[offset];
    le::Store32(header, kBitmapHeader);
    le::Store32(header + 4, static_cast<std::uint32_t>(size));
    le::Store32(header + 8, static_cast<std::uint32_t>(2 * size));
    le::Store16(header + 12, 1);
    le::Store16(header + 14, 32);
    le::Store32(header + 20, static_cast<std::uint32_t>(bytes - kBitmapHeader));
    std::uint8_t* colours = header + kBitmapHeader;
    std::uint8_t* mask = colours + side * side * 4;
    for (int y = 0; y < size; ++y) {
      const auto row = static_cast<std::size_t>(size - 1 - y);  // bottom up
      for (int x = 0; x < size; ++x) {
        const QRgb pixel = image.pixel(x, y);
        const auto column = static_cast<std::size_t>(x);
        std::uint8_t* p = colours + (row * side + column) * 4;
        p[0] = static_cast<std::uint8_t>(qBlue(pixel));
        p[1] = static_cast<std::uint8_t>(qGreen(pixel));
        p[2] = static_cast<std::uint8_t>(qRed(pixel));
        p[3] = static_cast<std::uint8_t>(qAlpha(pixel));
        // Only fully transparent pixels are masked; partly transparent ones rely on their alpha.
        // The leftmost pixel is the highest bit: column 10 sets 0x20 in byte 1 of its row.
        if (qAlpha(pixel) == 0)
          mask[row * maskRow + column / 8] |= static_cast<std::uint8_t>(0x80 >> (column % 8));
      }
    }
  }
  return file;
}
