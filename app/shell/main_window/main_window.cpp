#include "app/shell/main_window/main_window.h"

#include <QAbstractItemDelegate>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "app/shell/controls/art.h"
#include "app/shell/controls/button_ex.h"
#include "app/shell/controls/command_bar.h"
#include "app/shell/controls/menu_ex.h"
#include "app/shell/controls/tree_ctrl_ex.h"
#include "app/shell/device_list_restore.h"
#include "app/shell/main_window/main_window_logic.h"
#include "app/shell/program_state.h"
#include "app/shell/strings.h"
#include "app/shell/warnings.h"
#include "platform/time/time.h"

namespace shell {
namespace fs = std::filesystem;
namespace {

constexpr int kHiddenStartMs = 100;     // timer 1
constexpr int kRefreshMs = 60000;       // timer 3
constexpr int kStartupLoginsMs = 1000;  // timer 5
constexpr int kHookStartMs = 2000;      // the helper's start
constexpr int kHookRegisterMs = 2000;   // timer 4
const QColor kBackground(0, 37, 74);
// Ours: the list in memory is newer than the file, and stays so until a save
// works.
constexpr const char* kSaveDeviceXmlFailed = "Save device.xml failed!";

// What the start-up did in place of a damaged device list, for the one
// message; `lost` and `partlyRead` are what the list it loaded could not read.
std::string damagedListDone(const DamagedList& damaged, int lost, int partlyRead) {
  const std::string backupKept = damaged.backupKeptAs.string();
  if (damaged.fromBackup && backupKept.empty()) return "It was restored from its backup copy";
  std::vector<std::string> parts;
  if (damaged.fromBackup)
    parts.push_back("It was restored from its backup copy, which was damaged too and was kept as " +
                    backupKept);
  if (lost > 0) parts.push_back("Entries that could not be read were left out");
  if (partlyRead > 0) parts.push_back("Settings that could not be read took their default values");
  if (!damaged.fromBackup && !backupKept.empty())
    parts.push_back("The backup copy, which holds them whole, was kept as " + backupKept);
  std::string done;
  for (const std::string& part : parts) done += (done.empty() ? "" : ". ") + part;
  return done;
}

// The bitmaps' scale: their high-resolution look is the same picture drawn as
// much larger as the landscape X factor says.
float bitmapScale() {
  const ScreenFactors& f = CurrentScreenFactors();
  return UseHighResolutionBitmaps(f) ? f.landscapeX : 1.0f;
}

}  // namespace

CMainDlg::CMainDlg(MainWindowSetup setup, ProgramServices& services)
    : ShellDialog(&layouts::kMainDlg),
      folders_(std::move(setup.folders)),
      services_(services),
      settingsEnvironment_(std::move(setup.settingsEnvironment)),
      hiddenStart_(setup.hiddenStart),
      notification_(std::move(setup.notification)),
      vault_(folders_.passwordKey()),
      list_(document_, vault_),
      phone_(list_),
      lineBackend_(std::move(setup.line)),
      hookHelper_(std::move(setup.hookHelper)),
      hookSocket_(std::move(setup.hookSocket)) {
  setWindowTitle(QStringLiteral("Orbisview"));
  setSizeGripEnabled(true);
  resize(kDefaultScreenWidth, kDefaultScreenHeight);
  tree_ = new CTreeCtrlEx(this);
  tree_->setContextMenuPolicy(Qt::CustomContextMenu);
  BindControl(902, tree_);
  for (int i = 0; i < 5; ++i) {
    buttons_[i] = new CButtonEx(this);
    const int command = kCmdAddDevice + i;
    BindControl(command, buttons_[i]);
    connect(buttons_[i], &QAbstractButton::clicked, this, [this, command] { OnCommand(command); });
  }
  connect(tree_, &QTreeWidget::itemChanged, this,
          [this](QTreeWidgetItem* node) { onItemChanged(node); });
  connect(tree_->itemDelegate(), &QAbstractItemDelegate::closeEditor, this, [this] {
    labelEdit_ = false;
    if (QTreeWidgetItem* node = editNode_) {
      editNode_ = nullptr;
      node->setFlags(node->flags() & ~Qt::ItemIsEditable);
    }
  });
  connect(tree_, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* node) { OnTreeDblClk(node); });
  connect(tree_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    OnTreeContextMenu(tree_->itemAt(at), tree_->viewport()->mapToGlobal(at));
  });
  // A save may fail on any thread that changes the list; the word is shown
  // from the event loop, never from inside the change.
  list_.SetSaveFailureHandler([this] {
    QMetaObject::invokeMethod(
        this, [this] { ShowMessage(this, QString::fromUtf8(kSaveDeviceXmlFailed)); },
        Qt::QueuedConnection);
  });
  hiddenStartTimer_.setSingleShot(true);
  connect(&hiddenStartTimer_, &QTimer::timeout, this, [this] {
    if (!notification_->Shown()) HideIntoNotification();
  });
  connect(&refreshTimer_, &QTimer::timeout, this, [this] {
    if (services_.events) services_.events->RefreshMonitors();
    phone_.PublishNumbers();
  });
  startupTimer_.setSingleShot(true);
  connect(&startupTimer_, &QTimer::timeout, this, [this] {
    if (phone_.HookStarted()) {
      // The helper has had its time to start: it hears "register" now.
      phone_.AllowRegister();
      TakeMessageTarget();
      raise();
      activateWindow();
    }
    if (services_.events) services_.events->StartMonitors();
    phone_.PublishNumbers();  // monitored devices take no phone trigger
    startupDone_ = true;
  });
}

