/*
 * Paints numbered bitmaps in code from a table that gives an id its frame size, layout and
 * symbols. DrawBitmap looks the id up, sizes the image, fills its background and has drawGlyph
 * paint one symbol into each frame; 186 and 400 are not in the table and are handled before the
 * lookup. ImageList cuts the result of DrawBitmap by the number FrameCount reports, so both must
 * agree on the frames of an id. Nothing is cached: each call draws afresh, and the only shared
 * state is the constant table.
 */
#include "app/shell/controls/art.h"

#include <QBitmap>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace shell::art {
namespace {

// The symbols drawGlyph can paint. A new value needs its own case there: the switch has no
// default, so a symbol without a case would leave its frame blank.
enum class Glyph {
  kAddDevice,
  kAddGroup,
  kAddFolder,
  kProperties,
  kDelete,
  kDeleteOne,
  kDeleteAll,
  kFirst,
  kLast,
  kNext,
  kPrevious,
  kSettings,
  kSearch,
  kPictures,
  kRecordings,
  kEventLog,
  kExit,
  kRotate,
  kOk,
  kCancel,
  kGroup,
  kDevice,
  kFolder,
  kFolderOpen,
  kMonitored,
};

struct Entry {
  int id;
  int frameWidth;  // design pixels of one frame or image
  int height;
  bool strip;  // a two-frame button strip (normal, disabled)
  // One symbol for a strip, used in both of its frames; otherwise one per image, in image order,
  // so the list's length is also the frame count. The list is a view of storage that lives as long
  // as kEntries.
  std::initializer_list<Glyph> glyphs;
};

// An entry that is not a strip also answers for the id after it, so that id must stay free: 187
// claims 188, and the next entry starts at 189.
const Entry kEntries[] = {
    {300, kMainButtonWidth, kMainButtonHeight, true, {Glyph::kAddDevice}},
    {301, kMainButtonWidth, kMainButtonHeight, true, {Glyph::kAddGroup}},
    {302, kMainButtonWidth, kMainButtonHeight, true, {Glyph::kAddFolder}},
    {303, kMainButtonWidth, kMainButtonHeight, true, {Glyph::kProperties}},
    {304, kMainButtonWidth, kMainButtonHeight, true, {Glyph::kDelete}},
    {305, kPictureButtonWidth, kPictureButtonHeight, true, {Glyph::kDeleteOne}},
    {306, kPictureButtonWidth, kPictureButtonHeight, true, {Glyph::kDeleteAll}},
    {307, kPictureButtonWidth, kPictureButtonHeight, true, {Glyph::kFirst}},
    {308, kPictureButtonWidth, kPictureButtonHeight, true, {Glyph::kLast}},
    {309, kPictureButtonWidth, kPictureButtonHeight, true, {Glyph::kNext}},
    {310, kPictureButtonWidth, kPictureButtonHeight, true, {Glyph::kPrevious}},
    {187,
     kTreeImageSize,
     kTreeImageSize,
     false,
     {Glyph::kGroup, Glyph::kDevice, Glyph::kFolder, Glyph::kFolderOpen, Glyph::kMonitored}},
    {189,
     kTreeImageSize,
     kTreeImageSize,
     false,
     {Glyph::kGroup, Glyph::kDevice, Glyph::kFolder, Glyph::kFolderOpen, Glyph::kMonitored}},
    {191, kCommandImageSize, kCommandImageSize, false, {Glyph::kRotate}},
    {193,
     kCommandImageSize,
     kCommandImageSize,
     false,
     {Glyph::kSettings, Glyph::kSearch, Glyph::kPictures, Glyph::kRecordings, Glyph::kEventLog,
      Glyph::kExit}},
    {195, kCommandImageSize, kCommandImageSize, false, {Glyph::kOk, Glyph::kCancel}},
};

// The high-resolution ids (one above) draw the same picture.
const Entry* entryFor(int id) {
  // Strips are left out of the one-above rule because their ids follow each other. Otherwise a
  // search for 301 would stop at the entry for 300 and draw the wrong button.
  for (const Entry& e : kEntries)
    if (e.id == id || (!e.strip && e.id + 1 == id)) return &e;
  return nullptr;
}

// Paints one symbol centred in r. Offsets and sizes are fractions of the shorter side s, so a
// symbol keeps its proportions at any scale and in wide buttons: a 70 x 21 frame inset by 2 gives
// 66 x 17, so s is 17.
void drawGlyph(QPainter& p, Glyph g, const QRectF& r, const QColor& ink) {
  // DrawBitmap paints several frames with one painter; saving here and restoring at the end keeps
  // pen, brush and antialiasing from leaking into the next frame.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = std::min(r.width(), r.height());
  const QPointF c = r.center();
  // The line grows with the symbol but never gets thinner than one pixel: s of 17 gives 1.7, s
  // below 10 gives 1.
  QPen pen(ink, std::max<qreal>(1.0, s / 10));
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  auto box = [&](qreal w, qreal h, QPointF at) {
    return QRectF(at.x() - w / 2, at.y() - h / 2, w, h);
  };
  auto plus = [&](QPointF at) {
    p.drawLine(QPointF(at.x() - s * 0.15, at.y()), QPointF(at.x() + s * 0.15, at.y()));
    p.drawLine(QPointF(at.x(), at.y() - s * 0.15), QPointF(at.x(), at.y() + s * 0.15));
  };
  // An arrowhead s/4 wide and s/2 high. It is filled with the ink, and the brush is cleared again
  // so that shapes drawn after it stay outlines.
  auto triangle = [&](bool right, QPointF at) {
    const qreal d = s * 0.25;
    QPolygonF t;
    if (right)
      t << QPointF(at.x() - d / 2, at.y() - d) << QPointF(at.x() + d / 2, at.y())
        << QPointF(at.x() - d / 2, at.y() + d);
    else
      t << QPointF(at.x() + d / 2, at.y() - d) << QPointF(at.x() - d / 2, at.y())
        << QPointF(at.x() + d / 2, at.y() + d);
    p.setBrush(ink);
    p.drawPolygon(t);
    p.setBrush(Qt::NoBrush);
  };
  // k resizes the body and lens together, but the corner radius stays at 2 pixels.
  auto camera = [&](QPointF at, qreal k) {
    p.drawRoundedRect(box(s * 0.55 * k, s * 0.35 * k, at), 2, 2);
    p.drawEllipse(at, s * 0.1 * k, s * 0.1 * k);
  };
  auto folder = [&](QPointF at, bool open) {
    QPainterPath path;
    const QRectF b = box(s * 0.7, s * 0.5, at);
    path.moveTo(b.bottomLeft());
    path.lineTo(b.left(), b.top());
    path.lineTo(b.left() + b.width() * 0.4, b.top());
    path.lineTo(b.left() + b.width() * 0.5, b.top() + b.height() * 0.15);
    path.lineTo(b.right(), b.top() + b.height() * 0.15);
    path.lineTo(open ? b.right() - b.width() * 0.15 : b.right(), b.bottom());
    path.closeSubpath();
    // The fill ignores the ink, so a folder keeps its yellow in the disabled frame and only its
    // outline turns grey.
    p.fillPath(path, QColor(230, 190, 80));
    p.drawPath(path);
  };
  switch (g) {
    case Glyph::kAddDevice:
      // The symbol sits left of centre and the plus right of it. Together they are wider than s,
      // which relies on the frame being wider than it is high.
      camera(QPointF(c.x() - s * 0.3, c.y()), 1.0);
      plus(QPointF(c.x() + s * 0.55, c.y()));
      break;
    case Glyph::kAddGroup:
      camera(QPointF(c.x() - s * 0.45, c.y() - s * 0.12), 0.7);
      camera(QPointF(c.x() - s * 0.15, c.y() + s * 0.12), 0.7);
      plus(QPointF(c.x() + s * 0.55, c.y()));
      break;
    case Glyph::kAddFolder:
      folder(QPointF(c.x() - s * 0.3, c.y()), false);
      plus(QPointF(c.x() + s * 0.55, c.y()));
      break;
    case Glyph::kProperties:
      p.drawRect(box(s * 0.6, s * 0.7, c));
      for (int i = -1; i <= 1; ++i)
        p.drawLine(QPointF(c.x() - s * 0.18, c.y() + i * s * 0.17),
                   QPointF(c.x() + s * 0.18, c.y() + i * s * 0.17));
      break;
    case Glyph::kDelete:
    case Glyph::kDeleteOne:
    case Glyph::kCancel:
    case Glyph::kExit:
      // These four symbols share one diagonal cross; kExit only adds a frame around it.
      p.drawLine(QPointF(c.x() - s * 0.25, c.y() - s * 0.25),
                 QPointF(c.x() + s * 0.25, c.y() + s * 0.25));
      p.drawLine(QPointF(c.x() - s * 0.25, c.y() + s * 0.25),
                 QPointF(c.x() + s * 0.25, c.y() - s * 0.25));
      if (g == Glyph::kExit) p.drawRect(box(s * 0.8, s * 0.8, c));
      break;
    case Glyph::kDeleteAll:
      // Two narrower crosses side by side, 0.2 s to either side of the centre.
      for (qreal dx : {-0.2, 0.2}) {
        const QPointF a(c.x() + dx * s, c.y());
        p.drawLine(QPointF(a.x() - s * 0.15, a.y() - s * 0.2),
                   QPointF(a.x() + s * 0.15, a.y() + s * 0.2));
        p.drawLine(QPointF(a.x() - s * 0.15, a.y() + s * 0.2),
                   QPointF(a.x() + s * 0.15, a.y() - s * 0.2));
      }
      break;
    case Glyph::kFirst:
      triangle(false, c);
      p.drawLine(QPointF(c.x() - s * 0.2, c.y() - s * 0.25),
                 QPointF(c.x() - s * 0.2, c.y() + s * 0.25));
      break;
    case Glyph::kLast:
      triangle(true, c);
      p.drawLine(QPointF(c.x() + s * 0.2, c.y() - s * 0.25),
                 QPointF(c.x() + s * 0.2, c.y() + s * 0.25));
      break;
    case Glyph::kNext:
      triangle(true, c);
      break;
    case Glyph::kPrevious:
      triangle(false, c);
      break;
    case Glyph::kSettings:
      p.drawEllipse(c, s * 0.3, s * 0.3);
      p.drawEllipse(c, s * 0.1, s * 0.1);
      break;
    case Glyph::kSearch:
      p.drawEllipse(QPointF(c.x() - s * 0.08, c.y() - s * 0.08), s * 0.22, s * 0.22);
      // The handle starts on the lens's rim: 0.16 s right of and below the lens centre is about
      // 0.226 s away, against a radius of 0.22 s.
      p.drawLine(QPointF(c.x() + s * 0.08, c.y() + s * 0.08),
                 QPointF(c.x() + s * 0.35, c.y() + s * 0.35));
      break;
    case Glyph::kPictures:
      p.drawRect(box(s * 0.8, s * 0.6, c));
      p.drawLine(QPointF(c.x() - s * 0.3, c.y() + s * 0.2), QPointF(c.x(), c.y() - s * 0.05));
      p.drawLine(QPointF(c.x(), c.y() - s * 0.05), QPointF(c.x() + s * 0.3, c.y() + s * 0.2));
      break;
    case Glyph::kRecordings:
      p.drawRect(box(s * 0.8, s * 0.6, c));
      triangle(true, c);
      break;
    case Glyph::kEventLog:
      for (int i = -1; i <= 1; ++i)
        p.drawLine(QPointF(c.x() - s * 0.3, c.y() + i * s * 0.22),
                   QPointF(c.x() + s * 0.3, c.y() + i * s * 0.22));
      break;
    case Glyph::kRotate:
      // Qt measures arcs in sixteenths of a degree, counterclockwise from three o'clock. From 30
      // over 300 degrees leaves a 60 degree gap on the right.
      p.drawArc(box(s * 0.6, s * 0.6, c), 30 * 16, 300 * 16);
      break;
    case Glyph::kOk:
      p.drawPolyline(QPolygonF() << QPointF(c.x() - s * 0.3, c.y())
                                 << QPointF(c.x() - s * 0.05, c.y() + s * 0.25)
                                 << QPointF(c.x() + s * 0.3, c.y() - s * 0.25));
      break;
    case Glyph::kGroup:
      camera(QPointF(c.x() - s * 0.15, c.y() - s * 0.15), 0.8);
      camera(QPointF(c.x() + s * 0.15, c.y() + s * 0.15), 0.8);
      break;
    case Glyph::kDevice:
      camera(c, 1.4);
      break;
    case Glyph::kFolder:
      folder(c, false);
      break;
    case Glyph::kFolderOpen:
      folder(c, true);
      break;
    case Glyph::kMonitored:
      camera(c, 1.4);
      // The dot is placed from the corner of r, not from the centre, and has no outline. The
      // changed pen and brush are undone by the restore below.
      p.setBrush(QColor(220, 40, 40));
      p.setPen(Qt::NoPen);
      p.drawEllipse(QPointF(r.right() - s * 0.2, r.top() + s * 0.2), s * 0.15, s * 0.15);
      break;
  }
  p.restore();
}

}  // namespace

