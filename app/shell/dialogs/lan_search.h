// The LAN device search (CSearchDlg): finds devices on the local network by the
// live engine's broadcast search and lists their address, port and kind. The
// user picks one and presses Login; the caller then adds that device.
//
// The search blocks for as long as the engine listens for answers (seconds), so
// it runs on a thread of its own; the list fills when it ends. Device events are
// ignored while it runs.
#pragma once

#include <QString>
#include <functional>
#include <thread>
#include <vector>

#include "app/shell/dialogs/search_records.h"
#include "app/shell/shell_dialog.h"

class QPushButton;
class QTreeWidget;

namespace shell {

// One broadcast search into `records` (room for `count` records of
// kSearchRecordBytes); `count` receives the number found. 1 on success. The
// program passes Viewhub's LiveSearchBroadcast.
using SearchFunction = std::function<int(void* records, long& count)>;

class CSearchDlg : public ShellDialog {
  Q_OBJECT

 public:
  explicit CSearchDlg(QWidget* parent = nullptr, SearchFunction search = {});
  ~CSearchDlg() override;

  // Without a way to add the chosen device Login is never enabled.
  void SetLoginAvailable(bool available) { loginAvailable_ = available; }

  // After an accept(): whether a device was chosen, and its address and port.
  bool Found() const { return found_; }
  const QString& Address() const { return address_; }
  int Port() const { return port_; }
  bool Searching() const { return searching_; }

  void OnRefresh();  // 1203
  void OnLogin();    // 1204
  void OnClose();    // 1205
  QTreeWidget* List() const { return list_; }
  QPushButton* LoginButton() const { return login_; }
  QPushButton* RefreshButton() const { return refresh_; }

 signals:
  // A search ended and its rows are listed (or its failure was shown).
  void SearchDone();

 protected:
  void SetUpDialog() override;
  void RelayoutExtras(Orientation orientation) override;
  bool OnMessage(const platform::Message& message) override;

 private:
  void searchEnded(bool ok, std::vector<FoundDevice> found);
  void setColumnWidths(Orientation orientation);

  SearchFunction search_;
  std::thread worker_;
  QTreeWidget* list_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QPushButton* login_ = nullptr;
  QPushButton* close_ = nullptr;
  bool loginAvailable_ = true;
  bool searching_ = false;
  bool found_ = false;
  QString address_;
  int port_ = 0;
  int selectedRow_ = -1;
};

}  // namespace shell
