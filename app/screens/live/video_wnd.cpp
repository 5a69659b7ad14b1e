/*
 * Shows live pictures from device sessions in panes, as a quad, a single view or a timed sequence.
 * RenderFrame, called from the live engine's compose thread, copies a picture into its session's
 * pane, scales it to the pane's size and queues a repaint; paintEvent draws the panes with their
 * texts and icons. paneLock_ guards the picture data the two share. After a change of a device's
 * session or state the GUI side must call SyncPane or RedrawPane, because RenderFrame sees only
 * the copies made there. Touches in the single view become PTZ commands.
 */
#include "app/screens/live/video_wnd.h"

#include <QFontMetrics>
#include <QImageWriter>
#include <QKeyEvent>
#include <QLocale>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QStringList>
#include <chrono>
#include <cstring>

#include "app/screens/live/session_info.h"
#include "app/shell/busy_wait.h"
#include "app/shell/program_state.h"
#include "app/shell/screen_factors.h"
#include "app/shell/warnings.h"
#include "common/device_types.h"
#include "common/helpers.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace live {

namespace {
// A picture that cannot take its pane within this time is dropped: a paint
// that hangs must not hold the live engine's compose thread for ever.
constexpr auto kFrameLockWait = std::chrono::milliseconds(15000);
constexpr int kPointMarkMs = 3000;
constexpr int kSnapshotMarkMs = 100;
const QColor kEmptyPane(64, 64, 64);
const QColor kTextColor(192, 192, 0);
const QColor kGridColor(128, 64, 225);
const QColor kActiveFrame(255, 64, 128);
const QColor kRed(255, 64, 64);
const QColor kYellow(255, 255, 64);

// A device that is logging in again still counts as live, so its pane stays assigned and
// RenderFrame still takes its pictures.
bool isLiveState(const shell::DeviceItem* d) {
  return d && (d->state == shell::kStateLoggedIn || d->state == shell::kStateRelogging);
}

// Returns false with an empty buffer when memory runs out; scaleForDisplay then marks the display
// copy as missing and drawPane scales the full picture itself.
bool resizeDisplay(std::vector<uint32_t>& display, size_t pixels) {
  try {
    display.resize(pixels);
    return true;
  } catch (const std::bad_alloc&) {
    display.clear();
    return false;
  }
}

shell::AxisFactors axisFactors() {
  return shell::FactorsFor(shell::CurrentScreenFactors(), shell::CurrentOrientation());
}
}  // namespace

CVideoWnd::CVideoWnd(QWidget* parent, int layout, int switchSeconds)
    : QWidget(parent), layout_(layout), switchSeconds_(switchSeconds) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setObjectName(QStringLiteral("videoWindow"));
  boldFont_.setPixelSize(static_cast<int>(12 * shell::CurrentScreenFactors().dpi));
  boldFont_.setBold(true);
  sequenceTimer_.setSingleShot(false);
  connect(&sequenceTimer_, &QTimer::timeout, this, [this] { onSequenceTimer(); });
  pointMarkTimer_.setSingleShot(true);
  connect(&pointMarkTimer_, &QTimer::timeout, this, [this] { clearPointMark(); });
  if (layout_ == kLayoutSequence && switchSeconds_ > 0) sequenceTimer_.start(switchSeconds_ * 1000);
}

// Frames are stopped first, since RenderFrame uses the scalers under the lock. sws_freeContext
// accepts null, so panes that never scaled need no check.
CVideoWnd::~CVideoWnd() {
  StopFrames();
  for (SwsContext* c : scalers_) sws_freeContext(c);
}

// Taking the lock waits for a RenderFrame that is writing a pane; once this returns, later
// pictures are turned away with 0.
void CVideoWnd::StopFrames() {
  std::lock_guard lock(paneLock_);
  accepting_ = false;
}

