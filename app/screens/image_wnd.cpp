/*
 * Paints the latest playback picture or one still snapshot on black, keeping its proportions. Init
 * chooses the mode, and paintEvent follows it to drawFrame or drawPicture. In mode 1 DrawFrame may
 * store several pictures before the GUI thread paints, and then just the newest is seen. In mode 0
 * SetPicture replaces the image and its times directly, without the lock.
 */
#include "app/screens/image_wnd.h"

#include <QPainter>

#include "app/screens/monitoring.h"
#include "app/shell/screen_factors.h"
#include "common/helpers.h"

namespace screens {
namespace {

const QColor kTextColor(192, 192, 0);
constexpr int kTopBand = 16;  // the still picture's log-time band

QFont boldFont() {
  QFont f;
  f.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Sans Serif")});
  f.setBold(true);
  f.setPixelSize(static_cast<int>(12 * shell::CurrentScreenFactors().dpi));
  return f;
}

}  // namespace

QRect FitPicture(int width, int height, const QSize& area) {
  if (width <= 0 || height <= 0 || area.isEmpty()) return {};
  double ratio = static_cast<double>(width) / height;
  // A 720 x 288 field has ratio 2.5 and is treated as 720 x 576, ratio 1.25. In an 800 x 600 area
  // the height then limits it: 750 x 600 with 25 pixels free on each side.
  if (ratio > 2.0) ratio = static_cast<double>(width) / (2.0 * height);  // a field
  const double areaRatio = static_cast<double>(area.width()) / area.height();
  if (ratio > areaRatio) {
    const int h = static_cast<int>(area.width() / ratio);
    return QRect(0, (area.height() - h) / 2, area.width(), h);
  }
  const int w = static_cast<int>(area.height() * ratio);
  return QRect((area.width() - w) / 2, 0, w, area.height());
}

CImageWnd::CImageWnd(QWidget* parent) : QWidget(parent) {
  // Qt no longer clears the background, so paintEvent has to fill the whole window itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

int CImageWnd::Init(int mode) {
  mode_ = mode;
  if (mode != 1) return 1;
  // The reserve of the largest picture (720 x 576): a first picture of up to
  // that size needs no allocation on the output thread.
  try {
    std::lock_guard lock(lock_);
    pixels_.reserve(720 * 576 * 3);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

void CImageWnd::DrawFrame(const FrameInfoBlock* block) {
  // Empty pictures are dropped here, so the stored width and height are nonzero once havePicture_
  // is set.
  if (!block || !block->pImage || block->wWidth == 0 || block->wHeight == 0) return;
  {
    std::lock_guard lock(lock_);
    // Three bytes a pixel with no padding between rows; 704 x 576 takes 1216512 bytes. The cast
    // makes the product size_t from the start.
    const size_t bytes = static_cast<size_t>(block->wWidth) * block->wHeight * 3;
    pixels_.resize(bytes);
    std::memcpy(pixels_.data(), block->pImage, bytes);
    width_ = block->wWidth;
    height_ = block->wHeight;
    percent_ = block->bPlayPercent;
    playSeconds_ = block->nPlaySeconds;
    deviceTime_ = block->stDeviceTime;
    channel_ = block->bChannel;
    havePicture_ = true;
  }
  // Widgets may be touched on the GUI thread only, so the update is queued to it.
  QMetaObject::invokeMethod(this, qOverload<>(&QWidget::update), Qt::QueuedConnection);
}

void CImageWnd::SetPicture(const QImage& picture, const platform::SystemTime& logTime,
                           const platform::SystemTime& serverTime) {
  still_ = picture;
  logTime_ = logTime;
  serverTime_ = serverTime;
  update();
}

std::vector<QString> CImageWnd::FrameLines() const {
  // Takes lock_ itself, and std::mutex is not recursive: callers must not hold it.
  std::lock_guard lock(lock_);
  std::vector<QString> lines;
  if (!havePicture_) return lines;
  // The parts are not padded with zeros: 3725 seconds at 40 percent reads 40%/1:2:5.
  lines.push_back(QStringLiteral("Percent/Total Time: %1%/%2:%3:%4")
                      .arg(percent_)
                      .arg(playSeconds_ / 3600)
                      .arg(playSeconds_ / 60 % 60)
                      .arg(playSeconds_ % 60));
  if (common::IsValidPackedDateTime(deviceTime_)) lines.push_back(FormatDateTime(deviceTime_));
  if (channel_ >= 1 && channel_ <= 16) lines.push_back(QStringLiteral("CH:%1").arg(channel_));
  return lines;
}

QRect CImageWnd::PictureRect() const {
  if (mode_ == 1) {
    std::lock_guard lock(lock_);
    return FitPicture(width_, height_, size());
  }
  if (still_.isNull()) return {};
  QRect r = FitPicture(still_.width(), still_.height(), size());
  // With a window 600 high and a picture 450 high, spare is 150 and the top goes to 16 + 67 = 83.
  // With spare 16 or less the picture sits at the bottom, leaving all the room above it.
  const int spare = height() - r.height();
  // Room for the log-time band above the picture when there is some.
  r.moveTop(spare > kTopBand ? kTopBand + (spare - kTopBand) / 2 : spare);
  return r;
}

void CImageWnd::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  p.setPen(kTextColor);
  p.setFont(boldFont());
  if (mode_ == 1)
    drawFrame(p);
  else
    drawPicture(p);
}

void CImageWnd::drawFrame(QPainter& p) {
  QRect target;
  {
    std::lock_guard lock(lock_);
    if (!havePicture_) return;
    target = FitPicture(width_, height_, size());
    // The image only wraps pixels_, so the lock has to last until it is drawn. The row length is
    // given because QImage would otherwise expect rows aligned to four bytes.
    const QImage picture(pixels_.data(), width_, height_, width_ * 3, QImage::Format_BGR888);
    // The rows come bottom-up: drawn mirrored in y, without a mirrored copy
    // of every picture.
    p.save();
    // QRect::bottom() is the last row inside, hence the + 1. From that edge y runs upwards, which
    // puts the first stored row at the bottom.
    p.translate(target.left(), target.bottom() + 1);
    p.scale(1, -1);
    p.drawImage(QRect(0, 0, target.width(), target.height()), picture);
    p.restore();
  }
  const int step = static_cast<int>(20 * shell::CurrentScreenFactors().portraitY);
  QRect line = target.adjusted(6, 6, -6, -6);
  // The lock is released by now, as FrameLines takes it again.
  for (const QString& text : FrameLines()) {
    p.drawText(line, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
    line.adjust(0, step, 0, -step);
  }
}

void CImageWnd::drawPicture(QPainter& p) {
  if (still_.isNull()) {
    p.drawText(rect(), Qt::AlignCenter, QStringLiteral("No File"));
    return;
  }
  const QRect target = PictureRect();
  p.drawImage(target, still_);
  // The same spare as in PictureRect, so text and picture agree on whether the band is free.
  const int spare = height() - target.height();
  if (common::IsValidPackedDateTime(logTime_)) {
    const QRect band(4, 0, width() - 8, kTopBand);
    p.drawText(band, Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Log Time: ") + FormatDateTime(logTime_, QStringLiteral(", ")));
  }
  if (common::IsValidPackedDateTime(serverTime_)) {
    // With room the server time goes inside the picture's corner, otherwise right under the log
    // time.
    const QPoint at = spare > kTopBand ? target.topLeft() + QPoint(8, 8) : QPoint(4, kTopBand);
    p.drawText(QRect(at, QSize(width(), kTopBand)), Qt::AlignLeft | Qt::AlignTop,
               QStringLiteral("Server Time: ") + FormatDateTime(serverTime_, QStringLiteral(", ")));
  }
}

}  // namespace screens
