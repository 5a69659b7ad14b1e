// The local recordings: CVideoDlg lists the Video database (own recordings
// "User", downloads "Back") with Play, Delete and Delete All; CVideoPlayDlg
// plays one recording file through Replayhub with Play, Pause, Close and a
// position slider.
#pragma once

#include <QPushButton>
#include <QTreeWidget>
#include <atomic>
#include <cstdint>
#include <string>

#include "app/screens/image_wnd.h"
#include "app/shell/controls/slider_ctrl_ex.h"
#include "app/shell/shell_dialog.h"
#include "viewhub/viewhub.h"

namespace shell {
class CommandBar;
}

namespace screens {

// Results of both dialogs besides 0 (closed by the user).
inline constexpr int kResultMonitorLogin = 1;  // an event was accepted
inline constexpr int kResultEventBackup = 2;   // an event backup was asked for

// "%.3f" MiB of a file, or "Unknown" when it cannot be opened.
QString FileSizeText(const std::string& path);

class CVideoDlg : public shell::ShellDialog {
  Q_OBJECT

 public:
  explicit CVideoDlg(QWidget* parent = nullptr);

  int Result() const { return result_; }
  QTreeWidget* List() const { return list_; }
  int SelectedRow() const { return selected_; }

  void FillList();
  void OnPlay();
  void OnDelete();
  void OnDeleteAll();

 protected:
  void SetUpDialog() override;
  void RelayoutExtras(shell::Orientation orientation) override;
  bool OnMessage(const platform::Message& message) override;
  void OnEventAccepted() override;
  void OnEventBackup(int slot, const DeviceEventRecord* record) override;

 private:
  void select(int row);
  QTreeWidget* list_;
  QPushButton* play_;
  QPushButton* delete_;
  QPushButton* deleteAll_;
  QPushButton* close_;
  int selected_ = -1;
  int result_ = 0;
};

class CVideoPlayDlg : public shell::ShellDialog {
  Q_OBJECT

 public:
  explicit CVideoPlayDlg(const std::string& filePath, QWidget* parent = nullptr);
  ~CVideoPlayDlg() override;

  int Result() const { return result_; }
  int SlotIndex() const { return index_; }
  bool Seeking() const { return seeking_; }
  int SeekCount() const { return seekCount_; }
  shell::CSliderCtrlEx* Slider() const { return slider_; }
  CImageWnd* ImageWindow() const { return image_; }
  // The event of an event-backup answer (result 2).
  int EventSlot() const { return eventSlot_; }
  const DeviceEventRecord& EventRecord() const { return eventRecord_; }

  void SetPosition(int percent);
  void OnPlay();
  void OnPause();
  void OnStop();

  // Replayhub's frame callback, on Replaycore's output thread.
  static int OnFrameCallback(void* user, FrameInfoBlock* frame);

 protected:
  void SetUpDialog() override;
  void RelayoutExtras(shell::Orientation orientation) override;
  bool OnMessage(const platform::Message& message) override;
  void OnEventAccepted() override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void done(int result) override;

 private:
  void onFrame(const FrameInfoBlock& frame);
  void onPlayPosition(int percent);
  void stopSlot();

  std::string filePath_;
  CImageWnd* image_;
  shell::CSliderCtrlEx* slider_;
  QPushButton* play_;
  QPushButton* pause_;
  QPushButton* close_;
  shell::CommandBar* commands_ = nullptr;
  int result_ = 0;
  int index_ = 0;  // the Replayhub slot; 0 none
  // Written on the output thread, read on the GUI thread.
  std::atomic<int> lastPercent_{-1};
  std::atomic<bool> seeking_{false};
  std::atomic<bool> dragging_{false};
  uint32_t seekStartMs_ = 0;
  int seekCount_ = 0;
  bool started_ = false;
  int eventSlot_ = 0;
  DeviceEventRecord eventRecord_{};
};

}  // namespace screens