// Takes one picture for the live pane that shows the session. Returns 1 when the picture was
// taken, and also when the lock could not be had in time and the picture is dropped. 0 means no
// live pane, an empty size, no picture data, no memory, a failed resize or a stopped window.
int CVideoWnd::RenderFrame(int session, const FrameInfoBlock& block) {
  std::unique_lock lock(paneLock_, kFrameLockWait);
  if (!lock.owns_lock()) return 1;
  if (!accepting_) return 0;
  int pane = 0;
  for (int p = 1; p <= kPaneCount; ++p)
    if (slots_[p - 1].session == session && slots_[p - 1].live) pane = p;
  if (!pane) return 0;
  PaneSlot& s = slots_[pane - 1];
  const int w = block.wWidth, h = block.wHeight;
  if (w == 0 || h == 0) return 0;
  const bool field = IsFieldFrame(w, h);
  // A field holds half the lines of a picture: if IsFieldFrame accepts 720 by 240, the pane stores
  // 720 by 480 and LiveResizeImage fills the doubled height.
  const int pictureHeight = field ? 2 * h : h;
  if (w != s.sourceWidth || pictureHeight != s.sourceHeight) {
    s.image.clear();
    s.image.shrink_to_fit();
    s.sourceWidth = s.imageWidth = static_cast<uint16_t>(w);
    s.sourceHeight = s.imageHeight = static_cast<uint16_t>(pictureHeight);
  }
  const size_t bytes = static_cast<size_t>(w) * pictureHeight * 3;
  if (s.image.size() != bytes) {
    try {
      s.image.resize(bytes);
    } catch (const std::bad_alloc&) {
      // The emptied buffer no longer matches the size, so the next picture tries the allocation
      // again. The callback is queued to run on the GUI thread, outside paneLock_, and gets the
      // session by value.
      s.image.clear();
      const int failed = session;
      QMetaObject::invokeMethod(
          this,
          [this, failed] {
            if (onPaneFailed) onPaneFailed(failed);
          },
          Qt::QueuedConnection);
      return 0;
    }
  }
  if (!block.pImage) return 0;
  if (!field) {
    std::memcpy(s.image.data(), block.pImage, bytes);
  } else if (!LiveResizeImage(block.pImage, static_cast<unsigned short>(w),
                              static_cast<unsigned short>(h), s.image.data(),
                              static_cast<unsigned short>(w), static_cast<unsigned short>(2 * h))) {
    return 0;
  }
  s.frameRate = block.bFrameRate;
  // An invalid time is stored as zeros; drawPane tests wYear and leaves the time line out.
  s.deviceTime = common::IsValidPackedDateTime(block.stDeviceTime) ? block.stDeviceTime
                                                                   : platform::SystemTime{};
  s.channel = static_cast<uint8_t>(StreamChannel(s.modelCode, block));
  s.covertMask = block.wCovertMask;
  scaleForDisplay(pane);
  ++s.picturesTaken;
  // One repaint queued at a time: pictures that come faster than the GUI
  // draws are folded into the next paint.
  if (!repaintQueued_.exchange(true))
    QMetaObject::invokeMethod(
        this,
        [this] {
          // Cleared before the update, so a picture that arrives from here on can queue its own
          // repaint and is not missed.
          repaintQueued_ = false;
          update();
        },
        Qt::QueuedConnection);
  return 1;
}

