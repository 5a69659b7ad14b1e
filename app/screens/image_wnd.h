// CImageWnd: the picture area of the playback screen (mode 1: the pictures of a
// playing recording with their time lines) and of the picture browser (mode 0:
// one stored snapshot with its times).
//
// Mode 1 takes pictures on Replaycore's output thread (DrawFrame): the picture
// is copied into the window's own buffer under its lock and a repaint is
// posted; the GUI thread paints from that buffer under the same lock, so a
// buffer is never replaced while a paint reads it.
#pragma once

#include <QImage>
#include <QWidget>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/time/time.h"
#include "viewhub/viewhub.h"

namespace screens {

// Where a picture of width w and height h goes in an area: the ratio kept, a
// field (ratio above 2) shown at double height, the bands left black.
QRect FitPicture(int width, int height, const QSize& area);

class CImageWnd : public QWidget {
  Q_OBJECT

 public:
  explicit CImageWnd(QWidget* parent = nullptr);

  // 1 playback pictures, 0 a still picture. 0 when the picture buffer cannot
  // be had.
  int Init(int mode);
  int Mode() const { return mode_; }

  // Mode 1, any thread: takes a copy of the picture and its texts.
  void DrawFrame(const FrameInfoBlock* block);
  // Mode 0: the picture (null image: none) and its two times.
  void SetPicture(const QImage& picture, const platform::SystemTime& logTime,
                  const platform::SystemTime& serverTime);
  void DropBackBuffer() { update(); }

  // The lines shown with the current playback picture (tests read them).
  std::vector<QString> FrameLines() const;
  // Where the current picture is drawn in the window.
  QRect PictureRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void drawFrame(QPainter& p);
  void drawPicture(QPainter& p);

  int mode_ = 0;
  // The playback picture and its texts, written on the output thread.
  mutable std::mutex lock_;
  std::vector<uint8_t> pixels_;        // bottom-up 24-bit BGR, guarded by lock_
  int width_ = 0, height_ = 0;         // guarded by lock_
  uint8_t percent_ = 0;                // guarded by lock_
  int32_t playSeconds_ = 0;            // guarded by lock_
  platform::SystemTime deviceTime_{};  // guarded by lock_
  uint8_t channel_ = 0;                // guarded by lock_
  bool havePicture_ = false;           // guarded by lock_
  // The still picture (GUI thread).
  QImage still_;
  platform::SystemTime logTime_{};
  platform::SystemTime serverTime_{};
};

}  // namespace screens
