// The main window (CMainDlg): the device tree with its five buttons and the
// command bar, the home of the device list and the media databases, and the
// caller of every other screen.
//
// Start() runs the start-up road (folders, databases, restore rule, the device
// list and its tree); Run() shows the window and returns when it has closed,
// after the closing road (device list, backup copy and changed folders written).
// Closing the window hides it into the taskbar notification; command 913 ends
// the program.
//
// The screens built on top of it (live view, monitoring, tree editing and the
// list screens) come with the program's services. A command whose screen is
// not there is disabled: nothing pretends to work.
#pragma once

#include <QTimer>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "app/shell/app_folders.h"
#include "app/shell/device_list.h"
#include "app/shell/dialogs/lan_search.h"
#include "app/shell/dialogs/settings_dialog.h"
#include "app/shell/main_window/notification.h"
#include "app/shell/password_vault.h"
#include "app/shell/phone/phone_link.h"
#include "app/shell/program_services.h"
#include "app/shell/shell_dialog.h"
#include "app/shell/xml_document.h"

class QTreeWidgetItem;

namespace shell {

class CButtonEx;
class CMainDlg;
class CTreeCtrlEx;
class CommandBar;

// Command ids: the buttons under the tree, the command bar, the tree's menu.
enum MainCommand : int {
  kCmdAddDevice = 903,
  kCmdAddGroup = 904,
  kCmdAddFolder = 905,
  kCmdProperties = 906,
  kCmdDelete = 907,
  kCmdSettings = 908,
  kCmdSearch = 909,
  kCmdPictures = 910,
  kCmdRecordings = 911,
  kCmdEventLog = 912,
  kCmdExit = 913,
  kCmdMonitor = 920,
};

struct MainWindowSetup {
  AppFolders folders;
  bool hiddenStart = false;  // the application's show flag was 0
  // Null: the system tray, or minimising where the desktop has none.
  std::unique_ptr<Notification> notification;
  // The settings dialog's folder roots and system actions; the tests give
  // their own.
  std::function<SettingsEnvironment()> settingsEnvironment = DefaultSettingsEnvironment;
  // The telephone line (null: no line) and the phone-hook helper program
  // (empty or missing: not installed) with its socket.
  std::unique_ptr<LineBackend> line;
  std::filesystem::path hookHelper;
  std::filesystem::path hookSocket;
};

class CMainDlg : public ShellDialog {
  Q_OBJECT

 public:
  CMainDlg(MainWindowSetup setup, ProgramServices& services);
  ~CMainDlg() override;

  // The start-up road. False when the device list did not load: the user has
  // been told and the window closes at once.
  bool Start();
  // Shows the window and returns when it has closed (it may hide meanwhile).
  int Run();

  DeviceList& List() { return list_; }
  CTreeCtrlEx* Tree() const { return tree_; }
  CommandBar* Commands() const { return commands_; }
  CButtonEx* Button(int command) const;
  QTreeWidgetItem* TreeItemOf(const TreeItem* item) const;
  static TreeItem* ItemOf(const QTreeWidgetItem* node);
  // The item that is selected, or null.
  TreeItem* SelectedItem() const;
  // Inserts a record the list already holds as the last child of its parent.
  QTreeWidgetItem* InsertTreeItem(TreeItem& item);
  // Takes an item's node (and those below it) out of the tree before the
  // list deletes the record.
  void RemoveTreeItem(TreeItem& item);
  // Starts the in-place edit of a folder's title (other kinds refuse it).
  void EditItemTitle(TreeItem& item);
  bool EditingLabel() const { return labelEdit_; }
  PhoneLink& Phone() { return phone_; }
  ProgramServices& Services() { return services_; }
  // Shows a record's images again (the monitored look changes them).
  void RefreshItemLook(TreeItem& item);
  const AppFolders& Folders() const { return folders_; }

  // Monitored devices (the monitor map) and their number.
  std::vector<DeviceItem*>& Monitors() { return monitors_; }
  int MonitorCount() const { return static_cast<int>(monitors_.size()); }

  bool Busy() const { return busy_; }
  bool Hidden() const { return hidden_; }
  bool StartupDone() const { return startupDone_; }

  void OnCommand(int command);
  void OnTreeDblClk(QTreeWidgetItem* node);
  void OpenShowDlg(TreeItem& item);
  // The tree's menu for a device at `globalPos`.
  void OnTreeContextMenu(QTreeWidgetItem* node, const QPoint& globalPos);

  // The child-dialog protocol: run `child` with the busy flag set; then
  // RunChildEnd: when an event was accepted inside it (and it did not end
  // with OK) the accept action runs and it returns true; otherwise the main
  // window takes the message target back and the monitors are refreshed.
  int RunChild(QDialog& child);
  bool AcceptedInside(const ShellDialog& child, int result);
  void AfterChild();

  // Into the taskbar notification (or minimised) and back.
  void HideIntoNotification();
  void ShowAgain();
  // Enables a command only when its screen exists and, for the list screens,
  // when its database has records.
  void UpdateCommands();

  void done(int result) override;

 protected:
  void RelayoutExtras(Orientation orientation) override;
  bool OnMessage(const platform::Message& message) override;
  void OnEventAccepted() override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void openDatabases();
  void listUnrecordedMedia();
  void tellStoreRefused();
  void tellStoreRebuilt(const std::filesystem::path& damagedStore);
  void chooseFolders();
  void buildTree();
  void addNode(TreeItem& item, QTreeWidgetItem* parent);
  QIcon iconFor(const TreeItem& item) const;
  void onSettings();
  void onSearch();
  void onPhoneTrigger(const platform::Message& message);
  void onItemChanged(QTreeWidgetItem* node);
  void shutdown();

  AppFolders folders_;
  ProgramServices& services_;
  std::function<SettingsEnvironment()> settingsEnvironment_;
  bool hiddenStart_;
  std::unique_ptr<Notification> notification_;
  PasswordVault vault_;
  CXmlDocument document_;
  DeviceList list_;
  PhoneLink phone_;
  std::unique_ptr<LineBackend> lineBackend_;
  std::filesystem::path hookHelper_;
  std::filesystem::path hookSocket_;

  CTreeCtrlEx* tree_ = nullptr;
  std::array<CButtonEx*, 5> buttons_{};
  CommandBar* commands_ = nullptr;
  std::vector<QPixmap> treeImages_;
  std::unordered_map<const TreeItem*, QTreeWidgetItem*> nodes_;
  std::vector<DeviceItem*> monitors_;

  QTimer hiddenStartTimer_;  // timer 1: into the notification after start-up
  QTimer refreshTimer_;      // timer 3: restart monitors that reported an event
  QTimer startupTimer_;      // timer 5: the start-up monitor logins

  bool started_ = false;  // the start-up road ran to its end
  bool loaded_ = false;   // the device list is loaded
  bool playbackUp_ = false;
  bool busy_ = false;
  bool hidden_ = false;
  bool startupDone_ = false;
  bool layoutReady_ = false;
  bool shutDown_ = false;
  bool labelEdit_ = false;         // a folder title is being edited in place
  bool storeRefusalTold_ = false;  // once a session
  QTreeWidgetItem* editNode_ = nullptr;
};

// Runs the main window for the application object until it closes.
void RunMainWindow(MainWindowSetup setup, ProgramServices& services);

}  // namespace shell
