// The recorder's disk and event search, opened from the live view's search
// key for the device of the active pane: CSearchHddDlg chooses a disk,
// CSearchListDlg pages through that disk's event list ten rows at a time and
// plays an event on the recorder (into the live stream) or asks for its
// backup.
#pragma once

#include <QComboBox>
#include <QPushButton>
#include <QTreeWidget>
#include <array>
#include <functional>

#include "app/shell/device_items.h"
#include "app/shell/shell_dialog.h"
#include "viewhub/viewhub.h"

namespace screens {

// Results besides 0.
inline constexpr int kSearchMonitorLogin = 1;  // an event was accepted
inline constexpr int kSearchEventBackup = 2;   // an event backup was asked for
inline constexpr int kSearchBackup = 2203;     // Backup of a row

// The combo text of a disk number.
QString DiskName(int disk);

// The query record of the recorder searches: the device's own login.
NetworkBkQueryRecord SearchQueryFor(const shell::DeviceItem& device);

// The live view's search key for the device of its active pane: the disk
// dialog, then (on List) the event list of the chosen disk, then what the
// list asked for: a backup of a row, or an event backup of an event answered
// meanwhile. The caller pauses its live delivery around it and takes the
// message target back afterwards. Returns kSearchMonitorLogin when an event
// was accepted inside (the caller queues that device's login), else 0.
int RemoteSearch(shell::ShellDialog& view, shell::DeviceItem& device,
                 std::function<void()> stopRecorderPlayback);

class CSearchHddDlg : public shell::CBaseDlg {
  Q_OBJECT

 public:
  explicit CSearchHddDlg(shell::DeviceItem& device, QWidget* parent = nullptr);

  int Result() const { return result_; }
  int ChosenDisk() const { return disk_; }
  QComboBox* Disks() const { return disks_; }
  QPushButton* ListButton() const { return list_; }
  int EventSlot() const { return eventSlot_; }
  const DeviceEventRecord& EventRecord() const { return eventRecord_; }

  void OnList();

 protected:
  void SetUpDialog() override;
  bool OnMessage(const platform::Message& message) override;

 private:
  shell::DeviceItem& device_;
  QComboBox* disks_;
  QPushButton* list_;
  QPushButton* cancel_;
  int result_ = 0;
  int disk_ = 255;
  int eventSlot_ = 0;
  DeviceEventRecord eventRecord_{};
};

class CSearchListDlg : public shell::CBaseDlg {
  Q_OBJECT

 public:
  // `stopRecorderPlayback`: what the recorder-key panel's stop key does (the
  // live view's); may be empty.
  CSearchListDlg(shell::DeviceItem& device, int disk, std::function<void()> stopRecorderPlayback,
                 QWidget* parent = nullptr);
  ~CSearchListDlg() override;

  int Result() const { return result_; }
  QTreeWidget* List() const { return list_; }
  QPushButton* Button(int id) const;
  // A Backup's choice.
  int AllChannels() const { return allFlag_; }
  int ChannelValue() const { return channelValue_; }
  const platform::SystemTime& BackupTime() const { return backupTime_; }
  int EventSlot() const { return eventSlot_; }
  const DeviceEventRecord& EventRecord() const { return eventRecord_; }

  void Query(const char* command);
  void OnSelect(int row);
  void OnPlay();
  void OnBackup();

 protected:
  void SetUpDialog() override;
  bool OnMessage(const platform::Message& message) override;

 private:
  void fillList();
  void freeEntries();

  shell::DeviceItem& device_;
  int disk_;
  std::function<void()> stopRecorderPlayback_;
  QTreeWidget* list_;
  QPushButton* play_;
  QPushButton* backup_;
  QPushButton* reload_;
  QPushButton* prev_;
  QPushButton* next_;
  NetworkBkList reply_{};
  std::array<platform::SystemTime, 10> rowTimes_{};
  std::array<bool, 10> rowTimeValid_{};
  int selected_ = -1;
  int result_ = 0;
  int allFlag_ = 0;
  int channelValue_ = 0;
  platform::SystemTime backupTime_{};
  int eventSlot_ = 0;
  DeviceEventRecord eventRecord_{};
};

}  // namespace screens
