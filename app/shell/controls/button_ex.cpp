/*
 * Paints a push button from a snapshot of its state. CButtonEx holds the strip and frame numbers,
 * Look gathers them with Qt's own button state, and PaintButtonEx draws from that alone, so it
 * also works without a widget.
 */
#include "app/shell/controls/button_ex.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPalette>

#include "app/shell/controls/art.h"
#include "app/shell/shell_dialog.h"

namespace shell {

// Without frames a disabled look would give -1, so PaintButtonEx checks frameCount before calling
// this.
int ButtonFrame(const ButtonLook& look) {
  return look.disabled ? look.frameCount - 1 : look.frameIndex;
}

void PaintButtonEx(QPainter& p, const QRect& rect, const ButtonLook& look) {
  p.fillRect(rect, ColorFromRef(0x5C5C5C));
  QRect place = rect;
  if (look.strip && look.frameCount > 0) {
    const int f = ButtonFrame(look);
    p.drawImage(rect, *look.strip,
                QRect(f * look.frameWidth, 0, look.frameWidth, look.strip->height()));
    if (!look.text.isEmpty()) place.setLeft(place.left() + 3 + look.frameWidth);
  } else {
    p.fillRect(rect, ColorFromRef(0xC0C0C0));
  }
  if (!look.text.isEmpty()) {
    const int flags = Qt::AlignCenter | Qt::TextWordWrap;
    if (look.disabled) {
      const QPalette palette;
      p.setPen(palette.color(QPalette::Light));
      // A light copy one pixel down and right under the dark text gives the etched look.
      p.drawText(place.translated(1, 1), flags, look.text);
      p.setPen(palette.color(QPalette::Dark));
    } else {
      p.setPen(Qt::black);
    }
    p.drawText(place, flags, look.text);
  }
  if (look.pressed) {
    const int l = rect.left(), t = rect.top(), r = rect.right() - 1, b = rect.bottom() - 1;
    // Dark left and top edges with lighter bottom and right ones make the face look sunken.
    p.setPen(ColorFromRef(0x5C5C5C));
    p.drawLine(l, b, l, t);
    p.drawLine(l, t, r, t);
    p.setPen(ColorFromRef(0xA0A0A0));
    p.drawLine(l + 1, b, r, b);
    p.drawLine(r, b, r, t);
  }
}

CButtonEx::CButtonEx(QWidget* parent, bool toggle) : QAbstractButton(parent) {
  setCheckable(toggle);
}

int CButtonEx::LoadBitmapStrip(int bitmapId, float scale, int frameCount) {
  return LoadStrip(art::DrawBitmap(bitmapId, scale), frameCount);
}

// A null strip or a count below 1 also drops the strip loaded before. The chosen frame index is
// kept either way.
int CButtonEx::LoadStrip(QImage strip, int frameCount) {
  if (strip.isNull() || frameCount <= 0) {
    strip_ = QImage();
    frameWidth_ = frameCount_ = 0;
    update();
    return 1;
  }
  strip_ = std::move(strip);
  frameCount_ = frameCount;
  frameWidth_ = strip_.width() / frameCount;
  update();
  return 0;
}

void CButtonEx::SetImageIndex(int index) {
  frameIndex_ = index;
  update();
}

void CButtonEx::SetCheck(bool checked, bool redraw) {
  if (!isCheckable()) return;
  setChecked(checked);
  if (redraw) update();
}

ButtonLook CButtonEx::Look() const {
  ButtonLook look;
  // Borrowed from the button, so a look must not outlive it.
  look.strip = strip_.isNull() ? nullptr : &strip_;
  look.frameWidth = frameWidth_;
  look.frameCount = frameCount_;
  look.frameIndex = frameIndex_;
  // A checked toggle stays sunken after the finger lifts.
  look.pressed = isDown() || (isCheckable() && isChecked());
  look.disabled = !isEnabled();
  look.text = text();
  return look;
}

void CButtonEx::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PaintButtonEx(p, rect(), Look());
}

}  // namespace shell
