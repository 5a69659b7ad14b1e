// The program's push button drawn from a strip of bitmap frames (normal
// frames, the last one the disabled look), optionally a toggle.
#pragma once

#include <QAbstractButton>
#include <QImage>

namespace shell {

// How a button looks for one draw.
struct ButtonLook {
  const QImage* strip = nullptr;  // null: the plain 0xC0C0C0 face
  int frameWidth = 0;             // ints: high-resolution strips are wider than 255
  int frameCount = 0;
  int frameIndex = 0;
  bool pressed = false;
  bool disabled = false;
  QString text;
};

// The frame a strip button shows: its last frame when disabled.
int ButtonFrame(const ButtonLook& look);
// Draws a button into `rect` as the owner-draw of the handheld did.
void PaintButtonEx(QPainter& painter, const QRect& rect, const ButtonLook& look);

class CButtonEx : public QAbstractButton {
  Q_OBJECT

 public:
  // A toggle button keeps its checked state between taps.
  explicit CButtonEx(QWidget* parent = nullptr, bool toggle = false);

  // Draws bitmap `bitmapId` at `scale` and cuts it into `frameCount` frames.
  // 0, or 1 when the bitmap has no size (the button keeps the plain face).
  int LoadBitmapStrip(int bitmapId, float scale, int frameCount);
  // The same with a strip a screen drew itself.
  int LoadStrip(QImage strip, int frameCount);
  void SetImageIndex(int index);
  void SetCheck(bool checked, bool redraw = true);
  ButtonLook Look() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  // A quick second tap is a tap of its own, not a double click.
  void mouseDoubleClickEvent(QMouseEvent* event) override { mousePressEvent(event); }

 private:
  QImage strip_;
  int frameWidth_ = 0;
  int frameCount_ = 0;
  int frameIndex_ = 0;
};

}  // namespace shell
