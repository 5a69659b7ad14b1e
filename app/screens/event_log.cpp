/*
 * Lists the events stored in the notify database and lets the user delete them or download the
 * recording that belongs to one. Each row carries its record's sequence number as hidden data, and
 * masks_ holds the row's channel mask at the same index, so rows and masks have to be added and
 * removed together. Selecting a row runs OnSelect, which sets selected_ and offers the channels
 * that OnBackup and OnDelete then work from. Events that arrive while the dialog is open pass
 * through OnMessage, which refills the list when something was logged.
 */
#include "app/screens/event_log.h"

#include <QHeaderView>

#include "app/screens/backup_dialogs.h"
#include "app/screens/monitoring.h"
#include "app/shell/main_window/main_window.h"
#include "app/shell/phone/phone_line.h"
#include "app/shell/program_state.h"
#include "app/shell/screen_factors.h"
#include "viewhub/viewhub.h"

namespace screens {
namespace {

constexpr int kColumnWidths[] = {60, 80, 98};  // design pixels: Trigger, IP, Time

// Without auto-default, Enter in the dialog does not press one of these buttons, among them the
// two that delete.
QPushButton* button(QWidget* parent, const QString& text) {
  auto* b = new QPushButton(text, parent);
  b->setAutoDefault(false);
  return b;
}

}  // namespace

CNotifyLogDlg::CNotifyLogDlg(QWidget* parent)
    : ShellDialog(&shell::layouts::kNotifyLogDlg, parent) {
  setWindowTitle(QStringLiteral("Notify"));
  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("List"));
  list_->setColumnCount(3);
  list_->setHeaderLabels({QStringLiteral("Trigger"), QStringLiteral("IP"), QStringLiteral("Time")});
  list_->header()->setDefaultAlignment(Qt::AlignCenter);
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  channelLabel_ = new QLabel(QStringLiteral("Channel"), this);
  channels_ = new QComboBox(this);
  backup_ = button(this, QStringLiteral("Backup"));
  delete_ = button(this, QStringLiteral("Delete"));
  deleteAll_ = button(this, QStringLiteral("Delete All"));
  close_ = button(this, QStringLiteral("Close"));
  BindControl(2402, list_);
  BindControl(2403, channelLabel_);
  BindControl(2404, channels_);
  BindControl(2405, backup_);
  BindControl(2406, delete_);
  BindControl(2407, deleteAll_);
  BindControl(2408, close_);
  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] {
    const QList<QTreeWidgetItem*> chosen = list_->selectedItems();
    // An emptied selection is ignored, so selected_ keeps its old row until the code that removes
    // the rows resets it.
    if (!chosen.isEmpty()) OnSelect(list_->indexOfTopLevelItem(chosen.front()));
  });
  connect(backup_, &QPushButton::clicked, this, &CNotifyLogDlg::OnBackup);
  connect(delete_, &QPushButton::clicked, this, &CNotifyLogDlg::OnDelete);
  connect(deleteAll_, &QPushButton::clicked, this, &CNotifyLogDlg::OnDeleteAll);
  connect(close_, &QPushButton::clicked, this, &QDialog::reject);
}

// Backup and Delete stay off until OnSelect has a row to offer them; Delete All needs no
// selection, just a row to delete.
void CNotifyLogDlg::SetUpDialog() {
  setColumnWidths();
  FillList();
  backup_->setEnabled(false);
  delete_->setEnabled(false);
  deleteAll_->setEnabled(list_->topLevelItemCount() > 0);
}

// Scales the design widths by the horizontal factor of the current orientation and drops the
// fraction: at a factor of 1.25 the widths 60, 80 and 98 become 75, 100 and 122.
void CNotifyLogDlg::setColumnWidths() {
  const shell::ScreenFactors f = shell::ComputeScreenFactors(width(), height(), logicalDpiX());
  const float x =
      CurrentLayoutOrientation() == shell::Orientation::Portrait ? f.portraitX : f.landscapeX;
  for (int i = 0; i < 3; ++i) list_->setColumnWidth(i, static_cast<int>(kColumnWidths[i] * x));
}

void CNotifyLogDlg::RelayoutExtras(shell::Orientation) {
  setColumnWidths();
}

// Rebuilds rows and masks from the database and forgets the selection. With the database closed
// the list simply stays empty.
void CNotifyLogDlg::FillList() {
  list_->clear();
  masks_.clear();
  selected_ = -1;
  shell::CMediaDatabase& notify = shell::Databases().notify;
  if (!notify.IsOpen()) return;
  const int count = notify.Count();
  masks_.reserve(static_cast<size_t>(count));
  notify.ResetPosition();
  for (int i = 0; i < count; ++i) {
    shell::NotifyRecord record;
    // A record that cannot be read is skipped; the rows follow those read.
    if (!notify.ReadRecord(i == 0 ? shell::kReadFirst : shell::kReadNext, 0, record)) continue;
    auto* row = new QTreeWidgetItem(
        {record.channelMask ? QStringLiteral("Monitor") : QStringLiteral("Phone"),
         shell::ToQString(record.device), FormatDateTime(record.deviceTime)});
    for (int c = 0; c < 3; ++c) row->setTextAlignment(c, Qt::AlignCenter);
    // The row number cannot stand for the record, since skipped and deleted records shift it; the
    // sequence number finds the record again for Delete and Backup.
    row->setData(0, Qt::UserRole, QVariant::fromValue<uint>(record.sequence));
    list_->addTopLevelItem(row);
    // Added together with the row, so a skipped record leaves no gap: if the second of three
    // cannot be read, the third becomes row 1 with mask 1.
    masks_.push_back(record.channelMask);
  }
}

