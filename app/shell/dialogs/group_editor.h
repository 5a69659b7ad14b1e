// The group editor (CMultiDeviceDlg): a group's name, its devices (at most
// four, ticked in a copy of the device tree) and the seconds each device stays
// on screen when the group is shown in sequence.
//
// The caller fills the name, members and switch time, runs the dialog and reads
// them back with the result: 1 the group is to be stored (Apply), 0 not. Both
// buttons close the dialog, so exec() always ends with reject(). An event
// accepted while the dialog is open ends it with the accepted-event flag and
// result 1: the caller stores the group as after Apply.
#pragma once

#include <QString>
#include <memory>
#include <vector>

#include "app/shell/device_list.h"
#include "app/shell/dialogs/group_ticks.h"
#include "app/shell/shell_dialog.h"

class QLineEdit;
class QTreeWidget;
class QTreeWidgetItem;

namespace shell {

inline constexpr int kMinSequenceSeconds = 5;
inline constexpr int kMaxSequenceSeconds = 60;

class CMultiDeviceDlg : public ShellDialog {
  Q_OBJECT

 public:
  CMultiDeviceDlg(const DeviceList& list, QWidget* parent = nullptr);
  ~CMultiDeviceDlg() override;

  // In and out.
  QString name = QStringLiteral("New Multi-Device");
  std::vector<uint16_t> members;
  int switchTime = kMinSequenceSeconds;
  int layoutIndex = 0;  // "Switch": the only arrangement this program makes
  // Out.
  int result = 0;

  // Apply (1109) and Cancel (1110).
  void OnApply();
  void OnCancel();
  QTreeWidgetItem* TreeItemOf(int id) const;
  QTreeWidget* Tree() const { return tree_; }
  QLineEdit* SecondsEdit() const { return seconds_; }
  const GroupTicks& Ticks() const { return ticks_; }

  void done(int r) override;

 protected:
  void SetUpDialog() override;
  bool OnMessage(const platform::Message& message) override;
  void OnEventAccepted() override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void fillTree();
  // The seconds edit's number when Apply would take it, else 0.
  int typedSeconds() const;
  void onItemChanged(QTreeWidgetItem* item);
  void showTicks();

  const DeviceList& list_;
  GroupTicks ticks_;
  QLineEdit* name_ = nullptr;
  QLineEdit* seconds_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  QTreeWidgetItem* items_[kItemTableSize] = {};
  bool showing_ = false;  // ticks being copied into the tree
  bool closed_ = false;
};

}  // namespace shell
