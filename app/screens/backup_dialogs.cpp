#include "app/screens/backup_dialogs.h"

#include <sys/stat.h>

#include <QDateTime>
#include <QLocale>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "app/shell/busy_wait.h"
#include "app/shell/main_window/main_window.h"
#include "app/shell/media_database.h"
#include "app/shell/program_state.h"
#include "app/shell/strings.h"
#include "capturehub/capturehub.h"
#include "common/helpers.h"
#include "platform/text/text.h"
#include "replayhub/replayhub.h"
#include "streamcore/recfile/recfile.h"

namespace screens {
namespace fs = std::filesystem;

namespace {

constexpr int kStartDelayMs = 100;   // the progress dialog's timer 1
constexpr int kGroupDateMs = 1000;   // the option dialog's timer 1
constexpr uint32_t kMinFreeMB = 10;  // the download's minimum free space
constexpr int kResultNoData = -16;
constexpr int kResultDiskBusy = -15;

DownloadApi& api() {
  static DownloadApi a;
  return a;
}

QDateTime toDateTime(const platform::SystemTime& t) {
  return QDateTime(QDate(t.wYear, t.wMonth, t.wDay), QTime(t.wHour, t.wMinute, t.wSecond),
                   Qt::LocalTime);
}

platform::SystemTime fromDateTime(const QDateTime& d) {
  platform::SystemTime t{};
  t.wYear = static_cast<uint16_t>(d.date().year());
  t.wMonth = static_cast<uint16_t>(d.date().month());
  t.wDay = static_cast<uint16_t>(d.date().day());
  t.wDayOfWeek = static_cast<uint16_t>(d.date().dayOfWeek() % 7);
  t.wHour = static_cast<uint16_t>(d.time().hour());
  t.wMinute = static_cast<uint16_t>(d.time().minute());
  t.wSecond = static_cast<uint16_t>(d.time().second());
  return t;
}

template <size_t N>
void copyField(char (&field)[N], const std::string& text) {
  const size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

std::string lowerText(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A device event while a backup dialog is open. Whoever runs a backup sets the
// program's backup mark first, so the notify routine only logs the event (with
// its sound) and restarts the device's monitor login: no popup covers the
// download, and there is no answer for these dialogs to act on.
bool logEventDuringBackup(shell::ShellDialog* dialog, const platform::Message& message) {
  shell::ProgramServices* services = shell::InstalledServices();
  if (message.msg != WM_DEVICE_EVENT || !services || !services->events) return false;
  std::unique_ptr<DeviceEventRecord, decltype(&std::free)> record(
      reinterpret_cast<DeviceEventRecord*>(message.lParam), &std::free);
  services->events->HandleNotify(static_cast<int>(message.wParam), record.get(), dialog, false);
  return true;
}

// The group file of a download's stream file.
fs::path groupFileOf(const fs::path& stream) {
  return recfile::WithExtension(stream, recfile::kGroupExtension);
}

// Whether `file` lies inside `folder`, links and ".." resolved; the file
// itself need not exist.
bool insideFolder(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  const fs::path realParent = fs::weakly_canonical(file.parent_path(), ec);
  if (ec || file.parent_path().empty()) return false;
  const fs::path realFolder = fs::canonical(folder, ec);
  if (ec) return false;
  const auto [f, p] =
      std::mismatch(realFolder.begin(), realFolder.end(), realParent.begin(), realParent.end());
  return f == realFolder.end();
}

// Whether the folder of `file` lies on the file system of `folder`.
bool sameDisk(const fs::path& file, const fs::path& folder) {
  struct stat a {
  }, b{};
  return !file.parent_path().empty() && ::stat(file.parent_path().c_str(), &a) == 0 &&
         ::stat(folder.c_str(), &b) == 0 && a.st_dev == b.st_dev;
}

// Deletes a file of a download; only regular files inside the video folder.
void deleteDownloadFile(const fs::path& file) {
  shell::DeleteMediaFile(
      file, shell::Program().videoFolder,
      {recfile::kStreamExtension, recfile::kIndexExtension, recfile::kGroupExtension}, nullptr);
}

// A status's file path: 8-bit text, up to the whole field when unterminated.
std::string filePathOf(const DownloadInfo& info) {
  return std::string(info.chFilePath, strnlen(info.chFilePath, sizeof info.chFilePath));
}

QPushButton* button(QWidget* parent, const QString& text) {
  auto* b = new QPushButton(text, parent);
  b->setAutoDefault(false);
  return b;
}

}  // namespace

void ReplaceDownloadApiForTests(DownloadApi a) {
  api() = std::move(a);
}

void ReleaseDownloadMessage(const platform::Message& message) {
  if (message.msg == kMsgDownloadStatus && message.lParam)
    std::free(reinterpret_cast<DownloadInfo*>(message.lParam));
}

std::string FormatRequestTime(const platform::SystemTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%d/%d/%d %d:%d:%d", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond);
  return text;
}

platform::SystemTime AddSeconds(const platform::SystemTime& time, int64_t seconds) {
  return fromDateTime(toDateTime(time).addSecs(seconds));
}

fs::path ChooseDownloadTarget(const fs::path& folder, const platform::SystemTime& s) {
  char base[32];
  std::snprintf(base, sizeof base, "%d%.2d%.2d%.2d%.2d%.2d", s.wYear, s.wMonth, s.wDay, s.wHour,
                s.wMinute, s.wSecond);
  // The companions count too: the download library never writes over an
  // existing file and would pick a name of its own instead.
  const std::string stem = recfile::FreeFileSetStem(folder, base);
  if (stem.empty()) return {};
  return folder / recfile::SegmentStreamPath(stem, 0);
}

void* StartDownload(bool fromEvent, QWidget* window, shell::DeviceItem& device,
                    const DownloadChoice& choice, fs::path* firstFile) {
  shell::ProgramValues& program = shell::Program();
  auto request = std::make_unique<DownloadRequestRecord>();
  std::memset(request.get(), 0, sizeof(DownloadRequestRecord));
  platform::SystemTime start = choice.start;
  platform::SystemTime end = choice.end;
  if (fromEvent) {
    start = AddSeconds(start, -static_cast<int64_t>(program.options.preTime));
    end = AddSeconds(end, program.options.postTime);
  }
  copyField(request->chStartTime, FormatRequestTime(start));
  copyField(request->chEndTime, FormatRequestTime(end));
  const fs::path chosen = ChooseDownloadTarget(program.videoFolder, choice.start);
  if (chosen.empty() || chosen.string().size() >= sizeof(request->chTargetPath)) {
    shell::ShowMessage(window, shell::ToQString(shell::text::kDownloadFailed));
    return nullptr;
  }
  copyField(request->chUser, device.user);
  copyField(request->chPassword, device.password);
  copyField(request->chHost, device.address);
  request->wPort = device.port;
  request->bChannel = static_cast<uint8_t>(choice.channel);
  request->bNumber = static_cast<uint8_t>(choice.disk);
  copyField(request->chTargetPath, chosen.string());
  request->dwMinFreeMB = kMinFreeMB;

  const DownloadApi& downloads = api();
  if (downloads.setPlayCallback) {
    CallbackPair pair{reinterpret_cast<void*>(&FreeOldRecordingsCallback), nullptr};
    downloads.setPlayCallback(&pair);
  }
  int result = 0;
  // The library connects and logs in to the recorder before it answers.
  const platform::MsgTarget poster = window ? shell::MessageRouter::Poster() : nullptr;
  DownloadRequest* asked = request.get();
  void* slot = downloads.start
                   ? shell::WaitOffWindow([&] { return downloads.start(poster, asked, result); })
                   : nullptr;
  if (!slot || result < 1) {
    const std::string_view text = result == kResultNoData     ? shell::text::kNoRecordData
                                  : result == kResultDiskBusy ? shell::text::kServerDiskBusy
                                                              : shell::text::kDownloadFailed;
    shell::ShowMessage(window, shell::ToQString(text));
    return nullptr;
  }
  if (fromEvent) device.state = shell::kStateDownloadingEvent;
  // The library creates the files itself, exclusively, and writes back the
  // name it took: another one when ours was taken meanwhile.
  const fs::path target = std::string(
      request->chTargetPath, strnlen(request->chTargetPath, sizeof(request->chTargetPath)));
  if (firstFile) *firstFile = target;
  {
    std::lock_guard lock(MediaStoreLock());
    program.downloadGroupFile = groupFileOf(target).string();
  }
  return slot;
}

int FreeOldRecordingsCallback(void*, int) {
  return FreeOldRecordings();
}

int FreeOldRecordings() {
  std::lock_guard lock(MediaStoreLock());
  shell::ProgramValues& program = shell::Program();
  shell::CMediaDatabase& video = shell::Databases().video;
  if (!(program.options.optionFlags & shell::kOptionMemoryOverwrite) || !video.IsOpen() ||
      video.Count() == 0)
    return 0;
  const bool folderOnCard = shell::CMediaDatabase::IsOnStorageCard(program.videoFolder);
  const std::string running = lowerText(program.downloadGroupFile);
  uint64_t freed = 0;
  // From the oldest (the last record) towards the newest; a deletion moves the
  // records after it, so the index walks down.
  for (int index = video.Count() - 1; index >= 0; --index) {
    shell::VideoRecord record;
    if (!video.ReadRecord(shell::kReadIndex, index, record)) continue;
    const fs::path file = record.filePath;
    if (shell::CMediaDatabase::IsOnStorageCard(file) != folderOnCard) continue;
    // Recordings left in a folder the user chose before are freed too, but
    // only where they share the video folder's disk (elsewhere their bytes
    // make no room here) and only the program's own: a record of any other
    // file there would lose its record and keep its file, freeing nothing.
    if (!sameDisk(file, program.videoFolder)) continue;
    if (!insideFolder(file, program.videoFolder) && !shell::IsProgramMediaName(file)) continue;
    uint64_t bytes = 0;
    if (record.kind == shell::kVideoDownload) {
      if (!running.empty() && lowerText(groupFileOf(file).string()) == running) break;
      if (!video.DeleteRecord(false, record.sequence, &bytes)) continue;
    } else {
      const std::u16string wide = platform::utf8ToUtf16(record.filePath);
      if (IsFileRecord(wide.c_str())) break;
      std::error_code ec;
      if (!fs::is_regular_file(file, ec)) continue;
      if (!video.DeleteRecord(false, record.sequence, &bytes)) continue;
    }
    freed += bytes;
    if (freed >= shell::kLeastFreeBytes) return 1;
  }
  return freed > 0 ? 1 : 0;
}

// ---- CBackupOpDlg ----

CBackupOpDlg::CBackupOpDlg(QWidget* parent) : CBaseDlg(parent) {
  setWindowTitle(QStringLiteral("Backup Option"));
  channels_ = new QComboBox(this);
  group_ = new QGroupBox(this);
  startPicker_ = new QDateTimeEdit(group_);
  endPicker_ = new QDateTimeEdit(group_);
  // The pickers show and edit the time of day; the date follows the event.
  const QString timeFormat = QLocale().timeFormat(QLocale::LongFormat).section(' ', 0, 0);
  for (QDateTimeEdit* picker : {startPicker_, endPicker_}) {
    picker->setDisplayFormat(timeFormat.isEmpty() ? QStringLiteral("HH:mm:ss") : timeFormat);
    picker->setTimeSpec(Qt::LocalTime);
  }
  start_ = button(this, QStringLiteral("Start"));
  cancel_ = button(this, QStringLiteral("Cancel"));
  BindControl(2602, channels_);
  BindControl(2603, start_);
  BindControl(2604, cancel_);
  BindControl(2606, startPicker_);
  BindControl(2608, endPicker_);
  BindControl(2609, group_);
  auto* pickers = new QVBoxLayout(group_);
  pickers->addWidget(new QLabel(QStringLiteral("Start"), group_));
  pickers->addWidget(startPicker_);
  pickers->addWidget(new QLabel(QStringLiteral("End"), group_));
  pickers->addWidget(endPicker_);
  auto* column = new QVBoxLayout(this);
  column->addWidget(new QLabel(QStringLiteral("Channel"), this));
  column->addWidget(channels_);
  column->addWidget(group_);
  auto* row = new QHBoxLayout;
  row->addWidget(start_);
  row->addWidget(cancel_);
  column->addLayout(row);
  connect(start_, &QPushButton::clicked, this, &CBackupOpDlg::OnStart);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  dateTimer_.setSingleShot(true);
  connect(&dateTimer_, &QTimer::timeout, this, [this] {
    group_->setTitle(QLocale().toString(startPicker_->date(), QLocale::ShortFormat));
  });
}

void CBackupOpDlg::SetUpDialog() {
  channels_->clear();
  if (fromEvent) {
    const uint16_t mask = static_cast<uint16_t>(channelValue);
    for (int bit = 0; bit < 16; ++bit)
      if (mask & (1u << bit)) channels_->addItem(QString::number(bit + 1));
    if (channels_->count() == 0) channels_->addItem(QStringLiteral("1"));
  } else if (!allFlag) {
    channels_->addItem(QString::number(channelValue));
  } else {
    for (int n = 1; n <= channelValue; ++n) channels_->addItem(QString::number(n));
  }
  channels_->setCurrentIndex(0);
  const QDateTime start = toDateTime(startTime);
  startPicker_->setDateTime(start);
  endPicker_->setDateTime(start.addSecs(fromEvent ? 10 : 20));
  dateTimer_.start(static_cast<int>(platform::realWaitMs(kGroupDateMs)));
}

bool CBackupOpDlg::OnMessage(const platform::Message& message) {
  return logEventDuringBackup(this, message);
}

void CBackupOpDlg::OnStart() {
  const QDateTime start = startPicker_->dateTime();
  const QDateTime end = endPicker_->dateTime();
  if (end <= start) {
    shell::ShowMessage(this, shell::ToQString(shell::text::kEndBeforeStart));
    return;
  }
  startTime = fromDateTime(start);
  endTime = fromDateTime(end.addSecs(1));
  channelValue = channels_->currentText().toInt();
  accept();
}

// ---- CBackupProcDlg ----

CBackupProcDlg::CBackupProcDlg(shell::DeviceItem& device, QWidget* parent)
    : CBaseDlg(parent), device_(device) {
  setWindowTitle(QStringLiteral("Backup..."));
  total_ = new QLabel(this);
  percent_ = new QLabel(this);
  progress_ = new QProgressBar(this);
  cancel_ = button(this, QStringLiteral("Cancel"));
  BindControl(2702, total_);
  BindControl(2704, percent_);
  BindControl(2705, cancel_);
  BindControl(2706, progress_);
  auto* column = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("Total Time:"), this));
  row->addWidget(total_);
  row->addWidget(percent_);
  column->addLayout(row);
  column->addWidget(progress_);
  column->addWidget(cancel_);
  connect(cancel_, &QPushButton::clicked, this, &CBackupProcDlg::OnCancel);
  startTimer_.setSingleShot(true);
  connect(&startTimer_, &QTimer::timeout, this, &CBackupProcDlg::onTimer);
}

CBackupProcDlg::~CBackupProcDlg() {
  stopJob();
}

void CBackupProcDlg::SetUpDialog() {
  progress_->setRange(0, 100);
  progress_->setValue(0);
  progressCount_ = 0;
  startTimer_.start(static_cast<int>(platform::realWaitMs(kStartDelayMs)));
}

void CBackupProcDlg::onTimer() {
  DownloadChoice choice;
  choice.disk = disk;
  choice.channel = channelValue;
  choice.start = startTime;
  choice.end = endTime;
  void* slot = StartDownload(fromEvent != 0, this, device_, choice, &target_);
  if (!slot) {
    stopped_ = true;
    reject();
    return;
  }
  char name[sizeof(PlaybackSlot::chName) + 1] = {};
  std::memcpy(name, static_cast<const PlaybackSlot*>(slot)->chName, sizeof(PlaybackSlot::chName));
  int number = 0;
  if (std::sscanf(name, "Download%d", &number) != 1 || number < 1) {
    // A slot without its name cannot be told from the others' messages.
    stopped_ = true;
    reject();
    return;
  }
  job_ = number;
}

void CBackupProcDlg::stopJob() {
  if (stopped_ || job_ == 0) return;
  stopped_ = true;
  DownloadInfo last{};
  if (api().stop) api().stop(job_ + 100, &last);
  // Statuses still queued behind the stop are never read here: the last one
  // names the newest segment, so a cancel removes what they announce too.
  addSegmentsUpTo(filePathOf(last));
}

void CBackupProcDlg::addSegmentsUpTo(const std::string& name) {
  const std::string first = target_.string();
  if (name.empty()) return;
  // The library reaches segment N only after having made every one before it.
  const int newest = recfile::SegmentNumberOf(first, name);
  if (newest < 0) return;
  const std::string base = first.substr(0, first.size() - recfile::kStreamExtension.size());
  addFile(first);
  for (int n = 1; n <= newest; ++n) addFile(recfile::SegmentStreamPath(base, n));
}

void CBackupProcDlg::addFile(const std::string& name) {
  if (name.empty()) return;
  for (const std::string& known : fileNames)
    if (lowerText(known) == lowerText(name)) return;
  fileNames.push_back(name);
}

bool CBackupProcDlg::OnMessage(const platform::Message& message) {
  if (message.msg == kMsgDownloadDiskFull) {
    if (job_ == 0 || message.wParam != static_cast<uintptr_t>(job_ + 100)) return true;
    stopJob();
    shell::ShowMessage(this, shell::ToQString(shell::text::kDiskFull));
    accept();
    return true;
  }
  if (message.msg != kMsgDownloadStatus) return logEventDuringBackup(this, message);
  // Every status is a copy of the slot's record, ours to free: the next status
  // overwrites the record while this one waits in the queue.
  std::unique_ptr<DownloadInfo, decltype(&std::free)> info(
      reinterpret_cast<DownloadInfo*>(message.lParam), &std::free);
  if (!info || job_ == 0 || message.wParam != static_cast<uintptr_t>(job_ + 100)) return true;
  onStatus(*info);
  return true;
}

void CBackupProcDlg::onStatus(const DownloadInfo& info) {
  switch (info.bStatus) {
    case 1:
      stopJob();
      shell::ShowMessage(this, shell::ToQString(shell::text::kNoRecordData));
      // What an earlier segment brought stays: only a download that announced
      // no file has nothing to keep.
      if (fileNames.empty()) {
        DeletePartialFiles();
        reject();
      } else {
        accept();
      }
      return;
    case 2:
      percent_->setText(QStringLiteral("%1%").arg(info.nPercent));
      if (progressCount_ < 5)
        total_->setText(QStringLiteral("%1:%2:%3")
                            .arg(totalTime.wHour)
                            .arg(totalTime.wMinute)
                            .arg(totalTime.wSecond));
      progress_->setValue(std::clamp(static_cast<int>(info.nPercent), 0, 100));
      ++progressCount_;
      return;
    case 4: {
      if (common::IsValidPackedDateTime(info.stServerTimeFirst))
        downloadStart = info.stServerTimeFirst;
      addFile(filePathOf(info));
      // The total is a time of day: hours, minutes and seconds less one second,
      // never below zero.
      int seconds = info.stTotalTime.wHour * 3600 + info.stTotalTime.wMinute * 60 +
                    info.stTotalTime.wSecond - 1;
      seconds = std::clamp(seconds, 0, 24 * 3600 - 1);
      totalTime = LocalTimeNow();
      totalTime.wHour = static_cast<uint16_t>(seconds / 3600);
      totalTime.wMinute = static_cast<uint16_t>(seconds / 60 % 60);
      totalTime.wSecond = static_cast<uint16_t>(seconds % 60);
      total_->setText(QStringLiteral("%1:%2:%3")
                          .arg(totalTime.wHour)
                          .arg(totalTime.wMinute)
                          .arg(totalTime.wSecond));
      return;
    }
    case 5:
      // A new segment: kept so that a cancel removes it too.
      addFile(filePathOf(info));
      return;
    case 6:
      percent_->setText(QStringLiteral("%1%").arg(info.nPercent));
      progress_->setValue(std::clamp(static_cast<int>(info.nPercent), 0, 100));
      stopJob();
      // What came stays a backup that plays, but the user must know that it
      // does not hold the whole range.
      if (DownloadCutShort(info))
        shell::ShowMessage(this, shell::ToQString(shell::text::kDownloadFailed));
      accept();
      return;
    default:
      return;
  }
}

void CBackupProcDlg::OnCancel() {
  stopJob();
  DeletePartialFiles();
  reject();
}

void CBackupProcDlg::DeletePartialFiles() {
  // The first file goes too, announced or not: the library creates it before
  // the status that names it arrives.
  std::vector<std::string> names = fileNames;
  if (!target_.empty()) names.push_back(target_.string());
  for (const std::string& name : names) {
    deleteDownloadFile(name);
    deleteDownloadFile(recfile::WithExtension(name, recfile::kGroupExtension));
    deleteDownloadFile(recfile::WithExtension(name, recfile::kIndexExtension));
  }
}

void CBackupProcDlg::done(int result) {
  startTimer_.stop();
  stopJob();
  {
    std::lock_guard lock(MediaStoreLock());
    shell::Program().downloadGroupFile.clear();
  }
  CBaseDlg::done(result);
}

bool RunBackup(shell::DeviceItem& device, const BackupRequest& request) {
  CBackupOpDlg option(nullptr);
  option.fromEvent = request.optionFromEvent ? 1 : 0;
  option.allFlag = request.allFlag;
  option.channelValue = request.channelValue;
  option.startTime = request.start;
  if (option.exec() != QDialog::Accepted) return false;
  const uint8_t state = device.state;
  CBackupProcDlg progress(device, nullptr);
  progress.fromEvent = request.downloadFromEvent ? 1 : 0;
  progress.disk = request.disk;
  progress.channelValue = option.channelValue;
  progress.startTime = option.startTime;
  progress.endTime = option.endTime;
  const int result = progress.exec();
  // The event mark of the download lasts as long as the download.
  if (device.state == shell::kStateDownloadingEvent) device.state = state;
  if (result != QDialog::Accepted || progress.fileNames.empty()) return false;
  const fs::path first = progress.fileNames.front();
  std::error_code ec;
  const uintmax_t size = fs::file_size(first, ec);
  shell::CMediaDatabase& video = shell::Databases().video;
  if (!ec && size > shell::kSmallestRecording && video.IsOpen()) {
    shell::VideoRecord record;
    record.kind = shell::kVideoDownload;
    record.startTime = common::IsValidPackedDateTime(progress.downloadStart)
                           ? progress.downloadStart
                           : progress.startTime;
    record.device = device.address;
    record.filePath = first.string();
    bool written;
    {
      std::lock_guard lock(MediaStoreLock());
      written = video.WriteRecord(record, true);
    }
    if (written) {
      shell::ProgramServices* services = shell::InstalledServices();
      if (services && services->mainWindow) services->mainWindow->UpdateCommands();
    }
  }
  return true;
}

}  // namespace screens