int FrameCount(int id) {
  // These two have no table entry, so their single frame has to be stated here.
  if (id == 186 || id == 400) return 1;
  const Entry* e = entryFor(id);
  if (!e) return 0;
  return e->strip ? 2 : static_cast<int>(e->glyphs.size());
}

QImage DrawBitmap(int id, float scale) {
  scale = std::max(1.0f, scale);
  // Rounds one frame's side, not the whole strip, so that the width always divides evenly: 16 at
  // 1.4 gives 22, and six images give 132, where rounding 96 at 1.4 would give 134.
  auto px = [scale](int design) { return static_cast<int>(std::lround(design * scale)); };
  if (id == 186) {
    // The tree's tile: a dark blue weave that shows the background scrolling.
    QImage tile(px(kTreeTileSize), px(kTreeTileSize), QImage::Format_RGB32);
    for (int y = 0; y < tile.height(); ++y)
      for (int x = 0; x < tile.width(); ++x) {
        // Maps the pixel back to design coordinates, 0 to 31, so a larger tile shows the same
        // pattern enlarged.
        const int u = x * kTreeTileSize / tile.width(), v = y * kTreeTileSize / tile.height();
        // Alternating squares of 8 design pixels. Four fit across the tile, an even number, so the
        // squares keep alternating where tiles meet.
        const int shade = ((u / 8 + v / 8) % 2) ? 12 : 0;
        tile.setPixel(x, y, qRgb(0, 37 + shade + v / 4, 74 + shade + u / 4));
      }
    return tile;
  }
  if (id == 400) {
    QImage icon(px(32), px(32), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it must be cleared before the symbol is painted over
    // it.
    icon.fill(Qt::transparent);
    QPainter p(&icon);
    drawGlyph(p, Glyph::kDevice, QRectF(icon.rect()), QColor(0, 37, 74));
    return icon;
  }
  const Entry* e = entryFor(id);
  if (!e) return {};
  const int frames = FrameCount(id);
  const int w = px(e->frameWidth), h = px(e->height);
  QImage image(w * frames, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(e->strip ? QColor(0x5C, 0x5C, 0x5C) : QColor(Qt::white));
  QPainter p(&image);
  for (int f = 0; f < frames; ++f) {
    const QRectF r(f * w, 0, w, h);
    if (e->strip) {
      // Frame 0 the normal look; the last frame the disabled look.
      const bool disabled = f == frames - 1;
      // Leaves one pixel of the dark background as a border around each frame, at any scale.
      p.fillRect(r.adjusted(1, 1, -1, -1),
                 disabled ? QColor(150, 150, 150) : QColor(200, 210, 225));
      drawGlyph(p, *e->glyphs.begin(), r.adjusted(2, 2, -2, -2),
                disabled ? QColor(110, 110, 110) : QColor(0, 37, 74));
    } else {
      // Images on white, which the tree's image list takes as transparent.
      drawGlyph(p, *(e->glyphs.begin() + f), r.adjusted(1, 1, -1, -1), QColor(20, 20, 20));
    }
  }
  return image;
}

// An unknown id gives an empty vector, and the early return also keeps the count from being a zero
// divisor. The order is that of the symbols in the table.
std::vector<QPixmap> ImageList(int id, float scale) {
  const QImage strip = DrawBitmap(id, scale);
  const int count = FrameCount(id);
  std::vector<QPixmap> images;
  if (strip.isNull() || count <= 0) return images;
  const int w = strip.width() / count;
  for (int i = 0; i < count; ++i) {
    QPixmap image = QPixmap::fromImage(strip.copy(i * w, 0, w, strip.height()));
    // Only exact white becomes transparent. Edge pixels that antialiasing mixed with the white
    // stay opaque.
    image.setMask(image.createMaskFromColor(Qt::white));
    images.push_back(std::move(image));
  }
  return images;
}

}  // namespace shell::art
