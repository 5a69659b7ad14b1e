// The video option dialog (COptionDlg): the resolution and quality of the
// stream the live view's active pane shows. Apply sends only what changed.
#pragma once

#include <QString>

#include "app/shell/shell_dialog.h"

class QComboBox;
class QPushButton;

namespace live {

class COptionDlg : public shell::CBaseDlg {
  Q_OBJECT

 public:
  COptionDlg(QWidget* parent, int session, unsigned modelCode);

  // False when the device's settings could not be read: the dialog then
  // closes at once.
  bool Loaded() const { return loaded_; }
  void OnApply();
  QComboBox* Resolution() const { return resolution_; }
  QComboBox* Quality() const { return quality_; }
  QPushButton* ApplyButton() const { return apply_; }
  // What Apply sent (empty: nothing), for the caller and the tests.
  const std::string& SentText() const { return sent_; }
  // An event backup answered in a popup while the dialog was open: the
  // dialog closed and leaves the backup of this event to the live view.
  bool BackupAsked() const { return backupAsked_; }
  int EventSlot() const { return eventSlot_; }
  const DeviceEventRecord& EventRecord() const { return eventRecord_; }

 protected:
  void SetUpDialog() override;
  bool OnMessage(const platform::Message& message) override;
  void OnEventBackup(int slot, const DeviceEventRecord* record) override;

 private:
  void load();

  int session_;
  unsigned modelCode_;
  int codec_ = 2;
  int currentResolution_ = 0;
  int currentQuality_ = 0;
  bool legacy_ = false;
  bool loaded_ = false;
  std::string sent_;
  bool backupAsked_ = false;
  int eventSlot_ = 0;
  DeviceEventRecord eventRecord_{};
  QComboBox* resolution_ = nullptr;
  QComboBox* quality_ = nullptr;
  QPushButton* apply_ = nullptr;
};

}  // namespace live