// Converting and scaling in one pass here spares the paint a second pass over
// the full picture: a 720p picture shown in a quarter of a small screen would
// otherwise be copied whole and scaled again by every paint.
void CVideoWnd::scaleForDisplay(int pane) {
  // Runs on RenderFrame's thread with paneLock_ held. The size comes from targets_, which
  // updateTargets fills on the GUI side, so no widget geometry is read here.
  PaneSlot& s = slots_[pane - 1];
  const QSize target = targets_[pane - 1];
  const QRect picture = FitPicture(QRect(QPoint(0, 0), target), s.imageWidth, s.imageHeight);
  const int w = picture.width(), h = picture.height();
  if (w <= 0 || h <= 0 || s.image.empty()) {
    // A zero display size tells drawPane that there is no ready copy.
    s.displayWidth = s.displayHeight = 0;
    return;
  }
  // Nearest pixels, as a plain scaled blit draws them: a filter that reads
  // every source pixel costs more than decoding the picture.
  SwsContext*& scaler = scalers_[pane - 1];
  // The cached context is reused while sizes and formats stay the same; otherwise the old one is
  // freed and a new one returned, which is why the result goes back into scalers_.
  scaler = sws_getCachedContext(scaler, s.imageWidth, s.imageHeight, AV_PIX_FMT_BGR24, w, h,
                                AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
  const size_t pixels = static_cast<size_t>(w) * h;
  if (!scaler || (s.display.size() != pixels && !resizeDisplay(s.display, pixels))) {
    s.displayWidth = s.displayHeight = 0;
    return;
  }
  // The pane keeps rows bottom-up: start at the last row and step backwards.
  const int step = s.imageWidth * 3;
  // For 640 by 480 a row is 1920 bytes: reading starts at offset 479 * 1920 = 919680 and moves
  // back 1920 a row, so the display copy comes out top row first.
  const uint8_t* const source[4] = {s.image.data() + static_cast<size_t>(s.imageHeight - 1) * step,
                                    nullptr, nullptr, nullptr};
  const int sourceSteps[4] = {-step, 0, 0, 0};
  uint8_t* const destination[4] = {reinterpret_cast<uint8_t*>(s.display.data()), nullptr, nullptr,
                                   nullptr};
  const int destinationSteps[4] = {w * 4, 0, 0, 0};
  const bool scaled =
      sws_scale(scaler, source, sourceSteps, 0, s.imageHeight, destination, destinationSteps) == h;
  s.displayWidth = static_cast<uint16_t>(scaled ? w : 0);
  s.displayHeight = static_cast<uint16_t>(scaled ? h : 0);
}

// targetRect depends on the widget size and the layout, so this has to run after a change of
// either, as resizeEvent, SetLayout and ResetLayout do.
void CVideoWnd::updateTargets() {
  std::lock_guard lock(paneLock_);
  for (int pane = 1; pane <= kPaneCount; ++pane) targets_[pane - 1] = targetRect(pane).size();
}

void CVideoWnd::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  updateTargets();
}

void CVideoWnd::SetDevice(int pane, shell::DeviceItem* device) {
  if (pane < 1 || pane > kPaneCount) return;
  Slot(pane).device = device;
  if (device) device->pane = static_cast<uint8_t>(pane);
  SyncPane(pane);
}

// Copies the session, live state and model code out of the DeviceItem under the lock. RenderFrame
// matches pictures to panes by these copies and does not touch the DeviceItem, so a change there
// has no effect on it until this runs.
void CVideoWnd::SyncPane(int pane) {
  if (pane < 1 || pane > kPaneCount) return;
  PaneSlot& s = Slot(pane);
  std::lock_guard lock(paneLock_);
  s.session = s.device ? s.device->session : 0;
  s.live = isLiveState(s.device);
  s.modelCode = s.device ? s.device->modelCode : 0;
}

PaneSlot* CVideoWnd::GetActivePane() {
  return active_ >= 1 && active_ <= kPaneCount ? &Slot(active_) : nullptr;
}

PaneFlags CVideoWnd::LivePanes() const {
  PaneFlags live{};
  for (int p = 0; p < kPaneCount; ++p)
    live[p] = slots_[p].device && slots_[p].device->session && isLiveState(slots_[p].device);
  return live;
}

int CVideoWnd::FirstEmptyPane() const {
  for (int p = 0; p < kPaneCount; ++p)
    if (!slots_[p].device) return p + 1;
  return 0;
}

int CVideoWnd::PaneOfSession(int session) const {
  if (session <= 0) return 0;
  for (int p = 0; p < kPaneCount; ++p)
    if (slots_[p].device && slots_[p].device->session == session) return p + 1;
  return 0;
}

void CVideoWnd::switchDisplay(int pane, bool show, bool withAudio) {
  const PaneSlot& s = Slot(pane);
  if (!s.device || !s.device->session || !isLiveState(s.device)) return;
  Switchdisplay(show ? 1 : 0, show ? 0 : 1, s.device->session, withAudio ? 1 : 0);
}

