// The backup dialogs: CBackupOpDlg picks a recorder channel and a time range,
// CBackupProcDlg downloads it through Replayhub into the video folder and shows
// the progress; StartDownload builds the download request; FreeOldRecordings
// makes room when a download fills the disk.
//
// Downloads run in Replayhub, through its download exports (DownloadApi); the
// backup tests put a recorder of their own in their place.
#pragma once

#include <QComboBox>
#include <QDateTimeEdit>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/screens/monitoring.h"
#include "app/shell/device_items.h"
#include "app/shell/shell_dialog.h"
#include "platform/time/time.h"
#include "replayhub/replayhub.h"
#include "viewhub/viewhub.h"

namespace screens {

// Replayhub's download messages: wParam the download id (100 + n); a status
// carries a DownloadInfo copy allocated with calloc that the receiver frees.
inline constexpr uint32_t kMsgDownloadStatus = WM_DOWNLOAD_STATUS;
inline constexpr uint32_t kMsgDownloadDiskFull = WM_DOWNLOAD_DISK_FULL;

// The download request handed to Replayhub.
using DownloadRequestRecord = DownloadRequest;

struct DownloadApi {
  // PlaybackDLStart(window, request, 0, 0, result): the slot (its name
  // "Download%d" at chName) or null with the reason in result.
  std::function<void*(platform::MsgTarget window, DownloadRequestRecord* request, int& result)>
      start = [](platform::MsgTarget window, DownloadRequestRecord* request, int& result) {
        return PlaybackDLStart(window, request, 0, 0, result);
      };
  // PlaybackStop(id, 1, last): `last` gets the download's last status.
  std::function<void(int id, DownloadInfo* last)> stop = [](int id, DownloadInfo* last) {
    PlaybackStop(id, 1, last);
  };
  // PlaybackSetPlayCallback.
  std::function<void(CallbackPair* pair)> setPlayCallback = [](CallbackPair* pair) {
    PlaybackSetPlayCallback(pair);
  };
};
// The tests' seam: their own download exports (a default DownloadApi puts
// Replayhub's back).
void ReplaceDownloadApiForTests(DownloadApi api);

// The target file name of a download starting at `start`:
// "YYYYMMDDhhmmss.qmx", or with 1, 2, ... before the dot when a file of that
// set (in any letter case) exists in `folder`. Nothing is created here: the
// download library creates the files exclusively. Empty when none is free.
std::filesystem::path ChooseDownloadTarget(const std::filesystem::path& folder,
                                           const platform::SystemTime& start);
// "%d/%d/%d %d:%d:%d" of a calendar time.
std::string FormatRequestTime(const platform::SystemTime& time);
// A calendar time moved by `seconds` (local calendar arithmetic).
platform::SystemTime AddSeconds(const platform::SystemTime& time, int64_t seconds);

// The Replayhub slot of a started download, or null (the user was told why).
// `target` (may be null) gets the stream file the download writes first, as
// the library chose it.
void* StartDownload(bool fromEvent, QWidget* window, shell::DeviceItem& device,
                    const DownloadChoice& choice, std::filesystem::path* target = nullptr);
// The download writer's disk-full call (PlaybackPlayCallback): deletes the
// oldest recordings and downloads until 10 MiB are free; 1 when anything was
// freed.
int FreeOldRecordings();
int FreeOldRecordingsCallback(void* user, int status);

class CBackupOpDlg : public shell::CBaseDlg {
  Q_OBJECT

 public:
  explicit CBackupOpDlg(QWidget* parent = nullptr);

  int fromEvent = 0;
  int allFlag = 0;
  int channelValue = 1;  // in: mask, channel or count; out: the channel chosen
  platform::SystemTime startTime{};
  platform::SystemTime endTime{};

  QComboBox* Channels() const { return channels_; }
  QDateTimeEdit* StartPicker() const { return startPicker_; }
  QDateTimeEdit* EndPicker() const { return endPicker_; }
  QGroupBox* Group() const { return group_; }
  void OnStart();

 protected:
  void SetUpDialog() override;
  bool OnMessage(const platform::Message& message) override;

 private:
  QComboBox* channels_;
  QGroupBox* group_;
  QDateTimeEdit* startPicker_;
  QDateTimeEdit* endPicker_;
  QPushButton* start_;
  QPushButton* cancel_;
  QTimer dateTimer_;  // timer 1
};

class CBackupProcDlg : public shell::CBaseDlg {
  Q_OBJECT

 public:
  CBackupProcDlg(shell::DeviceItem& device, QWidget* parent = nullptr);
  ~CBackupProcDlg() override;

  int fromEvent = 0;
  int disk = 255;
  int channelValue = 1;
  platform::SystemTime startTime{};
  platform::SystemTime endTime{};

  // Every file the download announced, in arrival order.
  std::vector<std::string> fileNames;
  platform::SystemTime downloadStart{};
  platform::SystemTime totalTime{};
  int JobNumber() const { return job_; }
  QLabel* TotalText() const { return total_; }
  QLabel* PercentText() const { return percent_; }
  QProgressBar* Progress() const { return progress_; }

  void OnCancel();
  void DeletePartialFiles();

 protected:
  void SetUpDialog() override;
  bool OnMessage(const platform::Message& message) override;
  void done(int result) override;

 private:
  void onTimer();
  void onStatus(const DownloadInfo& info);
  void addFile(const std::string& name);
  void addSegmentsUpTo(const std::string& name);
  void stopJob();

  shell::DeviceItem& device_;
  std::filesystem::path target_;  // the first file, as the library named it
  int job_ = 0;
  bool stopped_ = false;
  int progressCount_ = 0;
  QLabel* total_;
  QLabel* percent_;
  QProgressBar* progress_;
  QPushButton* cancel_;
  QTimer startTimer_;  // timer 1
};

// Runs both dialogs for `device`. `optionFromEvent`: the option dialog's
// from-event mark (channels from a mask, 10 s); `downloadFromEvent`: the
// download's (pre and post time). When the download ends with its files, the
// first one above 2048 bytes is recorded in the Video database.
struct BackupRequest {
  int allFlag = 0;
  int channelValue = 1;
  platform::SystemTime start{};
  bool optionFromEvent = false;
  bool downloadFromEvent = false;
  int disk = 255;
};
bool RunBackup(shell::DeviceItem& device, const BackupRequest& request);

// Releases a download message nobody took (its status copy).
void ReleaseDownloadMessage(const platform::Message& message);

}  // namespace screens
