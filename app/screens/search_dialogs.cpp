/*
 * Runs a search of the events on a recorder's disks as two dialogs in turn, one for the disk and
 * one for its events. RemoteSearch drives them: it takes a disk number from the first, hands it to
 * the second, and acts on the result code left behind. Everything but a chosen disk ends a dialog
 * through reject(), so the answer travels in result_ and not in what exec() returns. The list
 * dialog owns the linked entries of a reply, copies what its rows need and frees them after the
 * query. Phone calls and device events reach an open dialog through OnMessage and can end it
 * early.
 */
#include "app/screens/search_dialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/screens/backup_dialogs.h"
#include "app/screens/monitoring.h"
#include "app/screens/row_list.h"
#include "app/shell/busy_wait.h"
#include "app/shell/phone/phone_line.h"
#include "app/shell/screen_factors.h"
#include "common/helpers.h"
#include "streamcore/login_block.h"

namespace screens {
namespace {

// The number of events asked for in one query and the most rows fillList shows. rowTimes_ and
// rowTimeValid_ hold ten elements in the class and are indexed by row, so a larger page needs them
// grown with it.
constexpr int kPageSize = 10;
// Base widths that SetUpDialog multiplies by the screen's horizontal factor and truncates: at a
// factor of 1.5 they become 42, 93, 51 and 162.
constexpr int kColumnWidths[] = {28, 62, 34, 108};  // No, Event, CH, Time
constexpr const char* kDiskNames[] = {"MASTER-1", "SLAVE-1", "MASTER-2", "SLAVE-2"};

QPushButton* button(QWidget* parent, const QString& text) {
  auto* b = new QPushButton(text, parent);
  // Qt makes push buttons inside a dialog auto-default, which lets Enter press one that was not
  // meant.
  b->setAutoDefault(false);
  return b;
}

// The device events both search dialogs take while they run: an accepted
// event or an event backup ends the dialog with that answer, the backup's
// event kept for it. False when it is no device event or nothing handles
// events.
bool takeDeviceEvent(const platform::Message& message, shell::ShellDialog& dialog, int& result,
                     int& slotOut, DeviceEventRecord& recordOut) {
  if (message.msg != WM_DEVICE_EVENT) return false;
  shell::ProgramServices* services = shell::InstalledServices();
  if (!services || !services->events) return false;
  // From here the record, which travelled as a bare pointer in lParam, belongs to this function
  // and is released with free on return. It may be null, hence the test before the copy below.
  std::unique_ptr<DeviceEventRecord, decltype(&std::free)> record(
      reinterpret_cast<DeviceEventRecord*>(message.lParam), &std::free);
  const int slot = static_cast<int>(message.wParam);
  const int answer = services->events->HandleNotify(slot, record.get(), &dialog, false);
  if (answer == kNotifyBackup) {
    slotOut = slot;
    // The record is gone once this function returns, so the backup's event is copied by value into
    // the dialog, where RemoteSearch reads it after exec() has ended.
    if (record) recordOut = *record;
  }
  if (answer == kNotifyAccept || answer == kNotifyBackup) {
    result = answer == kNotifyAccept ? kSearchMonitorLogin : kSearchEventBackup;
    if (answer == kNotifyAccept) dialog.SetAcceptedEvent(true);
    // Rejecting keeps exec() from answering Accepted, so RemoteSearch takes the disk dialog's
    // result instead of going on to the event list.
    dialog.reject();
  }
  // This counts as handled even when the answer left the dialog open: the record has been consumed
  // and must not reach another handler.
  return true;
}

}  // namespace

QString DiskName(int disk) {
  // Disk numbers count from one: 1 gives MASTER-1 and 4 gives SLAVE-2. Higher ones are numbered
  // afresh after those four, so 5 becomes EXT-001, while zero and negatives fall through to the
  // bare number.
  if (disk >= 1 && disk <= 4) return QString::fromLatin1(kDiskNames[disk - 1]);
  if (disk > 4) return QString::asprintf("EXT-%03d", disk - 4);
  return QString::number(disk);
}

NetworkBkQueryRecord SearchQueryFor(const shell::DeviceItem& device) {
  NetworkBkQueryRecord query;
  // Callers set just the further fields their request needs. The disk list request sets none, so
  // type, disk and list size must start as zero.
  std::memset(&query, 0, sizeof query);
  shell::CopyField(query.chUser, device.user);
  shell::CopyField(query.chPassword, device.password);
  shell::CopyField(query.chHost, device.address);
  shell::CopyField(query.chPort, std::to_string(device.port));
  return query;
}

// ---- CSearchHddDlg ----

CSearchHddDlg::CSearchHddDlg(shell::DeviceItem& device, QWidget* parent)
    : CBaseDlg(parent), device_(device) {
  setWindowTitle(QStringLiteral("HDD Option"));
  disks_ = new QComboBox(this);
  list_ = button(this, QStringLiteral("List"));
  cancel_ = button(this, QStringLiteral("Cancel"));
  BindControl(2502, disks_);
  BindControl(2503, list_);
  BindControl(2504, cancel_);
  auto* column = new QVBoxLayout(this);
  column->addWidget(new QLabel(QStringLiteral("HDD"), this));
  column->addWidget(disks_);
  auto* row = new QHBoxLayout;
  row->addWidget(list_);
  row->addWidget(cancel_);
  column->addLayout(row);
  connect(list_, &QPushButton::clicked, this, &CSearchHddDlg::OnList);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

void CSearchHddDlg::SetUpDialog() {
  result_ = 0;
  disk_ = 255;
  NetworkBkQueryRecord query = SearchQueryFor(device_);
  NetworkBkList reply;
  std::memset(&reply, 0, sizeof reply);
  const int ok =
      shell::WaitOffWindow([&] { return GetDeviceConfig(1, CFG_GET_HDD_LIST, &query, &reply); });
  // The count comes from the recorder, so it is held between 0 and 4 before it bounds the loops
  // over anDisks: a reply of 9 reads four entries, a negative one none.
  const int count = std::clamp(reply.disks.nDiskCount, 0, 4);
  bool activeListed = false;
  // The active disk has to be among those listed. With disks 1 and 2 and active 2, both go into
  // the combo and SLAVE-1 is preselected; with active 3 the combo stays empty and List is
  // disabled.
  for (int i = 0; i < count; ++i) activeListed |= reply.disks.anDisks[i] == reply.disks.nActive;
  if (!ok || count == 0 || !activeListed) {
    list_->setEnabled(false);
    return;
  }
  for (int i = 0; i < count; ++i) {
    disks_->addItem(DiskName(reply.disks.anDisks[i]), reply.disks.anDisks[i]);
    if (reply.disks.anDisks[i] == reply.disks.nActive) disks_->setCurrentIndex(i);
  }
  if (disks_->count() == 0 || disks_->currentIndex() < 0) list_->setEnabled(false);
}

void CSearchHddDlg::OnList() {
  // The disk number travels as the item's data, since the position in the combo need not match it.
  disk_ = disks_->currentData().toInt();
  accept();
}

bool CSearchHddDlg::OnMessage(const platform::Message& message) {
  if (message.msg == shell::WM_PHONE_TRIGGER) {
    // A call's Accept ends the search as an accepted event does.
    const int answer = HandlePhoneTrigger(message);
    if (answer == kNotifyAccept) result_ = kSearchMonitorLogin;
    // Zero and above count as handled; a negative answer reports the message as not taken.
    return answer >= 0;
  }
  return takeDeviceEvent(message, *this, result_, eventSlot_, eventRecord_);
}

// ---- CSearchListDlg ----

CSearchListDlg::CSearchListDlg(shell::DeviceItem& device, int disk,
                               std::function<void()> stopRecorderPlayback, QWidget* parent)
    // The list's columns are laid out across the screen's width.
    : CBaseDlg(parent, true, Size::kCoversParent),
      device_(device),
      disk_(disk),
      stopRecorderPlayback_(std::move(stopRecorderPlayback)) {
  setWindowTitle(QStringLiteral("Search List"));
  list_ = MakeRowList(
      this,
      {QStringLiteral("No"), QStringLiteral("Event"), QStringLiteral("CH"), QStringLiteral("Time")},
      [this](int row) { OnSelect(row); });
  play_ = button(this, QStringLiteral("Play"));
  backup_ = button(this, QStringLiteral("Backup"));
  reload_ = button(this, QStringLiteral("Reload"));
  prev_ = button(this, QStringLiteral("Prev."));
  next_ = button(this, QStringLiteral("Next"));
  BindControl(2201, list_);
  BindControl(2202, play_);
  BindControl(2203, backup_);
  BindControl(2204, reload_);
  BindControl(2205, prev_);
  BindControl(2206, next_);
  auto* column = new QVBoxLayout(this);
  column->addWidget(list_);
  auto* row = new QHBoxLayout;
  for (QPushButton* b : {play_, backup_, reload_, prev_, next_}) row->addWidget(b);
  column->addLayout(row);
  connect(play_, &QPushButton::clicked, this, &CSearchListDlg::OnPlay);
  connect(backup_, &QPushButton::clicked, this, &CSearchListDlg::OnBackup);
  // These three words go to the recorder in chType and also steer the key states in Query, where
  // whatever is neither latest nor backward is treated as forward.
  connect(reload_, &QPushButton::clicked, this, [this] { Query("latest"); });
  connect(prev_, &QPushButton::clicked, this, [this] { Query("backward"); });
  connect(next_, &QPushButton::clicked, this, [this] { Query("forward"); });
}

CSearchListDlg::~CSearchListDlg() {
  freeEntries();
}

QPushButton* CSearchListDlg::Button(int id) const {
  // The ids are the ones given to BindControl in the constructor, so a change there has to be made
  // here too. The list's own 2201 is no button and gives nullptr, as an unknown id does.
  switch (id) {
    case 2202:
      return play_;
    case 2203:
      return backup_;
    case 2204:
      return reload_;
    case 2205:
      return prev_;
    case 2206:
      return next_;
    default:
      return nullptr;
  }
}

// Releases the reply's linked entries with free and leaves an empty list behind, so a repeated
// call finds nothing to do.
void CSearchListDlg::freeEntries() {
  NetworkBkEntry* entry = reply_.list.pHead;
  while (entry) {
    NetworkBkEntry* next = entry->pNext;
    std::free(entry);
    entry = next;
  }
  reply_.list.nCount = 0;
  reply_.list.pHead = nullptr;
  reply_.list.pTail = nullptr;
}

void CSearchListDlg::SetUpDialog() {
  const shell::ScreenFactors f = shell::ComputeScreenFactors(width(), height(), logicalDpiX());
  const float x =
      CurrentLayoutOrientation() == shell::Orientation::Portrait ? f.portraitX : f.landscapeX;
  for (int i = 0; i < 4; ++i) list_->setColumnWidth(i, static_cast<int>(kColumnWidths[i] * x));
  Query("latest");
  // Query returns early on failure without touching the keys, so the opening state is set after it
  // in either case. Prev. and Reload are left as Query decided; Next is off because the newest
  // page is showing.
  selected_ = -1;
  play_->setEnabled(false);
  next_->setEnabled(false);
  backup_->setEnabled(false);
  result_ = 0;
}

void CSearchListDlg::Query(const char* command) {
  NetworkBkQueryRecord query = SearchQueryFor(device_);
  shell::CopyField(query.chType, command);
  query.nDisk = disk_;
  query.nList = kPageSize;
  // The old entries go first: the memset that follows wipes the head pointer, and with it the way
  // to reach them.
  freeEntries();
  std::memset(&reply_, 0, sizeof reply_);
  NetworkBkList* reply = &reply_;
  if (!shell::WaitOffWindow(
          [&] { return GetDeviceConfig(1, CFG_GET_SEARCH_LIST, &query, reply); })) {
    freeEntries();
    // The rows and keys stay as they were; an unanswered query is not an
    // empty list.
    shell::ShowMessage(this, shell::ToQString(shell::text::kSearchFailed));
    return;
  }
  const std::string which = command;
  if (reply_.list.nCount > 0) {
    fillList();
    // A full page suggests that more lies beyond it: ten rows keep the key for that direction
    // enabled, seven disable it. When exactly ten events were left, the next press brings an empty
    // reply, which disables the key below and leaves the rows showing.
    const bool full = reply_.list.nCount >= kPageSize;
    if (which == "latest") {
      next_->setEnabled(false);
      prev_->setEnabled(full);
    } else if (which == "backward") {
      next_->setEnabled(true);
      prev_->setEnabled(full);
    } else {
      prev_->setEnabled(true);
      next_->setEnabled(full);
    }
  } else if (which == "latest") {
    reload_->setEnabled(false);
    prev_->setEnabled(false);
    next_->setEnabled(false);
  } else if (which == "backward") {
    prev_->setEnabled(false);
  } else {
    next_->setEnabled(false);
  }
  // fillList has copied the texts and times by now, so nothing in the rows refers to these
  // entries.
  freeEntries();
}

// Turns the entries of reply_ into rows, so it has to run before Query frees them. A row's
// position is also its index into rowTimes_ and rowTimeValid_, which OnSelect, OnPlay and OnBackup
// rely on.
void CSearchListDlg::fillList() {
  // A new page replaces the last one, its rows and their times; nothing stays
  // selected.
  list_->clear();
  rowTimes_ = {};
  rowTimeValid_ = {};
  // The list reports only a non-empty selection, so clearing it does not reach OnSelect and the
  // choice has to be dropped here.
  selected_ = -1;
  play_->setEnabled(false);
  backup_->setEnabled(false);
  int r = 0;
  for (NetworkBkEntry* e = reply_.list.pHead; e && r < kPageSize; e = e->pNext, ++r) {
    // The zeroed extra byte ends the text even when chKind is filled to its last character.
    char kind[sizeof e->chKind + 1] = {};
    std::memcpy(kind, e->chKind, sizeof e->chKind);
    const QString event = QString::fromLatin1(kind);
    const bool allChannels = event.compare(QStringLiteral("SYSTEM"), Qt::CaseInsensitive) == 0 ||
                             event.compare(QStringLiteral("MANUAL"), Qt::CaseInsensitive) == 0;
    // An event of another kind on channel 3 shows 3, but on channel 0 or 17 it shows ALL. OnBackup
    // reads this text back to decide what to back up, so the wording matters beyond display.
    const QString channel = !allChannels && e->nChannel >= 1 && e->nChannel <= 16
                                ? QString::number(e->nChannel)
                                : QStringLiteral("ALL");
    QString time;
    if (common::IsValidPackedDateTime(e->stTime)) {
      time = FormatDateTime(e->stTime);
      rowTimes_[static_cast<size_t>(r)] = e->stTime;
      rowTimeValid_[static_cast<size_t>(r)] = true;
    }
    auto* row = new QTreeWidgetItem({QString::number(r + 1), event, channel, time});
    for (int c = 0; c < 4; ++c) row->setTextAlignment(c, Qt::AlignCenter);
    list_->addTopLevelItem(row);
  }
}

void CSearchListDlg::OnSelect(int row) {
  if (row < 0 || row >= list_->topLevelItemCount()) return;
  selected_ = row;
  // A row whose time the recorder gave wrong cannot be found again on its disk.
  const bool valid = rowTimeValid_[static_cast<size_t>(row)];
  play_->setEnabled(valid);
  backup_->setEnabled(valid && VideoStoreHasRoom());
}

void CSearchListDlg::OnPlay() {
  if (selected_ >= 0 && rowTimeValid_[static_cast<size_t>(selected_)]) {
    if (stopRecorderPlayback_) stopRecorderPlayback_();
    NetworkBkActionRecord action;
    std::memset(&action, 0, sizeof action);
    action.bDisk = static_cast<uint8_t>(disk_);
    action.bKind = 0;
    // The recorder is told the disk and the event's start time; the row number means nothing
    // outside this dialog.
    action.stStart = rowTimes_[static_cast<size_t>(selected_)];
    const auto ch = device_.session;
    shell::WaitOffWindow([&] { return SetDeviceConfig(ch, CFG_SET_NETWORKBK_ACTION, &action); });
  }
  reject();
}

void CSearchListDlg::OnBackup() {
  if (selected_ < 0 || !rowTimeValid_[static_cast<size_t>(selected_)]) return;
  const QString channel = list_->topLevelItem(selected_)->text(2);
  if (channel.compare(QStringLiteral("ALL"), Qt::CaseInsensitive) == 0) {
    allFlag_ = 1;
    void* block = nullptr;
    // For ALL the value is a count of channels, otherwise the number of one: eight video sources
    // give flag 1 and value 8, a row of channel 3 gives flag 0 and value 3. It stays 1 when no
    // login block is had or the block reports no sources.
    channelValue_ = 1;
    if (GetLoginGetParams(device_.session, &block) && block)
      channelValue_ = std::max(1, static_cast<int>(static_cast<LoginBlock*>(block)->nVideoSources));
  } else {
    allFlag_ = 0;
    channelValue_ = channel.toInt();
  }
  backupTime_ = rowTimes_[static_cast<size_t>(selected_)];
  result_ = kSearchBackup;
  reject();
}

bool CSearchListDlg::OnMessage(const platform::Message& message) {
  if (message.msg == shell::WM_PHONE_TRIGGER) {
    // A call's Accept ends the search as an accepted event does.
    const int answer = HandlePhoneTrigger(message);
    if (answer == kNotifyAccept) result_ = kSearchMonitorLogin;
    return answer >= 0;
  }
  return takeDeviceEvent(message, *this, result_, eventSlot_, eventRecord_);
}

// ---- the live view's search key ----

int RemoteSearch(shell::ShellDialog& view, shell::DeviceItem& device,
                 std::function<void()> stopRecorderPlayback) {
  int eventSlot = 0;
  DeviceEventRecord eventRecord{};
  int result = 0;
  int disk = 255;
  bool listChosen = false;
  {
    // The disk dialog is destroyed at the end of this block, before the list opens, so its answers
    // are copied into locals.
    CSearchHddDlg disks(device, &view);
    listChosen = disks.exec() == QDialog::Accepted;
    if (listChosen) {
      disk = disks.ChosenDisk();
    } else {
      result = disks.Result();
      eventSlot = disks.EventSlot();
      eventRecord = disks.EventRecord();
    }
  }
  // This stays at its defaults unless the list dialog ran. kSearchBackup comes from that dialog
  // alone, so the request is filled whenever it is used.
  BackupRequest rowBackup;
  if (listChosen) {
    CSearchListDlg list(device, disk, std::move(stopRecorderPlayback), &view);
    list.exec();
    result = list.Result();
    eventSlot = list.EventSlot();
    eventRecord = list.EventRecord();
    rowBackup.allFlag = list.AllChannels();
    rowBackup.channelValue = list.ChannelValue();
    rowBackup.start = list.BackupTime();
    rowBackup.disk = disk;
  }
  shell::ProgramServices* services = shell::InstalledServices();
  shell::EventScreens* events = services ? services->events : nullptr;
  if (result == kSearchBackup && events) {
    // Events that come while the backup runs are only logged.
    events->SetBackupRunning(true);
    RunBackup(device, rowBackup);
    events->SetBackupRunning(false);
  } else if (result == kSearchEventBackup && events) {
    // Live delivery is paused by the caller already. The view's own event
    // backups say a full store in their own words.
    events->BackupFromViewDialog(eventSlot, &eventRecord, &view);
  }
  // The backup codes 2203 and 2 have had their turn above and become 0 for the caller.
  return result == kSearchMonitorLogin ? kSearchMonitorLogin : 0;
}

}  // namespace screens
