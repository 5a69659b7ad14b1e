/*
 * Lists the recordings of the video database and plays a chosen one in a second, modal dialog.
 * List rows carry the record's sequence number, and Play and Delete go back to the database
 * through it. The player takes a Replayhub slot during setup, draws frames on the output thread
 * through one shared callback, and sends slider positions to the GUI thread as queued calls.
 * Closing it runs stopSlot, which gives up the slot and detaches the dialog from the callback. An
 * accepted event or a requested backup travels back as a result code that CVideoDlg::OnPlay reads
 * once exec() returns.
 */
#include "app/screens/video_screens.h"

#include <fcntl.h>
#include <unistd.h>

#include <QMouseEvent>
#include <QPainter>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "app/screens/monitoring.h"
#include "app/screens/row_list.h"
#include "app/shell/controls/command_bar.h"
#include "app/shell/message_router.h"
#include "app/shell/phone/phone_line.h"
#include "app/shell/program_state.h"
#include "app/shell/screen_factors.h"
#include "app/shell/strings.h"
#include "common/helpers.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "replayhub/replayhub.h"

namespace screens {
namespace {

using Row = shell::DialogLayoutRow;

// The buttons share a row 4 units below the list in portrait; Close (hidden)
// shares Delete All's place.
constexpr Row kVideoPortrait[] = {
    {1352, 0, 0, 240, 240},     {1353, 4, 244, 60, 264},    {1354, 91, 244, 147, 264},
    {1355, 178, 244, 234, 264}, {1356, 178, 244, 234, 264},
};
constexpr Row kVideoLandscape[] = {
    {1352, 0, 0, 250, 188},     {1353, 258, 24, 314, 44},   {1354, 258, 84, 314, 104},
    {1355, 258, 144, 314, 164}, {1356, 258, 144, 314, 164},
};
const shell::DialogLayout kVideoLayout{"CVideoDlg", 1350, 1351, kVideoPortrait, kVideoLandscape};

// The picture ends 5 units above the key row (y 217).
constexpr Row kPlayPortrait[] = {
    {1382, 0, 0, 238, 212},     {1383, 30, 217, 83, 238},  {1384, 86, 217, 139, 238},
    {1385, 142, 217, 195, 238}, {1386, 10, 243, 228, 265},
};
constexpr Row kPlayLandscape[] = {
    {1382, 0, 0, 258, 188},   {1383, 264, 4, 317, 25},   {1384, 264, 27, 317, 48},
    {1385, 264, 50, 317, 71}, {1386, 280, 75, 302, 185},
};
const shell::DialogLayout kPlayLayout{"CVideoPlayDlg", 1380, 1381, kPlayPortrait, kPlayLandscape};

// Layout units, scaled to pixels in RelayoutExtras. They add up to 238, just inside the 240-unit
// portrait list.
constexpr int kColumnWidths[] = {40, 88, 64, 46};  // Type, Time, IP, Size(MB)
constexpr uint32_t kPlayBackground = 0x4A2500;     // RGB(0, 37, 74)
// A seek that has not come near its target after this long is treated as finished, so the slider
// starts following playback again.
constexpr uint32_t kSeekGiveUpMs = 2000;

// Replayhub keeps the first frame callback registered for good: one
// trampoline for every playback dialog, with the dialog that plays now.
std::mutex gFrameLock;
// Set before playback starts and cleared by stopSlot; while it is null, frames are dropped.
CVideoPlayDlg* gPlaying = nullptr;  // guarded by gFrameLock

QPushButton* button(QWidget* parent, const QString& text) {
  auto* b = new QPushButton(text, parent);
  // Without this, Qt could let the Enter key press one of these buttons while the dialog has the
  // focus.
  b->setAutoDefault(false);
  return b;
}

shell::CMediaDatabase& videos() {
  return shell::Databases().video;
}

}  // namespace

QString FileSizeText(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return QStringLiteral("Unknown");
  // Seeking to the end gives the length in bytes. A file of 1572864 bytes is shown as "1.500".
  const off_t size = ::lseek(fd, 0, SEEK_END);
  ::close(fd);
  if (size < 0) return QStringLiteral("Unknown");
  return QString::asprintf("%.3f", static_cast<double>(size) / 1048576.0);
}

// ---- CVideoDlg ----

CVideoDlg::CVideoDlg(QWidget* parent) : ShellDialog(&kVideoLayout, parent) {
  setWindowTitle(QStringLiteral("Video"));
  list_ = MakeRowList(this,
                      {QStringLiteral("Type"), QStringLiteral("Time"), QStringLiteral("IP"),
                       QStringLiteral("Size(MB)")},
                      [this](int row) { select(row); });
  play_ = button(this, QStringLiteral("Play"));
  delete_ = button(this, QStringLiteral("Delete"));
  deleteAll_ = button(this, QStringLiteral("Delete All"));
  close_ = button(this, QStringLiteral("Close"));
  BindControl(1352, list_);
  BindControl(1353, play_);
  BindControl(1354, delete_);
  BindControl(1355, deleteAll_);
  BindControl(1356, close_);
  connect(play_, &QPushButton::clicked, this, &CVideoDlg::OnPlay);
  connect(delete_, &QPushButton::clicked, this, &CVideoDlg::OnDelete);
  connect(deleteAll_, &QPushButton::clicked, this, &CVideoDlg::OnDeleteAll);
  connect(close_, &QPushButton::clicked, this, [this] {
    result_ = 0;
    reject();
  });
}

// Play and Delete stay disabled until select() accepts a row; Delete All needs only a non-empty
// list.
void CVideoDlg::SetUpDialog() {
  close_->hide();
  FillList();
  deleteAll_->setEnabled(list_->topLevelItemCount() > 0);
  play_->setEnabled(false);
  delete_->setEnabled(false);
  result_ = 0;
}

void CVideoDlg::RelayoutExtras(shell::Orientation orientation) {
  close_->hide();
  const shell::ScreenFactors f = shell::ComputeScreenFactors(width(), height(), logicalDpiX());
  const float x = orientation == shell::Orientation::Portrait ? f.portraitX : f.landscapeX;
  // With a factor of 2 the columns become 80, 176, 128 and 92 pixels wide.
  for (int i = 0; i < 4; ++i) list_->setColumnWidth(i, static_cast<int>(kColumnWidths[i] * x));
}

// Rebuilds the rows from the database and drops the selection, because row numbers may have
// changed. A closed database leaves the list empty.
void CVideoDlg::FillList() {
  list_->clear();
  selected_ = -1;
  if (!videos().IsOpen()) return;
  const int count = videos().Count();
  videos().ResetPosition();
  for (int i = 0; i < count; ++i) {
    shell::VideoRecord record;
    // The read position moves from record to record, so the loop must run in order. An unreadable
    // record is skipped, and the list can then hold fewer rows than Count().
    if (!videos().ReadRecord(i == 0 ? shell::kReadFirst : shell::kReadNext, 0, record)) continue;
    const QString time = common::IsValidPackedDateTime(record.startTime)
                             ? FormatDateTime(record.startTime)
                             : QStringLiteral("Unknown");
    auto* row = new QTreeWidgetItem(
        {record.kind == shell::kVideoDownload ? QStringLiteral("Back") : QStringLiteral("User"),
         time, shell::ToQString(record.device), FileSizeText(record.filePath)});
    for (int c = 0; c < 4; ++c) row->setTextAlignment(c, Qt::AlignCenter);
    // Skipped or deleted records make row numbers differ from database positions, so the row keeps
    // the sequence number as its key.
    row->setData(0, Qt::UserRole, QVariant::fromValue<uint>(record.sequence));
    list_->addTopLevelItem(row);
  }
}

// Out-of-range rows are ignored and leave the earlier selection and the buttons as they were.
void CVideoDlg::select(int row) {
  if (row < 0 || row >= list_->topLevelItemCount()) return;
  selected_ = row;
  play_->setEnabled(true);
  delete_->setEnabled(true);
}

void CVideoDlg::OnPlay() {
  if (selected_ < 0 || selected_ >= list_->topLevelItemCount()) return;
  const uint32_t sequence = list_->topLevelItem(selected_)->data(0, Qt::UserRole).toUInt();
  shell::VideoRecord record;
  // The record is read again rather than taken from the row, as the row holds only display text
  // and the sequence number.
  bool found = videos().FindBySequence(sequence, record);
  if (found) {
    // The file must be there: opened read-only and closed again.
    const int fd = ::open(record.filePath.c_str(), O_RDONLY | O_CLOEXEC);
    found = fd >= 0;
    if (fd >= 0) ::close(fd);
  }
  if (!found) {
    shell::ShowMessage(this, shell::ToQString(shell::text::kPlayFileFailed));
    return;
  }
  CVideoPlayDlg player(record.filePath, this);
  player.exec();
  // The same code is passed upward, so the caller of this dialog also learns that an event was
  // accepted, and the list closes too.
  if (player.Result() == kResultMonitorLogin) {
    result_ = kResultMonitorLogin;
    SetAcceptedEvent(true);
    reject();
    return;
  }
  if (player.Result() == kResultEventBackup) {
    shell::ProgramServices* services = shell::InstalledServices();
    // A local copy, because BackupFromEvent takes a pointer to a modifiable record while the
    // player hands out a const reference.
    DeviceEventRecord event = player.EventRecord();
    if (services && services->events)
      services->events->BackupFromEvent(player.EventSlot(), &event, this, false);
  }
  list_->setFocus();
  TakeMessageTarget();
}

void CVideoDlg::OnDelete() {
  const int row = selected_;
  if (row < 0 || row >= list_->topLevelItemCount()) return;
  const uint32_t sequence = list_->topLevelItem(row)->data(0, Qt::UserRole).toUInt();
  {
    // The lock covers only the database change; it is released before the widgets are updated.
    std::lock_guard lock(MediaStoreLock());
    videos().DeleteRecord(false, sequence, nullptr);
  }
  // takeTopLevelItem hands ownership to the caller, so the item must be deleted here.
  delete list_->takeTopLevelItem(row);
  const int rows = list_->topLevelItemCount();
  if (rows > 0) {
    // The selection stays at the same place, or moves up if the last row went: of 5 rows, deleting
    // row 1 selects the new row 1, deleting row 4 selects row 3.
    const int next = std::min(row, rows - 1);
    list_->setCurrentItem(list_->topLevelItem(next));
    // Called directly so that selected_ and the buttons are right whether or not setCurrentItem
    // reports a change.
    select(next);
  } else {
    selected_ = -1;
    play_->setEnabled(false);
    delete_->setEnabled(false);
    deleteAll_->setEnabled(false);
  }
  list_->setFocus();
}

void CVideoDlg::OnDeleteAll() {
  {
    std::lock_guard lock(MediaStoreLock());
    videos().DeleteRecord(true, 0, nullptr);
  }
  list_->clear();
  selected_ = -1;
  play_->setEnabled(false);
  delete_->setEnabled(false);
  deleteAll_->setEnabled(false);
}

bool CVideoDlg::OnMessage(const platform::Message& message) {
  // A negative answer from the handler means the message was not dealt with, and is returned as
  // false.
  if (message.msg == shell::WM_PHONE_TRIGGER) return HandlePhoneTrigger(message) >= 0;
  return HandleDeviceEvent(message) >= 0;
}

void CVideoDlg::OnEventBackup(int slot, const DeviceEventRecord* record) {
  // The backup adds a recording: the list shows it.
  ShellDialog::OnEventBackup(slot, record);
  // The database is reopened before the list is read again, so FillList starts from the reopened
  // data.
  videos().Reopen(shell::kVideoDatabase, true);
  FillList();
}

void CVideoDlg::OnEventAccepted() {
  // Set before the base class runs, so the code is already in place if that call closes the
  // dialog.
  result_ = kResultMonitorLogin;
  ShellDialog::OnEventAccepted();
}

// ---- CVideoPlayDlg ----

CVideoPlayDlg::CVideoPlayDlg(const std::string& filePath, QWidget* parent)
    : ShellDialog(&kPlayLayout, parent), filePath_(filePath) {
  setWindowTitle(QStringLiteral("Video"));
  image_ = new CImageWnd(this);
  slider_ = new shell::CSliderCtrlEx(this);
  play_ = button(this, QStringLiteral("Play"));
  pause_ = button(this, QStringLiteral("Pause"));
  close_ = button(this, QStringLiteral("Close"));
  BindControl(1382, image_);
  BindControl(1383, play_);
  BindControl(1384, pause_);
  BindControl(1385, close_);
  BindControl(1386, slider_);
  // The filter watches the mouse on the slider to keep dragging_ current.
  slider_->installEventFilter(this);
  slider_->SetOwner([this](int percent) { SetPosition(percent); });
  connect(play_, &QPushButton::clicked, this, &CVideoPlayDlg::OnPlay);
  connect(pause_, &QPushButton::clicked, this, &CVideoPlayDlg::OnPause);
  connect(close_, &QPushButton::clicked, this, &CVideoPlayDlg::OnStop);
}

CVideoPlayDlg::~CVideoPlayDlg() {
  // Does nothing if the dialog was already stopped; otherwise it keeps the frame callback from
  // reaching a destroyed object.
  stopSlot();
}

// Prepares picture, slider and slot in that order, then starts playback. Each failure shows a
// message and queues reject(), so the dialog closes from the event loop and not in the middle of
// setup.
void CVideoPlayDlg::SetUpDialog() {
  const float scale = shell::CurrentScreenFactors().landscapeX;
  commands_ = new shell::CommandBar(this, scale > 1.0f ? 192 : 191, std::max(scale, 1.0f),
                                    {{shell::kCmdRotateScreen, QStringLiteral("Rotate")}});
  commands_->onCommand = [this](int command) {
    if (command == shell::kCmdRotateScreen) shell::RotateScreen(*this);
  };
  if (!image_->Init(1)) {
    shell::ShowMessage(this, shell::ToQString(shell::text::kMemoryInsufficient));
    QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
    return;
  }
  const shell::ScreenFactors& f = shell::CurrentScreenFactors();
  slider_->SetScale(f.portraitX, f.portraitY);
  slider_->setRange(0, 100);
  slider_->setPageStep(5);
  slider_->SetPosition(0);

  int index = 0;
  // Null means no slot was obtained; index_ then stays 0, which the other methods take as "nothing
  // to control".
  auto* slot = static_cast<PlaybackSlot*>(PlaybackInitial(1, &index, 0, 0, 0));
  if (!slot) {
    shell::ShowMessage(this, shell::ToQString(shell::text::kPlayFileFailed));
    QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
    return;
  }
  index_ = index;
  const std::u16string wide = platform::utf8ToUtf16(filePath_);
  // One element is kept for the terminator, so a path too long for the array is cut short instead
  // of overrunning it.
  const size_t n = std::min(wide.size(), std::size(slot->wchFilePath) - 1);
  std::memcpy(slot->wchFilePath, wide.data(), n * sizeof(char16_t));
  slot->wchFilePath[n] = u'\0';
  {
    std::lock_guard lock(gFrameLock);
    // Must come before PlaybackStart, or the first frames would find no dialog and be lost.
    gPlaying = this;
  }
  CallbackPair pair{reinterpret_cast<void*>(&CVideoPlayDlg::OnFrameCallback), nullptr};
  PlaybackSetCallback(&pair);
  int one = 1, zero = 0;
  if (PlaybackStart(index_, shell::MessageRouter::Poster(), one, 0, zero, 1) != 1) {
    // The slot is already taken at this point, so a failed start has to give it back and clear
    // gPlaying.
    stopSlot();
    shell::ShowMessage(this, shell::ToQString(shell::text::kPlayFileFailed));
    QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
    return;
  }
  result_ = 0;
  started_ = true;
}

void CVideoPlayDlg::RelayoutExtras(shell::Orientation orientation) {
  // The bar is created in SetUpDialog, so it is still null if a layout pass comes earlier.
  if (commands_) commands_->PlaceAtBottom();
  if (orientation == shell::Orientation::Portrait) {
    slider_->SetVertical(false);
    // These sizes match row 1386 of each layout: 228 - 10 by 265 - 243 here, and 302 - 280 by 185
    // - 75 in landscape.
    slider_->SetSize(218, 22);
  } else {
    slider_->SetVertical(true);
    slider_->SetSize(22, 110);
  }
  if (started_) image_->DropBackBuffer();
}

void CVideoPlayDlg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), shell::ColorFromRef(kPlayBackground));
}