CMainDlg::~CMainDlg() {
  shutdown();
  if (services_.mainWindow == this) services_.mainWindow = nullptr;
}

bool CMainDlg::Start() {
  const float scale = bitmapScale();
  const QIcon icon(QPixmap::fromImage(art::DrawBitmap(400, scale)));
  setWindowIcon(icon);
  // Windows opened without a parent (the backup dialogs, messages such as the
  // damaged list's) take the application's icon, not this window's.
  QApplication::setWindowIcon(icon);
  std::error_code ec;
  fs::create_directories(folders_.temp(), ec);
  commands_ = new CommandBar(this, scale > 1.0f ? 194 : 193, scale,
                             {{kCmdSettings, QStringLiteral("Settings")},
                              {kCmdSearch, QStringLiteral("Search")},
                              {kCmdPictures, QStringLiteral("Pictures")},
                              {kCmdRecordings, QStringLiteral("Recordings")},
                              {kCmdEventLog, QStringLiteral("Event Log")},
                              {kCmdExit, QStringLiteral("Exit")}});
  commands_->onCommand = [this](int command) { OnCommand(command); };
  if (!notification_) notification_ = MakeTrayNotification(windowIcon());
  notification_->onActivated = [this] { ShowAgain(); };

  // A store that refuses a record may do so on any thread that writes one;
  // the user hears of it from the event loop, once.
  SetStoreRefusalSink([this] {
    QMetaObject::invokeMethod(
        this, [this] { tellStoreRefused(); }, Qt::QueuedConnection);
  });
  // A damaged media store is set aside before anything reads it.
  const fs::path damagedStore = SetAsideDamagedStore(folders_.mediaDatabase());
  chooseFolders();
  openDatabases();
  ProgramDatabases& db = Databases();
  if (!db.image.IsOpen() || !db.video.IsOpen() || !db.option.IsOpen() || !db.notify.IsOpen()) {
    // The screens write nothing into a closed store: this is the one word.
    tellStoreRefused();
  }
  listUnrecordedMedia();
  if (!damagedStore.empty()) tellStoreRebuilt(damagedStore);
  const ProgramSettings settings = ReadProgramSettings(folders_.config);
  tree_->CreateBoldFont(settings.fontFace, CurrentScreenFactors().dpi);
  // Without a backup folder there is no backup copy.
  if (!folders_.backup.empty()) {
    fs::create_directories(folders_.backup, ec);
    if (!fs::is_directory(folders_.backup, ec)) folders_.backup.clear();
  }
  services_.mainWindow = this;
  DamagedList damagedList;
  RestoreDeviceXml(folders_, &damagedList);

  for (int i = 0; i < 5; ++i) buttons_[i]->LoadBitmapStrip(300 + i, scale, 2);
  tree_->SetBackgroundBitmap(186, scale);
  treeImages_ = art::ImageList(scale > 1.0f ? 188 : 187, scale);
  if (!treeImages_.empty()) tree_->setIconSize(treeImages_.front().size());

  if (!document_.Load(folders_.deviceXml()) || !list_.LoadTreeFromXml()) {
    // Nothing after this runs on a list that is not there.
    ShowMessage(nullptr, ToQString(text::kLoadDeviceXmlFailed));
    return false;
  }
  loaded_ = true;
  if (!damagedList.keptAs.empty()) {
    // The kept file holds what could not be read; the list goes on without
    // it, so the next start loads whole and says nothing.
    const std::string done =
        damagedListDone(damagedList, list_.LostItems(), list_.PartlyReadItems());
    list_.DropUnreadParts();
    TellDamagedFile("device list", done, damagedList.keptAs);
  }
  buildTree();
  if (QTreeWidgetItem* root = tree_->topLevelItem(0)) root->setExpanded(true);
  if (list_.ActiveId() > list_.ItemCount()) list_.SetActiveId(1);
  if (QTreeWidgetItem* active = TreeItemOf(list_.Item(list_.ActiveId()))) {
    tree_->scrollToItem(active);
    tree_->setCurrentItem(active);
  }
  layoutReady_ = true;
  // The phone line (none: the program works on without it) and the hook
  // helper where it is installed; the helper is given two seconds to start,
  // then the start-up timer registers with it.
  phone_.Open(lineBackend_ ? std::move(lineBackend_) : MakeNoLineBackend(), hookHelper_,
              hookSocket_);
  const uint32_t startupMs =
      phone_.HookStarted() ? kHookStartMs + kHookRegisterMs : kStartupLoginsMs;
  // The timers run on the platform's clock, which tests speed up.
  hiddenStartTimer_.setInterval(static_cast<int>(platform::realWaitMs(kHiddenStartMs)));
  refreshTimer_.setInterval(static_cast<int>(platform::realWaitMs(kRefreshMs)));
  startupTimer_.setInterval(static_cast<int>(platform::realWaitMs(startupMs)));
  startupTimer_.start();
  if (hiddenStart_) hiddenStartTimer_.start();
  if (services_.playbackInitial) {
    services_.playbackInitial();
    playbackUp_ = true;
  }
  if (services_.events) refreshTimer_.start();
  // The main window is the message target from the start: it may never be
  // shown before the first event arrives.
  TakeMessageTarget();
  UpdateCommands();
  started_ = true;
  return true;
}

