/*
 * Runs a device search on a worker thread and lists the answers as rows. SetUpDialog arms a timer
 * whose handler starts the first search through OnRefresh; the worker decodes its own buffer and
 * posts the result to searchEnded, which fills the list. The searching_ flag ties these steps
 * together: while it is set, a new search and device events are turned away and selecting a row
 * does not enable Login. OnLogin copies the chosen row into the members that the caller reads
 * afterwards.
 */
#include "app/shell/dialogs/lan_search.h"

#include <QApplication>
#include <QHeaderView>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <memory>

#include "app/shell/message_router.h"
#include "app/shell/strings.h"
#include "platform/time/time.h"

namespace shell {
namespace {

constexpr int kColumnWidths[] = {80, 40, 118};  // design pixels: IP, Port, Type
constexpr int kFirstSearchDelayMs = 200;

QPushButton* button(QWidget* parent, const QString& text) {
  auto* b = new QPushButton(text, parent);
  b->setAutoDefault(false);
  return b;
}

}  // namespace

CSearchDlg::CSearchDlg(QWidget* parent, SearchFunction search)
    : ShellDialog(&layouts::kSearchDlg, parent), search_(std::move(search)) {
  setWindowTitle(QStringLiteral("Search"));
  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("List"));
  list_->setColumnCount(3);
  list_->setHeaderLabels({QStringLiteral("IP"), QStringLiteral("Port"), QStringLiteral("Type")});
  list_->header()->setDefaultAlignment(Qt::AlignCenter);
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  BindControl(1202, list_);
  refresh_ = button(this, QStringLiteral("Refresh"));
  login_ = button(this, QStringLiteral("Login"));
  close_ = button(this, QStringLiteral("Close"));
  BindControl(1203, refresh_);
  BindControl(1204, login_);
  BindControl(1205, close_);
  connect(refresh_, &QPushButton::clicked, this, &CSearchDlg::OnRefresh);
  connect(login_, &QPushButton::clicked, this, &CSearchDlg::OnLogin);
  connect(close_, &QPushButton::clicked, this, &CSearchDlg::OnClose);
  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] {
    const QList<QTreeWidgetItem*> chosen = list_->selectedItems();
    const int row = chosen.isEmpty() ? -1 : list_->indexOfTopLevelItem(chosen.front());
    if (row < 0) return;  // a row that lost its selection leaves the last choice
    selectedRow_ = row;
    // Login needs a chosen row, a caller able to add the device, and no search in progress.
    login_->setEnabled(loginAvailable_ && !searching_);
  });
}

// Destroying a joinable std::thread terminates the program, so the join is required. It also keeps
// the dialog in existence while the worker still uses its pointer, at the price of waiting for a
// running search.
CSearchDlg::~CSearchDlg() {
  // The engine's search ends by itself within its listening time.
  if (worker_.joinable()) worker_.join();
  // The override cursor belongs to the application and would outlive the dialog if searchEnded had
  // not yet taken it down.
  if (searching_) QApplication::restoreOverrideCursor();
}

void CSearchDlg::SetUpDialog() {
  close_->hide();
  login_->setEnabled(false);
  searching_ = true;  // device events wait for the first search too
  // Passing this as the timer's context cancels the call if the dialog is destroyed first.
  QTimer::singleShot(static_cast<int>(platform::realWaitMs(kFirstSearchDelayMs)), this, [this] {
    // Cleared before the call, otherwise OnRefresh would return at its own guard and the first
    // search would not start.
    searching_ = false;
    OnRefresh();
  });
}

// Scales the design widths by the horizontal factor and drops fractions: a factor of 1.5 gives
// 120, 60 and 177.
void CSearchDlg::setColumnWidths(Orientation orientation) {
  const AxisFactors f =
      FactorsFor(ComputeScreenFactors(width(), height(), logicalDpiX()), orientation);
  for (int c = 0; c < 3; ++c) list_->setColumnWidth(c, static_cast<int>(kColumnWidths[c] * f.x));
}

void CSearchDlg::RelayoutExtras(Orientation orientation) {
  setColumnWidths(orientation);
}

void CSearchDlg::OnRefresh() {
  if (searching_) return;  // one search at a time: a second would not get the answers
  // A finished worker stays joinable until it is joined, and assigning a new thread over a
  // joinable one terminates the program.
  if (worker_.joinable()) worker_.join();
  searching_ = true;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  list_->clear();
  selectedRow_ = -1;
  login_->setEnabled(false);
  refresh_->setEnabled(false);
  // The search function is copied into the lambda, so the worker does not read the dialog's
  // member.
  worker_ = std::thread([this, search = search_] {
    auto records = std::make_unique<uint8_t[]>(kSearchListSize * kSearchRecordBytes);
    std::fill_n(records.get(), kSearchListSize * kSearchRecordBytes, 0);
    long count = kSearchListSize;
    // Without a search engine the search fails plainly.
    const bool ok = search && search(records.get(), count) == 1;
    std::vector<FoundDevice> found;
    // Decoding here turns the records into values of their own, so the raw buffer can go when the
    // lambda ends.
    if (ok) found = ReadSearchRecords(records.get(), count);
    PostToReceiver(this, [this, ok, found = std::move(found)]() mutable {
      searchEnded(ok, std::move(found));
    });
  });
}

void CSearchDlg::searchEnded(bool ok, std::vector<FoundDevice> found) {
  if (ok) {
    for (const FoundDevice& d : found) {
      auto* row = new QTreeWidgetItem({QString::fromStdString(d.address), QString::number(d.port),
                                       ToQString(DeviceKindText(d.type))});
      for (int c = 0; c < 3; ++c) row->setTextAlignment(c, Qt::AlignCenter);
      // Keeps the numeric code with the row, as several codes share one text.
      row->setData(0, Qt::UserRole, d.type);
      list_->addTopLevelItem(row);
    }
  }
  // The controls, cursor and flag are put back before a failure message is shown, so the dialog is
  // already idle at that point. SearchDone comes last.
  login_->setEnabled(false);
  refresh_->setEnabled(true);
  QApplication::restoreOverrideCursor();
  searching_ = false;
  if (!ok) ShowMessage(this, ToQString(text::kBroadcastFailed));
  emit SearchDone();
}

// Accepts even when no row was chosen; found_ is then false and the address and port keep their
// earlier values, so callers must test Found() first.
void CSearchDlg::OnLogin() {
  QTreeWidgetItem* row = selectedRow_ >= 0 ? list_->topLevelItem(selectedRow_) : nullptr;
  found_ = row != nullptr;
  if (row) {
    address_ = row->text(0);
    port_ = row->text(1).toInt();
  }
  accept();
}

void CSearchDlg::OnClose() {
  found_ = false;
  reject();
}

bool CSearchDlg::OnMessage(const platform::Message& message) {
  if (searching_) return false;  // dropped: the record is freed by the router
  return HandleDeviceEvent(message) >= 0;
}

}  // namespace shell