// In the quad the streams stay as they are and only the audio moves, for panes whose audio flag is
// set. In the other layouts the old pane's stream is switched off before the new one is switched
// on with audio. A pane of 0 means none is active.
void CVideoWnd::SetActivePane(int pane) {
  if (pane == active_) return;
  const int old = active_;
  if (old >= 1 && old <= kPaneCount) {
    const PaneSlot& s = Slot(old);
    if (layout_ == kLayoutQuad) {
      if (s.audio && s.device && s.device->session) SwitchAudio(s.device->session, 0, 0);
    } else {
      switchDisplay(old, false, false);
    }
  }
  active_ = pane;
  if (pane >= 1 && pane <= kPaneCount) {
    const PaneSlot& s = Slot(pane);
    if (layout_ == kLayoutQuad) {
      if (s.audio && s.device && s.device->session) SwitchAudio(s.device->session, 1, 0);
    } else {
      switchDisplay(pane, true, true);
    }
  }
  if (onActivePaneChanged) onActivePaneChanged();
  update();
}

void CVideoWnd::SetLayout(int layout) {
  if (layout == layout_) return;
  if (layout_ == kLayoutSequence) sequenceTimer_.stop();
  if (layout_ == kLayoutSingle && pointMark_) clearPointMark();
  layout_ = layout;
  // The active pane is skipped and keeps its stream as it is. The other live panes are switched on
  // without audio for the quad, and off for the single view and the sequence.
  for (int p = 1; p <= kPaneCount; ++p) {
    if (p == active_) continue;
    if (layout == kLayoutQuad)
      switchDisplay(p, true, false);
    else
      switchDisplay(p, false, false);
  }
  if (layout == kLayoutSequence && switchSeconds_ > 0) sequenceTimer_.start(switchSeconds_ * 1000);
  updateTargets();
  update();
}

// Unlike SetLayout, this sends no stream switches to the devices. For the single view it picks the
// first live pane, or 0 when none is live, by setting active_ directly.
void CVideoWnd::ResetLayout(int layout) {
  if (layout_ == kLayoutSequence) sequenceTimer_.stop();
  if (layout_ == kLayoutSingle) clearPointMark();
  layout_ = layout;
  updateTargets();
  if (layout == kLayoutSingle) {
    active_ = 0;
    const PaneFlags live = LivePanes();
    for (int p = 1; p <= kPaneCount && !active_; ++p)
      if (live[p - 1]) active_ = p;
  }
  if (active_ && onActivePaneChanged) onActivePaneChanged();
  update();
}

// A pane whose device is gone or no longer live is emptied first, device pointer included, so
// SyncPane then stores session 0 and RenderFrame finds no match.
void CVideoWnd::RedrawPane(int pane) {
  if (pane < 1 || pane > kPaneCount) return;
  if (!isLiveState(Slot(pane).device)) ClearPane(pane);
  SyncPane(pane);
  update();
}

void CVideoWnd::ClearPane(int pane) {
  if (pane < 1 || pane > kPaneCount) return;
  std::lock_guard lock(paneLock_);
  slots_[pane - 1] = PaneSlot{};
}

QRect CVideoWnd::targetRect(int pane) const {
  if (layout_ == kLayoutQuad) return QuadRect(pane, width(), height());
  return rect();
}

QRect CVideoWnd::PictureRect(int pane) const {
  if (pane < 1 || pane > kPaneCount) return {};
  std::lock_guard lock(paneLock_);
  const PaneSlot& s = slots_[pane - 1];
  if (s.image.empty()) return {};
  return FitPicture(targetRect(pane), s.imageWidth, s.imageHeight);
}

// The caller holds paneLock_. The first QImage only wraps the pane's buffer; mirrored returns an
// image with its own pixels, which stays valid after the lock is released.
QImage CVideoWnd::paneImageLocked(int pane) const {
  const PaneSlot& s = slots_[pane - 1];
  if (s.image.empty()) return {};
  // The pane keeps rows bottom-up with the picture's own line step (three
  // bytes a pixel, no padding): a width that is not a multiple of four must
  // not shear.
  const QImage view(s.image.data(), s.imageWidth, s.imageHeight, s.imageWidth * 3,
                    QImage::Format_BGR888);
  return view.mirrored(false, true);
}

QImage CVideoWnd::PaneImage(int pane) const {
  if (pane < 1 || pane > kPaneCount) return {};
  std::lock_guard lock(paneLock_);
  return paneImageLocked(pane);
}

