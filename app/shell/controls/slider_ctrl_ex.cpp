#include "app/shell/controls/slider_ctrl_ex.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "app/shell/shell_dialog.h"

namespace shell {

int SliderMath::Pixel(int value) const {
  if (maximum == minimum || track <= thumb) return thumb / 2;
  const double v =
      static_cast<double>(value - minimum) / (maximum - minimum) * (track - thumb) + thumb / 2.0;
  return static_cast<int>(std::trunc(v));
}

int SliderMath::Value(int pixel) const {
  if (track <= thumb) return minimum;
  const double v = (pixel - thumb / 2.0) / (track - thumb) * (maximum - minimum) + minimum;
  return static_cast<int>(std::trunc(v));
}

int SliderMath::Clamp(int value) const {
  return std::clamp(value, minimum, maximum);
}

CSliderCtrlEx::CSliderCtrlEx(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
  setRange(0, 100);
  setFocusPolicy(Qt::StrongFocus);
}

void CSliderCtrlEx::SetSize(int lengthX, int lengthY) {
  lengthX_ = lengthX;
  lengthY_ = lengthY;
}

void CSliderCtrlEx::SetScale(float x, float y) {
  scaleX_ = x;
  scaleY_ = y;
  thumbWidth_ = static_cast<int>(thumbWidth_ * x);
  thumbHeight_ = static_cast<int>(thumbHeight_ * y);
  update();
}

void CSliderCtrlEx::SetVertical(bool vertical) {
  vertical_ = vertical;
  setOrientation(vertical ? Qt::Vertical : Qt::Horizontal);
}

void CSliderCtrlEx::SetPosition(int value) {
  position_ = Math().Clamp(value);
  setValue(position_);
}

SliderMath CSliderCtrlEx::Math() const {
  SliderMath m;
  const int design =
      vertical_ ? static_cast<int>(lengthY_ * scaleY_) : static_cast<int>(lengthX_ * scaleX_);
  // The scales are the screen's, the control's place the dialog's: where the
  // dialog lays it out shorter (the other orientation, a screen of another
  // shape), a track of the scaled length would put the thumb past the
  // control's end at the maximum.
  m.track = std::min(design, vertical_ ? height() : width());
  m.thumb = vertical_ ? thumbHeight_ : thumbWidth_;
  return m;
}

// Where the thumb is drawn for a stylus at `coordinate`: kept inside the track.
// (Track and stylus are both in screen pixels here; the handheld clamped the
// stylus against the unscaled design length.)
int CSliderCtrlEx::shownPixel(int coordinate) const {
  const SliderMath m = Math();
  const int half = m.thumb / 2;
  return std::clamp(coordinate - dragOffset_, half, std::max(half, m.track - half));
}

void CSliderCtrlEx::mousePressEvent(QMouseEvent* event) {
  dragging_ = true;
  const int p = along(event->position().toPoint());
  const SliderMath m = Math();
  const int at = m.Pixel(position_);
  dragOffset_ = std::abs(p - at) > m.thumb / 2 ? 0 : p - at;
  event->accept();
}

void CSliderCtrlEx::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_) return;
  const SliderMath m = Math();
  const int q = shownPixel(along(event->position().toPoint()));
  // Back at the position's own pixel the thumb shows the position itself, as
  // the release then seeks nowhere.
  setValue(q == m.Pixel(position_) ? position_ : m.Clamp(m.Value(q)));
  event->accept();
}

void CSliderCtrlEx::mouseReleaseEvent(QMouseEvent* event) {
  if (!dragging_) return;
  dragging_ = false;
  const SliderMath m = Math();
  // The seek goes to where the thumb was shown, not to the raw stylus point: a
  // tap on the thumb, half a thumb off its centre, must not move it. A thumb
  // shown at the position's own pixel is the position (value(pixel(v)) can be
  // one below v after truncation).
  const int q = shownPixel(along(event->position().toPoint()));
  const int v = q == m.Pixel(position_) ? position_ : m.Clamp(m.Value(q));
  if (v != position_) {
    position_ = v;
    if (setPosition_) setPosition_(v);
    setValue(v);
  }
  update();
  event->accept();
}

void CSliderCtrlEx::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), ColorFromRef(0x4A2500));
  const SliderMath m = Math();
  const bool focused = hasFocus();
  // The channel: a sunken line the length of the track, so that the thumb
  // stays on it at either end.
  QRect channel =
      vertical_ ? QRect(width() / 2 - 2, 0, 4, m.track) : QRect(0, height() / 2 - 2, m.track, 4);
  p.setPen(QColor(0x80, 0x80, 0x80));
  p.drawLine(channel.topLeft(), channel.topRight());
  p.drawLine(channel.topLeft(), channel.bottomLeft());
  p.setPen(Qt::white);
  p.drawLine(channel.bottomLeft(), channel.bottomRight());
  p.drawLine(channel.topRight(), channel.bottomRight());

  const int w = thumbWidth_, h = thumbHeight_;
  const int at = m.Pixel(value()) - m.thumb / 2;
  const int l = vertical_ ? (width() - w) / 2 : at;
  const int t = vertical_ ? at : (height() - h) / 2;
  // The outline runs through the thumb's first and last pixels: a thumb w
  // wide covers w pixels, not w + 1, and at the maximum its last is the
  // track's last.
  const int r = l + w - 1, b = t + h - 1;
  QPolygon thumb;
  if (!vertical_)  // pointing down
    thumb << QPoint(l, t) << QPoint(l, t + h / 2) << QPoint(l + w / 2, b) << QPoint(r, t + h / 2)
          << QPoint(r, t);
  else  // pointing right
    thumb << QPoint(l, t) << QPoint(l, b) << QPoint(l + w / 2, b) << QPoint(r, t + h / 2)
          << QPoint(l + w / 2, t);
  p.setBrush(ColorFromRef(focused ? 0xC0A0A0 : 0xC0C0C0));
  p.setPen(Qt::black);
  p.drawPolygon(thumb);
  const auto X = [&](int v) { return l + static_cast<int>(v * scaleX_); };
  const auto Y = [&](int v) { return t + static_cast<int>(v * scaleY_); };
  p.setPen(focused ? ColorFromRef(0xF0CAA6) : QColor(Qt::white));
  p.drawLine(X(1), Y(1), X(1), Y(vertical_ ? 13 : 7));
  p.drawLine(X(1), Y(1), X(vertical_ ? 7 : 13), Y(1));
  static constexpr QPoint kDown[] = {{2, 2}, {6, 2}, {10, 2}, {4, 4},
                                     {8, 4}, {2, 6}, {6, 6},  {10, 6}};
  static constexpr QPoint kRight[] = {{2, 2}, {2, 6}, {2, 10}, {4, 4},
                                      {4, 8}, {6, 2}, {6, 6},  {6, 10}};
  for (const QPoint& g : vertical_ ? kRight : kDown) {
    p.setPen(focused ? ColorFromRef(0xF0CAA6) : QColor(Qt::white));
    p.drawPoint(X(g.x()), Y(g.y()));
    p.setPen(focused ? ColorFromRef(0x503C3C) : QColor(Qt::black));
    p.drawPoint(X(g.x() + 1), Y(g.y() + 1));
  }
}

}  // namespace shell
