/*
 * Browses the Image database through its own read position, which position_ mirrors as a number
 * from 1 so that the keys at either end can be switched off. Each navigation reads a record into
 * current_, loads its file into picture_ and hands the picture to the image window with the
 * record's two times. The position moves only after a successful read, otherwise it would drift
 * away from the database. Deleting reads a neighbouring record, or empties the window when none is
 * left.
 */
#include "app/screens/picture_browser.h"

#include <QPainter>

#include "app/shell/controls/command_bar.h"
#include "app/shell/program_state.h"
#include "app/shell/screen_factors.h"
#include "viewhub/viewhub.h"

namespace screens {
namespace {

// The ids must stay consecutive: they are turned into indexes of keys_ and kStrips by subtracting
// kFirst, so kDelete is entry 4.
constexpr int kFirst = 1303, kPrevious = 1304, kNext = 1305, kLast = 1306, kDelete = 1307,
              kDeleteAll = 1308;
// Bitmap strips of the six keys, in id order.
constexpr int kStrips[] = {307, 310, 309, 308, 305, 306};
constexpr uint32_t kBackground = 0x4A2500;

shell::CMediaDatabase& images() {
  return shell::Databases().image;
}

}  // namespace

CPictureDlg::CPictureDlg(QWidget* parent) : ShellDialog(&shell::layouts::kPictureDlg, parent) {
  setWindowTitle(QStringLiteral("Picture"));
  image_ = new CImageWnd(this);
  BindControl(1302, image_);
  const float scale = shell::UseHighResolutionBitmaps(shell::CurrentScreenFactors())
                          ? shell::CurrentScreenFactors().landscapeX
                          : 1.0f;
  for (int i = 0; i < 6; ++i) {
    keys_[i] = new shell::CButtonEx(this);
    keys_[i]->LoadBitmapStrip(kStrips[i], scale, 2);
    BindControl(kFirst + i, keys_[i]);
  }
  connect(keys_[0], &QAbstractButton::clicked, this, &CPictureDlg::OnFirst);
  connect(keys_[1], &QAbstractButton::clicked, this, &CPictureDlg::OnPrevious);
  connect(keys_[2], &QAbstractButton::clicked, this, &CPictureDlg::OnNext);
  connect(keys_[3], &QAbstractButton::clicked, this, &CPictureDlg::OnLast);
  connect(keys_[4], &QAbstractButton::clicked, this, &CPictureDlg::OnDelete);
  connect(keys_[5], &QAbstractButton::clicked, this, &CPictureDlg::OnDeleteAll);
}

// Null for an id outside the six keys. enable does not check for that, so it may be given only
// these ids.
shell::CButtonEx* CPictureDlg::Key(int id) const {
  return id >= kFirst && id <= kDeleteAll ? keys_[id - kFirst] : nullptr;
}

void CPictureDlg::SetUpDialog() {
  const float scale = shell::CurrentScreenFactors().landscapeX;
  // The bar's scale never drops below 1: a factor of 0.8 gives strip 191 at 1.0, a factor of 1.5
  // gives strip 192 at 1.5.
  commands_ = new shell::CommandBar(this, scale > 1.0f ? 192 : 191, std::max(scale, 1.0f),
                                    {{shell::kCmdRotateScreen, QStringLiteral("Rotate")}});
  commands_->onCommand = [this](int command) {
    if (command == shell::kCmdRotateScreen) shell::RotateScreen(*this);
  };
  image_->Init(0);
  images().ResetPosition();
  current_ = {};
  OnFirst();
  started_ = true;
  SetAcceptedEvent(false);
}

// Both parts are guarded because the bar and the initialised image window exist only once
// SetUpDialog has run.
void CPictureDlg::RelayoutExtras(shell::Orientation) {
  if (commands_) commands_->PlaceAtBottom();
  if (started_) image_->DropBackBuffer();
}

void CPictureDlg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), shell::ColorFromRef(kBackground));
}

// The old picture is dropped first, so a file that cannot be read leaves an empty image and not
// the previous snapshot under the new record's times. It does not update the window; showCurrent
// does.
bool CPictureDlg::LoadPicture(const std::string& path) {
  picture_ = QImage();
  QImage loaded;
  if (!loaded.load(QString::fromStdString(path))) return false;
  picture_ = loaded;
  return true;
}