int CMainDlg::Run() {
  QEventLoop loop;
  connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
  // A hidden start never shows the window before the user asks for it.
  if (!hiddenStart_) show();
  if (!shutDown_) loop.exec();
  return result();
}

void CMainDlg::chooseFolders() {
  MediaPlaces places = CurrentMediaPlaces();
  places.database = folders_.mediaDatabase();
  SetMediaPlaces(places);
  CMediaDatabase paths;
  PathRecord stored;
  bool have = false;
  if (paths.Open(kPathDatabase, false) && paths.Count() > 0) {
    have = paths.ReadRecord(kReadFirst, 0, stored);
    paths.ReadRecord(kReadNext, 0, stored);
  }
  const StorageFolders f = ChooseStorageFolders(have ? &stored : nullptr, folders_.program);
  Program().imageFolder = f.image;
  Program().videoFolder = f.video;
  Program().changedFolders = f.changed;
  PublishStorageFolders();
}

void CMainDlg::openDatabases() {
  ProgramDatabases& db = Databases();
  db.image.Reopen(kImageDatabase, true);
  db.video.Reopen(kVideoDatabase, true);
  Program().options = OptionRecord{};
  if (db.option.Reopen(kOptionDatabase, false) && db.option.Count() > 0) {
    db.option.ResetPosition();
    if (!db.option.ReadRecord(kReadFirst, 0, Program().options)) Program().options = {};
  }
  OptionRecord& options = Program().options;
  options.preTime = EventTimeOrDefault(options.preTime);
  options.postTime = EventTimeOrDefault(options.postTime);
  db.notify.Reopen(kNotifyDatabase, true);
}