// Runs from the list's selection signal and directly from OnDelete, where rows and masks can
// briefly differ in number, hence the test against both.
void CNotifyLogDlg::OnSelect(int row) {
  if (row < 0 || row >= list_->topLevelItemCount() || row >= static_cast<int>(masks_.size()))
    return;
  selected_ = row;
  delete_->setEnabled(true);
  channels_->clear();
  const bool monitor = list_->topLevelItem(row)->text(0).compare(QStringLiteral("monitor"),
                                                                 Qt::CaseInsensitive) == 0;
  if (!monitor) {
    // A phone event has no channel to download, so its channel box stays empty and the row can
    // just be deleted.
    backup_->setEnabled(false);
    return;
  }
  backup_->setEnabled(true);
  const uint16_t mask = masks_[static_cast<size_t>(row)];
  // Bit 0 stands for channel 1: a mask of 0x0005 offers channels 1 and 3.
  for (int bit = 0; bit < 16; ++bit)
    if (mask & (1u << bit)) channels_->addItem(QString::number(bit + 1));
  channels_->setCurrentIndex(0);
}

void CNotifyLogDlg::OnDelete() {
  // Kept in a local because selected_ can change while the row is being removed.
  const int row = selected_;
  if (row < 0 || row >= list_->topLevelItemCount()) return;
  const uint32_t sequence = list_->topLevelItem(row)->data(0, Qt::UserRole).toUInt();
  shell::Databases().notify.DeleteRecord(false, sequence, nullptr);
  // Taking the row moves the list's selection (and selected_) elsewhere.
  masks_.erase(masks_.begin() + row);
  // Taking an item out of the tree hands its ownership to the caller, so it must be deleted here.
  delete list_->takeTopLevelItem(row);
  const int rows = list_->topLevelItemCount();
  if (rows > 0) {
    // The row that moves up into the gap is chosen, or the new last one: of four rows, deleting
    // row 1 selects row 1 again, and deleting row 3 selects row 2.
    const int next = std::min(row, rows - 1);
    list_->setCurrentItem(list_->topLevelItem(next));
    list_->topLevelItem(next)->setSelected(true);
    // Called directly because selecting a row that is already selected sends no signal, and the
    // removal may have selected it under its old index.
    OnSelect(next);
  } else {
    selected_ = -1;
    backup_->setEnabled(false);
    delete_->setEnabled(false);
    deleteAll_->setEnabled(false);
  }
  list_->setFocus();
}

// Empties the list by hand instead of refilling it, so the masks, the selection and the buttons
// all have to be reset here as well.
void CNotifyLogDlg::OnDeleteAll() {
  shell::Databases().notify.DeleteRecord(true, 0, nullptr);
  list_->clear();
  masks_.clear();
  selected_ = -1;
  backup_->setEnabled(false);
  delete_->setEnabled(false);
  deleteAll_->setEnabled(false);
}

void CNotifyLogDlg::OnBackup() {
  if (selected_ < 0 || selected_ >= list_->topLevelItemCount()) return;
  const uint32_t sequence = list_->topLevelItem(selected_)->data(0, Qt::UserRole).toUInt();
  const int channel = channels_->currentText().toInt();
  shell::NotifyRecord record;
  // The record is read again for its device and time; if it is gone by now, the backup ends before
  // it is marked as running.
  if (!shell::Databases().notify.FindBySequence(sequence, record)) return;
  // Opened from the main window or from a screen a library message opened:
  // the program's services name both.
  shell::ProgramServices* services = shell::InstalledServices();
  shell::EventScreens* events = services ? services->events : nullptr;
  shell::CMainDlg* main = services ? services->mainWindow : nullptr;
  // The mark is cleared at the end of this method, so a return added in between would leave it
  // set.
  if (events) events->SetBackupRunning(true);
  // Without a main window or a matching device there is nothing to download from, and the backup
  // is skipped.
  shell::DeviceItem* device = main ? main->List().FindEventDevice(record.device) : nullptr;
  if (device) {
    BackupRequest request;
    request.channelValue = channel;
    request.start = record.deviceTime;
    // The channel passed is a single number picked by the user, such as 3, and not a mask, so the
    // option dialog must not take its channels from a mask. The download itself still counts as
    // coming from an event.
    request.optionFromEvent = false;
    request.downloadFromEvent = true;
    RunBackup(*device, request);
  }
  if (events) events->SetBackupRunning(false);
}

// A negative answer means the message was not taken and goes back to the caller as unhandled.
bool CNotifyLogDlg::OnMessage(const platform::Message& message) {
  const bool phone = message.msg == shell::WM_PHONE_TRIGGER;
  const int answer = phone ? HandlePhoneTrigger(message) : HandleDeviceEvent(message);
  if (answer < 0) return false;
  // What the event flow logged meanwhile shows at once. A phone trigger that
  // came while a popup was open is logged with no answer to tell it.
  if (answer == kNotifyLogged || (phone && answer != kNotifyAccept)) {
    // Refilling clears the selection, so a row has to be chosen again before Backup or Delete can
    // act.
    FillList();
    deleteAll_->setEnabled(list_->topLevelItemCount() > 0);
  }
  return true;
}

}  // namespace screens
