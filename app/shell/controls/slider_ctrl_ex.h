// The position slider of the playback screen: a trackbar that draws its own
// channel and thumb and follows the stylus itself; the owner hears of a new
// position only when the stylus is lifted.
#pragma once

#include <QSlider>
#include <functional>

namespace shell {

// The slider's value/pixel arithmetic along its axis (double, truncated).
struct SliderMath {
  int minimum = 0;
  int maximum = 100;
  int track = 0;  // the track's length in screen pixels
  int thumb = 14;

  // pixel(v) = (v - min) / (max - min) x (track - thumb) + thumb / 2
  int Pixel(int value) const;
  // value(p) = (p - thumb / 2) / (track - thumb) x (max - min) + min. A track
  // no longer than its thumb has no room to move: the minimum.
  int Value(int pixel) const;
  int Clamp(int value) const;
};

class CSliderCtrlEx : public QSlider {
  Q_OBJECT

 public:
  explicit CSliderCtrlEx(QWidget* parent = nullptr);

  // Track lengths along x and y in design pixels; scaled, the track is never
  // longer than the control along its axis.
  void SetSize(int lengthX, int lengthY);
  // Stores the scales and multiplies the current thumb size by them, so two
  // calls with 2.0 make a 14-pixel thumb 56 pixels wide.
  void SetScale(float x, float y);
  void SetVertical(bool vertical);
  // The owner's set-position operation, called after the stylus is lifted on
  // a new value.
  void SetOwner(std::function<void(int)> setPosition) { setPosition_ = std::move(setPosition); }
  // The owner moves the slider (and the position field) with this.
  void SetPosition(int value);
  int Position() const { return position_; }
  SliderMath Math() const;
  int ThumbWidth() const { return thumbWidth_; }
  int ThumbHeight() const { return thumbHeight_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent*) override { update(); }
  void focusOutEvent(QFocusEvent*) override { update(); }

 private:
  int along(const QPoint& p) const { return vertical_ ? p.y() : p.x(); }
  int shownPixel(int coordinate) const;

  int position_ = 0;
  bool vertical_ = false;
  int lengthX_ = 0, lengthY_ = 0;
  float scaleX_ = 1.0f, scaleY_ = 1.0f;
  int thumbWidth_ = 14, thumbHeight_ = 14;
  bool dragging_ = false;
  int dragOffset_ = 0;
  std::function<void(int)> setPosition_;
};

}  // namespace shell
