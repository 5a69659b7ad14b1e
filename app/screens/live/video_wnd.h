// The live view's video window (CVideoWnd): four pane slots, each with its
// device's latest picture, drawn scaled into the window with the on-screen
// texts and icons; touches choose a pane or steer a PTZ camera; snapshots go
// to JPEG files.
//
// Pictures arrive on the live engine's compose thread (RenderFrame). That
// thread only copies the picture into its pane under the pane lock, waiting
// at most 15 seconds for it, converts it once to the pane's picture size for
// painting, and queues one repaint; everything else, painting included, runs
// on the GUI thread, and no lock is held across a library call or a file
// write.
#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/screens/live/live_logic.h"
#include "app/shell/device_items.h"
#include "platform/time/time.h"
#include "viewhub/viewhub.h"

struct SwsContext;

namespace live {

// The PTZ cameras of an older recorder (their numbers in table order).
struct PaneCameraList {
  uint8_t count = 0;
  uint8_t selected = 255;  // index into cameras; 255 none
  uint8_t ptzOn = 0;
  uint8_t cameras[16] = {};
};

struct PaneSlot {
  shell::DeviceItem* device = nullptr;  // null: an empty pane ("No Signal"); GUI thread
  // Guarded by the pane lock (the compose thread reads them to find its pane).
  uint8_t session = 0;
  bool live = false;       // the device is in state 2 or 3
  unsigned modelCode = 0;  // the device's type, for the channel its pictures show
  uint16_t sourceWidth = 0, sourceHeight = 0;
  uint16_t imageWidth = 0, imageHeight = 0;
  uint16_t covertMask = 0;
  std::vector<uint8_t> image;  // 24-bit BGR, rows bottom-up, imageWidth * 3 per row
  platform::SystemTime deviceTime{};
  uint8_t frameRate = 0;
  uint8_t channel = 0;
  // Pictures taken into the pane, and the last of them a paint showed.
  uint64_t picturesTaken = 0, picturesShown = 0;
  // GUI thread only.
  bool audio = false;
  PaneToggles toggles;
  bool snapshotMark = false;
  std::unique_ptr<PaneCameraList> cameras;
  // The picture as the pane paints it: scaled to its place in the pane when it
  // was taken, top row first, 32-bit (QImage::Format_RGB32). Pane lock.
  uint16_t displayWidth = 0, displayHeight = 0;
  std::vector<uint32_t> display;
};

class CVideoWnd : public QWidget {
  Q_OBJECT

 public:
  CVideoWnd(QWidget* parent, int layout, int switchSeconds);
  ~CVideoWnd() override;

  // What the window asks of its live view.
  std::function<void(int session)> onPaneFailed;  // WM_SHOW_PANE_FAILED
  std::function<void()> onActivePaneChanged;      // UpdateKeyPanels(1)
  std::function<void()> onDoubleTapSingle;        // command 1521
  std::function<bool()> isRecording;              // the recording icon
  std::function<void()> onSnapshotSaved;          // the image-added flag
  std::function<void()> playShutter;              // the shutter sound

  // Compose thread: a new picture of `session`. 1 drawn or skipped, 0 dropped.
  int RenderFrame(int session, const FrameInfoBlock& block);
  // No picture is taken any more (before the sessions log out for good).
  void StopFrames();

  PaneSlot& Slot(int pane) { return slots_[static_cast<size_t>(pane - 1)]; }
  // Puts a device into a pane (GUI thread); the pane then follows its state.
  void SetDevice(int pane, shell::DeviceItem* device);
  // The device's session or state changed: the compose thread sees it now.
  void SyncPane(int pane);
  int ActivePane() const { return active_; }
  PaneSlot* GetActivePane();
  int Layout() const { return layout_; }
  PaneFlags LivePanes() const;
  int FirstEmptyPane() const;
  int PaneOfSession(int session) const;

  void SetActivePane(int pane);
  // The first pane of a fresh login becomes active before its stream starts:
  // nothing to switch in the library yet.
  void SetActiveIndex(int pane) { active_ = pane; }
  void SetLayout(int layout);
  void ResetLayout(int layout);
  void RedrawPane(int pane);
  void ClearPane(int pane);
  // Snapshots into `imageFolder`; the number of files written.
  int TakeSnapshot(const std::filesystem::path& imageFolder);

  // The picture rectangle of a pane in window coordinates (empty without one).
  QRect PictureRect(int pane) const;
  // A copy of a pane's picture, top row first (tests and snapshots).
  QImage PaneImage(int pane) const;
  int64_t FramesDrawn() const { return framesDrawn_.load(); }
  // Pictures that reached the screen: a picture replaced before the next paint
  // is not counted (benchmarks).
  int64_t PicturesShown() const { return picturesShown_.load(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QRect targetRect(int pane) const;
  void drawPane(QPainter& p, int pane, const QRect& target);
  void drawEmpty(QPainter& p, const QRect& target, int state);
  QImage paneImageLocked(int pane) const;
  // The pane sizes the compose thread scales pictures to, after a size or
  // layout change (GUI thread).
  void updateTargets();
  void scaleForDisplay(int pane);
  void switchDisplay(int pane, bool show, bool withAudio);
  void onSequenceTimer();
  void clearPointMark();

  mutable std::timed_mutex paneLock_;
  std::array<PaneSlot, kPaneCount> slots_;
  std::array<QSize, kPaneCount> targets_;             // pane lock
  std::array<SwsContext*, kPaneCount> scalers_ = {};  // pane lock
  bool accepting_ = true;                             // pane lock
  int layout_;                                        // GUI thread
  int active_ = 0;                                    // GUI thread
  int switchSeconds_;
  std::atomic<bool> repaintQueued_{false};
  std::atomic<int64_t> framesDrawn_{0};
  std::atomic<int64_t> picturesShown_{0};

  Touch touch_;
  bool pointMark_ = false;
  QPoint markPoint_;
  QTimer sequenceTimer_;   // timer 10
  QTimer pointMarkTimer_;  // timer 11
  QFont boldFont_;
};

}  // namespace live