void CMainDlg::listUnrecordedMedia() {
  // Files without a record are what a store that refused their records (or
  // was damaged) left behind; every start lists them, so nothing the user
  // recorded stays out of reach once the store takes writes again.
  ProgramDatabases& db = Databases();
  if (!db.image.IsOpen() || !db.video.IsOpen()) return;
  const ProgramValues& program = Program();
  const int added =
      AddMissingMediaRecords(db.image, db.video, {program.imageFolder, folders_.defaultImage()},
                             {program.videoFolder, folders_.defaultVideo()});
  if (added == 0) return;
  db.image.Reopen(kImageDatabase, true);
  db.video.Reopen(kVideoDatabase, true);
}

void CMainDlg::tellStoreRefused() {
  if (storeRefusalTold_) return;
  storeRefusalTold_ = true;
  ShowMessage(nullptr, QStringLiteral("The media database cannot be written. New recordings, "
                                      "downloads and snapshots are saved, but they are listed "
                                      "only at the next start after it can be written again."));
}

void CMainDlg::tellStoreRebuilt(const fs::path& damagedStore) {
  // Said once: the next start finds the rebuilt store sound.
  TellDamagedFile("media database",
                  "The lists of recordings and pictures were rebuilt from the files found",
                  damagedStore);
}

QIcon CMainDlg::iconFor(const TreeItem& item) const {
  QIcon icon;
  if (item.image < treeImages_.size()) icon.addPixmap(treeImages_[item.image], QIcon::Normal);
  if (item.selectedImage < treeImages_.size())
    icon.addPixmap(treeImages_[item.selectedImage], QIcon::Selected);
  return icon;
}

void CMainDlg::addNode(TreeItem& item, QTreeWidgetItem* parent) {
  auto* node = new QTreeWidgetItem({ToQString(item.title)});
  node->setIcon(0, iconFor(item));
  node->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(&item)));
  if (parent)
    parent->addChild(node);
  else
    tree_->addTopLevelItem(node);
  nodes_[&item] = node;
  for (TreeItem* child : item.children) addNode(*child, node);
}

void CMainDlg::buildTree() {
  tree_->clear();
  nodes_.clear();
  for (TreeItem* top : list_.TopLevel()) addNode(*top, nullptr);
}

QTreeWidgetItem* CMainDlg::InsertTreeItem(TreeItem& item) {
  QTreeWidgetItem* parent = item.parent ? TreeItemOf(item.parent) : nullptr;
  addNode(item, parent);
  return TreeItemOf(&item);
}

void CMainDlg::RemoveTreeItem(TreeItem& item) {
  QTreeWidgetItem* node = TreeItemOf(&item);
  if (!node) return;
  std::vector<QTreeWidgetItem*> below{node};
  for (size_t i = 0; i < below.size(); ++i) {
    nodes_.erase(ItemOf(below[i]));
    for (int c = 0; c < below[i]->childCount(); ++c) below.push_back(below[i]->child(c));
  }
  if (editNode_ && std::find(below.begin(), below.end(), editNode_) != below.end())
    editNode_ = nullptr;
  delete node;
}

void CMainDlg::EditItemTitle(TreeItem& item) {
  QTreeWidgetItem* node = TreeItemOf(&item);
  if (!node || item.kind != kKindFolder) return;  // devices and groups refuse the edit
  tree_->scrollToItem(node);
  tree_->setCurrentItem(node);
  tree_->setFocus();
  node->setFlags(node->flags() | Qt::ItemIsEditable);
  editNode_ = node;
  labelEdit_ = true;
  tree_->editItem(node, 0);
}