// Reads into a local record so that a failed read leaves current_ as it was.
bool CPictureDlg::read(int navigation, int index) {
  shell::ImageRecord record;
  if (!images().ReadRecord(navigation, index, record)) return false;
  current_ = record;
  return true;
}

void CPictureDlg::showCurrent() {
  LoadPicture(current_.picturePath);
  image_->SetPicture(picture_, current_.logTime, current_.serverTime);
}

void CPictureDlg::enable(std::initializer_list<int> ids, bool on) {
  for (int id : ids) Key(id)->setEnabled(on);
}

void CPictureDlg::OnFirst() {
  const int n = images().Count();
  if (!read(shell::kReadFirst)) {
    // Nothing to show: every key off, the window says so.
    enable({kFirst, kPrevious, kNext, kLast, kDelete, kDeleteAll}, false);
    picture_ = QImage();
    image_->SetPicture(picture_, {}, {});
    return;
  }
  showCurrent();
  position_ = 1;
  enable({kFirst, kPrevious}, false);
  // With a single record the first is also the last, so all four navigation keys end up off.
  enable({kNext, kLast}, n > 1);
  enable({kDelete, kDeleteAll}, true);
}

void CPictureDlg::OnPrevious() {
  if (!read(shell::kReadPrevious)) return;
  showCurrent();
  --position_;
  // Going from 3 to 2 leaves these keys on, going from 2 to 1 switches them off.
  enable({kPrevious, kFirst}, position_ > 1);
  enable({kNext, kLast}, true);
}

void CPictureDlg::OnNext() {
  if (!read(shell::kReadNext)) return;
  showCurrent();
  ++position_;
  // With five records, the step from 4 to 5 makes 5 < 5 false and switches both keys off.
  enable({kNext, kLast}, position_ < images().Count());
  enable({kPrevious, kFirst}, true);
}

void CPictureDlg::OnLast() {
  if (!read(shell::kReadLast)) return;
  showCurrent();
  position_ = images().Count();
  enable({kPrevious, kFirst}, true);
  enable({kNext, kLast}, false);
}

// Deletes one record and keeps the user at the same place in the list where possible. With five
// records, deleting the third leaves n = 4 and shows the former fourth as number 3. Deleting the
// fourth or fifth leaves no later place, so the last record is shown as number 4.
void CPictureDlg::OnDelete() {
  if (images().DeleteRecord(false, 0, nullptr)) {
    const int n = images().Count();
    if (n > 0) {
      bool ok;
      if (position_ <= 1) {
        position_ = 1;
        ok = read(shell::kReadFirst);
      } else if (position_ < n) {
        // The record after the deleted one now stands where it stood.
        ok = read(shell::kReadIndex, position_ - 1);
      } else {
        position_ = n;
        ok = read(shell::kReadLast);
      }
      if (ok) showCurrent();
      // All keys go on first and the ends are switched off after, so this order matters. A sole
      // remaining record meets both conditions.
      enable({kFirst, kPrevious, kNext, kLast, kDelete, kDeleteAll}, true);
      if (position_ >= n) enable({kNext, kLast}, false);
      if (position_ <= 1) enable({kPrevious, kFirst}, false);
    } else {
      enable({kFirst, kPrevious, kNext, kLast, kDelete, kDeleteAll}, false);
      picture_ = QImage();
      image_->SetPicture(picture_, {}, {});
    }
  }
  // Counted again because this part also runs when the deletion failed, and then the keys still
  // have to fit the number of records.
  const int n = images().Count();
  image_->update();
  if (n <= 1) enable({kFirst, kPrevious, kNext, kLast}, false);
  if (n == 0) enable({kDelete, kDeleteAll}, false);
}

void CPictureDlg::OnDeleteAll() {
  // When the deletion fails, the picture and the keys stay as they are.
  if (!images().DeleteRecord(true, 0, nullptr)) return;
  enable({kFirst, kPrevious, kNext, kLast, kDelete, kDeleteAll}, false);
  picture_ = QImage();
  image_->SetPicture(picture_, {}, {});
}

bool CPictureDlg::OnMessage(const platform::Message& message) {
  // The phone trigger is tried only when the device event handler returned a negative value. Zero
  // also counts as handled.
  return HandleDeviceEvent(message) >= 0 || HandlePhoneTrigger(message) >= 0;
}

}  // namespace screens