void CVideoWnd::drawEmpty(QPainter& p, const QRect& target, int state) {
  p.fillRect(target, kEmptyPane);
  p.setPen(kTextColor);
  p.drawText(target, Qt::AlignCenter, QString::fromLatin1(PaneStateText(state)));
}

// Called by paintEvent with paneLock_ held. The state text replaces the picture unless the device
// is logged in, so a pane that is logging in again shows its state even though a picture is
// stored.
void CVideoWnd::drawPane(QPainter& p, int pane, const QRect& target) {
  PaneSlot& s = slots_[pane - 1];
  if (!s.device || s.image.empty() || s.device->state != shell::kStateLoggedIn) {
    drawEmpty(p, target, s.device ? s.device->state : 0);
    return;
  }
  const QRect picture = FitPicture(target, s.imageWidth, s.imageHeight);
  p.fillRect(target, Qt::black);
  // The copy made by scaleForDisplay is drawn only when it has exactly the size needed now; its
  // rows are already top-down.
  if (s.displayWidth == picture.width() && s.displayHeight == picture.height()) {
    const QImage view(reinterpret_cast<const uchar*>(s.display.data()), s.displayWidth,
                      s.displayHeight, s.displayWidth * 4, QImage::Format_RGB32);
    p.drawImage(picture.topLeft(), view);
  } else {
    // The pane changed size since the picture came: scale it here until the
    // next one.
    const QImage view(s.image.data(), s.imageWidth, s.imageHeight, s.imageWidth * 3,
                      QImage::Format_BGR888);
    p.save();
    // Rows are stored bottom-up: draw the picture mirrored in y.
    p.translate(picture.left(), picture.bottom() + 1);
    // bottom() is the last row inside the rectangle: with top 10 and height 100 it is 109, so the
    // origin moves to 110 and the first stored row lands on 109.
    p.scale(1, -1);
    p.drawImage(QRect(0, 0, picture.width(), picture.height()), view);
    p.restore();
  }
  if (layout_ == kLayoutQuad && pane == active_) {
    p.setPen(kActiveFrame);
    p.setBrush(Qt::NoBrush);
    p.drawRect(target.adjusted(0, 0, -1, -1));
  }
  const shell::AxisFactors f = axisFactors();
  p.setFont(boldFont_);
  p.setPen(kTextColor);
  QStringList lines;
  if (s.deviceTime.wYear) {
    const platform::SystemTime& t = s.deviceTime;
    const QDateTime when(QDate(t.wYear, t.wMonth, t.wDay), QTime(t.wHour, t.wMinute, t.wSecond));
    const QLocale locale;
    lines << locale.toString(when.date(), QLocale::ShortFormat) + QLatin1Char(',') +
                 locale.toString(when.time(), QLocale::LongFormat);
  }
  lines << QStringLiteral("FR:%1").arg(s.frameRate);
  const bool channelKnown = s.channel >= 1 && s.channel <= 16;
  if (channelKnown) lines << QStringLiteral("CH:%1").arg(s.channel);
  const std::vector<QRect> places =
      PaneTextLines(picture, static_cast<int>(lines.size()), static_cast<int>(20 * f.y),
                    QFontMetrics(boldFont_).height());
  // The loop runs over the rectangles, so PaneTextLines must not return more of them than there
  // are lines.
  for (size_t i = 0; i < places.size(); ++i)
    p.drawText(places[i], Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
               lines[static_cast<qsizetype>(i)]);
  // Channel 3 tests bit 2, the mask 4. channelKnown also keeps the shift count between 0 and 15.
  if (channelKnown && common::IsMultiChannelStreamType(s.device->modelCode) &&
      (s.covertMask & (1u << (s.channel - 1))))
    p.drawText(picture, Qt::AlignCenter, QStringLiteral("Cov."));

  if (layout_ == kLayoutSingle && pane == active_) {
    if (pointMark_) {
      p.setPen(QPen(kRed, 3 * f.x));
      const int hx = static_cast<int>(7 * f.x), hy = static_cast<int>(7 * f.y);
      p.drawLine(markPoint_ - QPoint(hx, 0), markPoint_ + QPoint(hx, 0));
      p.drawLine(markPoint_ - QPoint(0, hy), markPoint_ + QPoint(0, hy));
      p.setPen(QPen(kRed, f.x));
      const int bx = static_cast<int>(9 * f.x), by = static_cast<int>(9 * f.y);
      const int ax = static_cast<int>(3 * f.x), ay = static_cast<int>(3 * f.y);
      // Draws four corner brackets round the cross. With factors of 1 the lower right corner is 9,
      // 9 from the point and its strokes run to 6, 9 and 9, 6.
      for (int sx : {-1, 1})
        for (int sy : {-1, 1}) {
          const QPoint c = markPoint_ + QPoint(sx * bx, sy * by);
          p.drawLine(c, c - QPoint(sx * ax, 0));
          p.drawLine(c, c - QPoint(0, sy * ay));
        }
    } else if (const int dir = ZoomBoxDirection(touch_, f.x, f.y)) {
      const QColor colour = dir > 0 ? kRed : kYellow;
      const QRect box = QRect(touch_.down, touch_.current).normalized();
      p.setPen(QPen(colour, f.x > 1.0f ? 3 : 2));
      p.setBrush(Qt::NoBrush);
      p.drawRect(box);
      if (box.height() > 20 * f.y && box.width() > 20 * f.x) {
        p.setPen(QPen(colour, 3 * f.x));
        const QPoint c = box.center();
        const int hx = static_cast<int>(7 * f.x), hy = static_cast<int>(7 * f.y);
        p.drawLine(c - QPoint(hx, 0), c + QPoint(hx, 0));
        p.drawLine(c - QPoint(0, hy), c + QPoint(0, hy));
      }
    }
  }

  // Status icons from right to left above the picture's bottom.
  int x = picture.right() - static_cast<int>(20 * f.x);
  const int y = picture.bottom() - static_cast<int>(20 * f.y);
  const int size = static_cast<int>(14 * f.y);
  // Each call draws one icon and moves x left by 20 scaled pixels, so an icon that is not shown
  // leaves no gap.
  auto icon = [&](const QColor& colour, bool round) {
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    if (round)
      p.drawEllipse(QRect(x, y, size, size));
    else
      p.drawRect(QRect(x, y, size, size));
    x -= static_cast<int>(20 * f.x);
  };
  if (s.audio) icon(pane == active_ ? QColor(64, 200, 64) : QColor(128, 128, 128), false);
  if (isRecording && isRecording()) icon(kRed, true);
  if (s.snapshotMark) icon(Qt::white, false);
  p.setBrush(Qt::NoBrush);
}