void CMainDlg::onItemChanged(QTreeWidgetItem* node) {
  // Only the text of a label edit counts: icons and texts set by the program
  // change items too.
  if (!labelEdit_ || node != editNode_) return;
  TreeItem* item = ItemOf(node);
  if (item && services_.treeEditing)
    services_.treeEditing->EndLabelEdit(*this, *item, node->text(0));
}

void CMainDlg::RefreshItemLook(TreeItem& item) {
  if (QTreeWidgetItem* node = TreeItemOf(&item)) {
    node->setIcon(0, iconFor(item));
    node->setText(0, ToQString(item.title));
  }
}

QTreeWidgetItem* CMainDlg::TreeItemOf(const TreeItem* item) const {
  auto it = nodes_.find(item);
  return it == nodes_.end() ? nullptr : it->second;
}

TreeItem* CMainDlg::ItemOf(const QTreeWidgetItem* node) {
  return node ? reinterpret_cast<TreeItem*>(node->data(0, Qt::UserRole).value<quintptr>())
              : nullptr;
}

TreeItem* CMainDlg::SelectedItem() const {
  return ItemOf(tree_->currentItem());
}

CButtonEx* CMainDlg::Button(int command) const {
  const int i = command - kCmdAddDevice;
  return i >= 0 && i < 5 ? buttons_[i] : nullptr;
}

void CMainDlg::UpdateCommands() {
  for (CButtonEx* button : buttons_) button->setEnabled(services_.treeEditing != nullptr);
  if (!commands_) return;
  auto listCommand = [&](int command, const CMediaDatabase& db) {
    commands_->EnableCommand(command, services_.events && db.IsOpen() && db.Count() > 0);
  };
  listCommand(kCmdPictures, Databases().image);
  listCommand(kCmdRecordings, Databases().video);
  listCommand(kCmdEventLog, Databases().notify);
}

void CMainDlg::RelayoutExtras(Orientation) {
  if (commands_) commands_->PlaceAtBottom();
}

void CMainDlg::resizeEvent(QResizeEvent* event) {
  // The main window's client area is the screen every other window scales to.
  SetCurrentScreen(event->size().width(), event->size().height(), logicalDpiX());
  ShellDialog::resizeEvent(event);
}

void CMainDlg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), kBackground);
}

void CMainDlg::keyPressEvent(QKeyEvent* event) {
  // Enter and Escape never close the main window. (A folder title being
  // edited in place takes them first: the editor has the focus.)
  const int key = event->key();
  if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
    event->accept();
    return;
  }
  ShellDialog::keyPressEvent(event);
}

void CMainDlg::closeEvent(QCloseEvent* event) {
  // The title bar's close hides the program; command 913 ends it.
  event->ignore();
  HideIntoNotification();
}

void CMainDlg::changeEvent(QEvent* event) {
  ShellDialog::changeEvent(event);
  // Restored by the user from the minimised state that stood for the
  // notification.
  if (event->type() == QEvent::WindowStateChange && hidden_ && !isMinimized() && isVisible() &&
      !notification_->Shown())
    hidden_ = false;
}

void CMainDlg::HideIntoNotification() {
  if (hidden_) return;
  if (!notification_->Shown() && notification_->Add()) {
    hide();
    hidden_ = true;
    return;
  }
  // Without a system tray the window is minimised, to come back as usual.
  hidden_ = true;
  showMinimized();
}

void CMainDlg::ShowAgain() {
  hidden_ = false;
  notification_->Remove();
  showNormal();
  raise();
  activateWindow();
  tree_->setFocus();
}

void CMainDlg::OnCommand(int command) {
  switch (command) {
    case kCmdAddDevice:
    case kCmdAddGroup:
    case kCmdAddFolder:
    case kCmdProperties:
    case kCmdDelete:
      if (services_.treeEditing) services_.treeEditing->OnCommand(*this, command);
      break;
    case kCmdSettings:
      onSettings();
      break;
    case kCmdSearch:
      onSearch();
      break;
    case kCmdPictures:
    case kCmdRecordings:
    case kCmdEventLog:
      if (!commands_->IsCommandEnabled(command)) break;
      if (services_.events) services_.events->RunListScreen(*this, command);
      UpdateCommands();
      break;
    case kCmdExit:
      if (AskOkCancel(this, ToQString(text::kInquireCaption),
                      ToQString(text::kCloseWindowQuestion)))
        done(QDialog::Accepted);
      break;
    default:
      break;
  }
}

