// The event log (CNotifyLogDlg): the events of the Notify database, newest
// first, each a device event ("Monitor") or a phone trigger ("Phone"). Entries
// are deleted by their sequence number; a device event's channel may be backed
// up (downloaded) around the event's time.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <cstdint>
#include <vector>

#include "app/shell/shell_dialog.h"

namespace screens {

class CNotifyLogDlg : public shell::ShellDialog {
  Q_OBJECT

 public:
  explicit CNotifyLogDlg(QWidget* parent = nullptr);

  QTreeWidget* List() const { return list_; }
  QComboBox* Channels() const { return channels_; }
  const std::vector<uint16_t>& Masks() const { return masks_; }
  int SelectedRow() const { return selected_; }

  void OnSelect(int row);
  void OnBackup();
  void OnDelete();
  void OnDeleteAll();
  void FillList();

 protected:
  void SetUpDialog() override;
  void RelayoutExtras(shell::Orientation orientation) override;
  bool OnMessage(const platform::Message& message) override;

 private:
  void setColumnWidths();
  QTreeWidget* list_;
  QLabel* channelLabel_;
  QComboBox* channels_;
  QPushButton* backup_;
  QPushButton* delete_;
  QPushButton* deleteAll_;
  QPushButton* close_;
  std::vector<uint16_t> masks_;  // the channel mask of every row
  int selected_ = -1;
};

}  // namespace screens