// Holds paneLock_ while the panes are drawn, so RenderFrame cannot change a picture halfway
// through and waits instead.
void CVideoWnd::paintEvent(QPaintEvent*) {
  QPainter p(this);
  std::lock_guard lock(paneLock_);
  auto countShown = [this](int pane) {
    PaneSlot& s = Slot(pane);
    // Counts a pane once however many pictures came since the last paint: after three pictures
    // picturesShown_ grows by 1, and a repaint without a new picture adds nothing.
    if (s.picturesShown == s.picturesTaken) return;
    s.picturesShown = s.picturesTaken;
    picturesShown_.fetch_add(1, std::memory_order_relaxed);
  };
  if (layout_ == kLayoutQuad) {
    for (int pane = 1; pane <= kPaneCount; ++pane) {
      drawPane(p, pane, QuadRect(pane, width(), height()));
      countShown(pane);
    }
    p.setPen(QPen(kGridColor, 2 * axisFactors().x));
    p.drawLine(0, height() / 2, width(), height() / 2);
    p.drawLine(width() / 2, 0, width() / 2, height());
    // The grid lines run along the pane edges, and an empty pane leaves drawPane before its frame
    // is drawn, so the active frame is drawn here on top.
    if (active_ >= 1) {
      p.setPen(kActiveFrame);
      p.setBrush(Qt::NoBrush);
      p.drawRect(QuadRect(active_, width(), height()).adjusted(0, 0, -1, -1));
    }
  } else {
    drawPane(p, active_ >= 1 ? active_ : 1, rect());
    countShown(active_ >= 1 ? active_ : 1);
  }
  framesDrawn_.fetch_add(1);
}