int CMainDlg::RunChild(QDialog& child) {
  busy_ = true;
  return child.exec();
}

bool CMainDlg::AcceptedInside(const ShellDialog& child, int result) {
  if (!child.AcceptedEvent() || result == QDialog::Accepted || !services_.events) return false;
  busy_ = false;
  services_.events->OpenAcceptedDevice();
  return true;
}

void CMainDlg::AfterChild() {
  phone_.PublishNumbers();
  TakeMessageTarget();
  busy_ = false;
  if (services_.events) services_.events->RefreshMonitors();
  tree_->setFocus();
}

void CMainDlg::onSettings() {
  CSettingsDlg dialog(settingsEnvironment_(), this);
  ProgramValues& program = Program();
  dialog.imageFolder = QString::fromStdString(program.imageFolder.string());
  dialog.videoFolder = QString::fromStdString(program.videoFolder.string());
  dialog.options = program.options;
  const int result = RunChild(dialog);
  if (AcceptedInside(dialog, result)) return;
  if (result == QDialog::Accepted) {
    StorageFolders folders{program.imageFolder, program.videoFolder, program.changedFolders};
    ApplyChosenFolders(folders, dialog.imageFolder, dialog.videoFolder);
    program.imageFolder = folders.image;
    program.videoFolder = folders.video;
    program.changedFolders = folders.changed;
    PublishStorageFolders();
    program.options = dialog.options;
    if (dialog.OptionsChanged() && Databases().option.IsOpen())
      Databases().option.WriteRecord(program.options, false);
    if (!(program.options.optionFlags & kOptionPlaySound))
      common::PlayWaveFile(program.eventSound, nullptr);
  }
  AfterChild();
}

void CMainDlg::onSearch() {
  CSearchDlg dialog(this, services_.lanSearch);
  dialog.SetLoginAvailable(services_.treeEditing != nullptr);
  const int result = RunChild(dialog);
  if (AcceptedInside(dialog, result)) return;
  if (result == QDialog::Accepted && dialog.Found() && services_.treeEditing)
    services_.treeEditing->AddFoundDevice(*this, dialog.Address(), dialog.Port());
  AfterChild();
}

void CMainDlg::OnTreeDblClk(QTreeWidgetItem* node) {
  TreeItem* item = ItemOf(node);
  if (!item || item->kind == kKindFolder) return;  // the tree opens or closes folders
  if (item->kind == kKindGroup) {
    auto& group = static_cast<GroupItem&>(*item);
    if (!GroupFitsLogins(group, list_, MonitorCount())) {
      ShowMessage(this, ToQString(text::kLoginPlusMonitorLimit));
      return;
    }
  } else if (!static_cast<DeviceItem&>(*item).monitor && MonitorCount() >= kMaxLogins) {
    // A single device needs a login of its own beside the monitors as a
    // group's members do (a monitored one gives its monitor login up instead).
    ShowMessage(this, ToQString(text::kLoginPlusMonitorLimit));
    return;
  }
  if (!services_.openLiveView) {
    Warn("the live view is not part of this build");
    return;
  }
  if (item->kind == kKindDevice) {
    auto& device = static_cast<DeviceItem&>(*item);
    if (device.monitor && services_.events) services_.events->PauseMonitor(device);
  } else {
    auto& group = static_cast<GroupItem&>(*item);
    group.openCount = 0;
    group.openReserved = 0;
    std::fill(std::begin(group.openMembers), std::end(group.openMembers), nullptr);
    for (DeviceItem* device : GroupDevices(group, list_)) {
      if (device->monitor && services_.events) services_.events->PauseMonitor(*device);
      group.openMembers[group.openCount++] = device;
    }
  }
  OpenShowDlg(*item);
}