bool CVideoPlayDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == slider_) {
    if (event->type() == QEvent::MouseButtonPress) dragging_ = true;
    if (event->type() == QEvent::MouseButtonRelease) dragging_ = false;
  }
  // The event is only observed; passing it on lets the slider handle it as usual.
  return ShellDialog::eventFilter(watched, event);
}

int CVideoPlayDlg::OnFrameCallback(void*, FrameInfoBlock* frame) {
  // Held for the whole frame, so stopSlot cannot finish, and the dialog cannot be destroyed, while
  // onFrame is using it.
  std::lock_guard lock(gFrameLock);
  if (gPlaying && frame) gPlaying->onFrame(*frame);
  return 1;
}

void CVideoPlayDlg::onFrame(const FrameInfoBlock& frame) {
  // Replaycore's output thread: the picture is copied under the window's
  // lock; the position travels as a queued call.
  image_->DrawFrame(&frame);
  const int p = frame.bPlayPercent;
  bool post = false;
  // During a seek each frame is reported, so its end is noticed quickly, and lastPercent_ is left
  // alone because it holds the target.
  if (seeking_) {
    post = true;
  } else if (p != lastPercent_.load()) {
    lastPercent_ = p;
    // In normal playback the slider moves only on even percents and not while the user drags it:
    // 41 is just remembered, 42 is posted.
    post = !dragging_ && p % 2 == 0;
  }
  if (post) shell::PostToReceiver(this, [this, p] { onPlayPosition(p); });
}