// In the quad a press only selects a live pane; in the single view it may begin a touch, which the
// move and release handlers carry on. The sequence ignores it. touch_.tap allows a point command
// and touch_.zoomBox a dragged box.
void CVideoWnd::mousePressEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  if (layout_ == kLayoutQuad) {
    for (int pane = 1; pane <= kPaneCount; ++pane) {
      if (!QuadRect(pane, width(), height()).contains(at)) continue;
      if (pane != active_ && isLiveState(Slot(pane).device)) SetActivePane(pane);
    }
    return;
  }
  if (layout_ != kLayoutSingle) return;
  PaneSlot* s = GetActivePane();
  if (!s || !s->device || s->device->state != shell::kStateLoggedIn) return;
  if (!PictureRect(active_).contains(at)) return;
  const int session = s->device->session;
  const std::optional<LoginBlock> block = LoginAnswer(session);
  if (!block || block->bUserLevel == 3) return;
  const unsigned t = block->wWebServer;
  touch_ = Touch{};
  // A recorder that is not legacy takes taps only while it shows a PTZ camera, a PTZ camera also
  // takes a dragged box, and a legacy recorder needs ptzOn and a selection inside its camera list.
  if (common::IsRecorderType(t) && !common::IsLegacyRecorderType(t)) {
    touch_.tap = PtzCameraShown(session) != 0;
  } else if (common::IsPtzCameraType(t) || common::HasLegacyPtz(t, FirstInputProtocol(*block))) {
    touch_.tap = touch_.zoomBox = true;
  } else if (common::IsLegacyRecorderType(t)) {
    const PaneCameraList* list = s->cameras.get();
    touch_.tap = list && list->ptzOn && list->count && list->selected < list->count;
  }
  if (!touch_.tap) return;
  touch_.down = touch_.current = at;
  clearPointMark();
}

void CVideoWnd::mouseMoveEvent(QMouseEvent* event) {
  if (!touch_.tap && !touch_.zoomBox) return;
  const QPoint at = event->position().toPoint();
  if (touch_.zoomBox) {
    if (PictureRect(active_).contains(at)) {
      touch_.current = at;
      update();
    }
  } else if (std::abs(at.x() - touch_.down.x()) > 4 || std::abs(at.y() - touch_.down.y()) > 4) {
    // A drift of 5 pixels on either axis ends the tap, 4 does not; the release then sends nothing.
    touch_.tap = false;
  }
}

void CVideoWnd::mouseReleaseEvent(QMouseEvent*) {
  const Touch touch = touch_;
  touch_ = Touch{};
  PaneSlot* s = GetActivePane();
  if ((!touch.tap && !touch.zoomBox) || !s || !s->device) {
    update();
    return;
  }
  const int session = s->device->session;
  const std::optional<LoginBlock> block = LoginAnswer(session);
  if (!block) return;
  const unsigned t = block->wWebServer;
  const QRect picture = PictureRect(active_);
  bool sent = false;
  if ((common::IsRecorderType(t) && !common::IsLegacyRecorderType(t)) ||
      common::IsPtzCameraType(t)) {
    int camera = 0;
    if (common::IsRecorderType(t)) {
      camera = PtzCameraShown(session);
      if (!camera) return;
    }
    std::optional<PtzPointRecord> record = PointRecordFor(touch, picture, camera);
    if (record) {
      const auto ch = static_cast<unsigned char>(session);
      const bool ok = shell::WaitOffWindow([&] {
                        return SetDeviceConfig(ch, CFG_SET_PTZ_COORDINATES, &*record);
                      }) == 1;
      sent = ok && record->nDirection == 0;
    }
  } else if (common::IsLegacyRecorderType(t) && touch.tap && s->cameras) {
    const PaneCameraList& list = *s->cameras;
    if (list.selected < list.count && picture.width() > 0 && picture.height() > 0) {
      // The point is sent as fractions of the picture: with left 100 and width 400, a touch at x
      // 300 gives 200 / 400 = 0.5.
      float point[2] = {static_cast<float>(touch.current.x() - picture.left()) / picture.width(),
                        static_cast<float>(touch.current.y() - picture.top()) / picture.height()};
      const auto ch = static_cast<unsigned char>(session);
      const unsigned char camera = list.cameras[list.selected];
      sent = shell::WaitOffWindow([&] { return SendPtzCommand(ch, camera, 254, 1, point); }) == 1;
    }
  }
  if (sent) {
    pointMark_ = true;
    markPoint_ = touch.current;
    pointMarkTimer_.start(kPointMarkMs);
  }
  update();
}