void CMainDlg::OpenShowDlg(TreeItem& item) {
  if (!services_.openLiveView) return;
  busy_ = true;
  const LiveViewOutcome outcome = services_.openLiveView(*this, item);
  TakeMessageTarget();
  busy_ = false;
  ProgramDatabases& db = Databases();
  if (outcome.savedSnapshot && db.image.IsOpen()) db.image.Reopen(kImageDatabase, true);
  if (outcome.savedRecording && db.video.IsOpen()) db.video.Reopen(kVideoDatabase, true);
  UpdateCommands();
  if (services_.events) {
    services_.events->ResumeMonitors();
    services_.events->RefreshMonitors();
  }
  phone_.PublishNumbers();
}

void CMainDlg::OnTreeContextMenu(QTreeWidgetItem* node, const QPoint& globalPos) {
  TreeItem* item = ItemOf(node);
  if (!item || item->kind != kKindDevice) return;
  auto& device = static_cast<DeviceItem&>(*item);
  CMenuEx menu(this);
  QAction* monitor = menu.AppendItem(kCmdMonitor, QStringLiteral("&Monitor"));
  monitor->setCheckable(true);
  monitor->setChecked(device.monitor != 0);
  EventScreens* events = services_.events;
  monitor->setEnabled(events != nullptr);
  if (menu.exec(globalPos) == monitor && events) events->ToggleMonitor(device);
  if (events) events->RefreshMonitors();
}

void CMainDlg::onPhoneTrigger(const platform::Message& message) {
  if (hidden_) ShowAgain();
  const int answer = HandlePhoneTrigger(message);
  if (answer != 1) tree_->setFocus();
}

bool CMainDlg::OnMessage(const platform::Message& message) {
  if (message.msg == WM_PHONE_TRIGGER) {
    if (busy_ || !services_.events) return false;
    onPhoneTrigger(message);
    return true;
  }
  // Device events wait for the start-up monitors and are left to a running
  // child; nobody takes them before the monitoring code is there.
  if (message.msg != WM_DEVICE_EVENT || busy_ || !startupDone_ || !services_.events) return false;
  if (hidden_) ShowAgain();
  const int answer = HandleDeviceEvent(message);
  if (answer != 1 && answer != 2) tree_->setFocus();
  return true;
}

void CMainDlg::OnEventAccepted() {
  if (services_.events) services_.events->OpenAcceptedDevice();
}

void CMainDlg::done(int result) {
  shutdown();
  ShellDialog::done(result);
}

void CMainDlg::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  SetStoreRefusalSink(nullptr);
  hiddenStartTimer_.stop();
  refreshTimer_.stop();
  startupTimer_.stop();
  if (notification_) notification_->Remove();
  phone_.Close();
  ProgramValues& program = Program();
  common::PlayWaveFile(program.eventSound, nullptr);
  if (loaded_) {
    const TreeItem* selected = SelectedItem();
    const int selectedId = selected ? selected->id : 0;
    tree_->clear();
    nodes_.clear();
    if (!list_.SaveAtExit(folders_, selectedId))
      ShowMessage(nullptr, QString::fromUtf8(kSaveDeviceXmlFailed));
    loaded_ = false;
  }
  monitors_.clear();
  if (started_ && program.changedFolders) {
    CMediaDatabase paths;
    if (paths.Open(kPathDatabase, false)) {
      PathRecord record;
      record.imageFolder = program.imageFolder.string();
      record.videoFolder = program.videoFolder.string();
      for (int which : {kPathImage, kPathVideo}) {
        if (!(program.changedFolders & which)) continue;
        record.which = which;
        paths.WriteRecord(record, false);
      }
      program.changedFolders = 0;
    }
  }
  if (playbackUp_ && services_.playbackClose) services_.playbackClose();
  playbackUp_ = false;
  // The program ends with the main window; the shared databases close with it.
  ProgramDatabases& db = Databases();
  for (CMediaDatabase* d : {&db.image, &db.video, &db.option, &db.notify}) d->Close();
}

void RunMainWindow(MainWindowSetup setup, ProgramServices& services) {
  CMainDlg window(std::move(setup), services);
  if (window.Start())
    window.Run();
  else
    window.done(QDialog::Rejected);
}

}  // namespace shell