// Runs on the GUI thread. Outside a seek it moves the slider; during one it only decides whether
// the seek is over, so old positions do not pull the slider back.
void CVideoPlayDlg::onPlayPosition(int p) {
  if (!seeking_) {
    slider_->SetPosition(p);
    return;
  }
  // A seek lands on a key frame near its target, not always on the percent.
  const int target = lastPercent_.load();
  // With a target of 50, a frame at 49 ends the seek, while one at 47 does so only after the time
  // limit.
  if (std::abs(p - target) <= 1 || platform::tickMs() - seekStartMs_ >= kSeekGiveUpMs)
    seeking_ = false;
}

// Called by the slider with the new percent. seeking_ is raised last, after the target and start
// time it is judged by are stored.
void CVideoPlayDlg::SetPosition(int percent) {
  if (index_ == 0) return;
  PlaybackSetPos(static_cast<unsigned char>(index_), percent);
  ++seekCount_;
  lastPercent_ = percent;
  seekStartMs_ = platform::tickMs();
  seeking_ = true;
}

void CVideoPlayDlg::OnPlay() {
  if (index_) PlaybackPlay(index_);
}

void CVideoPlayDlg::OnPause() {
  if (index_) PlaybackPause(index_);
}

void CVideoPlayDlg::OnStop() {
  stopSlot();
  reject();
}