// Qt delivers the second press of a quick pair as a double click, so outside the quad it is
// handled as an ordinary press and quick taps are not lost. In the quad the first press has
// already made the live pane active, so onDoubleTapSingle needs no pane number.
void CVideoWnd::mouseDoubleClickEvent(QMouseEvent* event) {
  if (layout_ != kLayoutQuad) {
    mousePressEvent(event);
    return;
  }
  const QPoint at = event->position().toPoint();
  for (int pane = 1; pane <= kPaneCount; ++pane)
    if (QuadRect(pane, width(), height()).contains(at) && isLiveState(Slot(pane).device)) {
      if (onDoubleTapSingle) onDoubleTapSingle();
      return;
    }
}

// Accepting these keys keeps Qt from passing them on to the parent widget.
void CVideoWnd::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
      event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void CVideoWnd::onSequenceTimer() {
  if (layout_ != kLayoutSequence) return;
  const int next = NextSequencePane(LivePanes(), active_);
  if (next != active_) SetActivePane(next);
  update();
}

void CVideoWnd::clearPointMark() {
  pointMarkTimer_.stop();
  if (!pointMark_) return;
  pointMark_ = false;
  update();
}

// Saves the pictures on view: the logged-in panes of the quad, else the active one. They are
// copied under the lock and written after it is released, so encoding and disk access do not hold
// up RenderFrame. Returns the number of files written; a failed write skips only its own picture.
int CVideoWnd::TakeSnapshot(const std::filesystem::path& imageFolder) {
  struct Shot {
    int pane;
    QImage picture;
    platform::SystemTime deviceTime;
  };
  std::vector<Shot> shots;
  const platform::SystemTime now = platform::localTime();
  {
    std::lock_guard lock(paneLock_);
    for (int pane = 1; pane <= kPaneCount; ++pane) {
      if (layout_ != kLayoutQuad && pane != active_) continue;
      const PaneSlot& s = slots_[pane - 1];
      if (!s.device || s.device->state != shell::kStateLoggedIn || s.image.empty()) continue;
      // A covert channel is never saved, whatever the stream.
      if (s.covertMask && s.channel >= 1 && s.channel <= 16 &&
          (s.covertMask & (1u << (s.channel - 1))))
        continue;
      shots.push_back({pane, paneImageLocked(pane), s.deviceTime});
    }
  }
  int saved = 0;
  for (Shot& shot : shots) {
    PaneSlot& s = Slot(shot.pane);
    const std::filesystem::path path =
        SnapshotPath(imageFolder, now, s.device->session,
                     [](const std::filesystem::path& p) { return std::filesystem::exists(p); });
    QImageWriter writer(QString::fromStdString(path.string()), "jpeg");
    writer.setQuality(90);
    if (!writer.write(shot.picture)) {
      shell::Warn("snapshot %s not written: %s", path.c_str(),
                  writer.errorString().toUtf8().constData());
      continue;
    }
    ++saved;
    shell::ProgramDatabases& db = shell::Databases();
    if (db.image.IsOpen()) {
      shell::ImageRecord record;
      record.logTime = now;
      record.serverTime = shot.deviceTime;
      record.device = s.device->address;
      record.picturePath = path.string();
      db.image.WriteRecord(record, true);
    }
    if (onSnapshotSaved) onSnapshotSaved();
    s.snapshotMark = true;
    // Passing this as the context drops the callback if the window is destroyed before the 100 ms
    // are over.
    QTimer::singleShot(kSnapshotMarkMs, this, [this, pane = shot.pane] {
      Slot(pane).snapshotMark = false;
      update();
    });
  }
  // The shutter sounds once, and only after a picture was saved.
  if (saved && playShutter) playShutter();
  update();
  return saved;
}

}  // namespace live