// May be called repeatedly: OnStop, done() and the destructor all come here, and a zero index_
// skips the second stop.
void CVideoPlayDlg::stopSlot() {
  if (index_ != 0) {
    PlaybackStop(index_, 1, nullptr);
    index_ = 0;
  }
  // Taken only after PlaybackStop. Holding it during that call could deadlock if the stop waits
  // for an output thread that is itself waiting for this lock in OnFrameCallback.
  std::lock_guard lock(gFrameLock);
  // The check keeps a late stop of this dialog from detaching another one that has started playing
  // since.
  if (gPlaying == this) gPlaying = nullptr;
}

void CVideoPlayDlg::OnEventAccepted() {
  result_ = kResultMonitorLogin;
  ShellDialog::OnEventAccepted();
}

void CVideoPlayDlg::done(int result) {
  // QDialog's accept() and reject() both end in done(), so playback stops whichever way the dialog
  // is closed.
  stopSlot();
  ShellDialog::done(result);
}

bool CVideoPlayDlg::OnMessage(const platform::Message& message) {
  if (message.msg == WM_PLAY_ERROR) {
    if (message.wParam != 1 || index_ == 0) return true;
    // lParam packs the slot above the low 16 bits and the error code in them: 0x00020005 is slot
    // 2, code 5.
    const auto slot = static_cast<unsigned char>(message.lParam >> 16);
    const auto code = static_cast<unsigned short>(message.lParam & 0xFFFF);
    // An error for a different slot is consumed without action.
    if (slot != index_) return true;
    PlaybackHandleError(slot, code);
    return true;
  }
  if (message.msg == shell::WM_PHONE_TRIGGER) {
    // The popup holds the picture; playing goes on unless the user leaves.
    if (index_) PlaybackPause(index_);
    const int answer = HandlePhoneTrigger(message);
    // index_ is tested again because the slot may have been given up while the trigger was being
    // handled.
    if (answer != kNotifyAccept && index_) PlaybackPlay(index_);
    return answer >= 0;
  }
  if (message.msg != WM_DEVICE_EVENT) return false;
  shell::ProgramServices* services = shell::InstalledServices();
  if (!services || !services->events) return false;
  // From here this function owns the record and frees it on return, with free() and not delete.
  std::unique_ptr<DeviceEventRecord, decltype(&std::free)> record(
      reinterpret_cast<DeviceEventRecord*>(message.lParam), &std::free);
  const int slot = static_cast<int>(message.wParam);
  if (index_) PlaybackPause(index_);
  const int answer = services->events->HandleNotify(slot, record.get(), this, false);
  if (answer == kNotifyAccept) {
    OnEventAccepted();
  } else if (answer == kNotifyBackup) {
    eventSlot_ = slot;
    // Copied because the original is freed when this function returns, while OnPlay reads the
    // event after the dialog has closed.
    if (record) eventRecord_ = *record;
    result_ = kResultEventBackup;
    reject();
  } else if (index_) {
    // Reached when the answer was neither accept nor backup: playback paused above continues.
    PlaybackPlay(index_);
  }
  return true;
}

}  // namespace screens
