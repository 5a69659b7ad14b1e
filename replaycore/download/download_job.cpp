#include "replaycore/download/download_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "platform/files/files.h"
#include "platform/net/net.h"
#include "platform/time/time.h"
#include "replaycore/client/command_client.h"
#include "replaycore/playback_manager.h"
#include "streamcore/protocol.h"

namespace replaycore {

namespace {

using streamcore::MediaDataRec;

constexpr uint32_t kNoDataMs = 15000;
constexpr const char* kRecordError = "???#%d Fn_DW_Thread: Record error.\n";
constexpr const char* kCreateFileError = "???#%d Fn_DW_Thread: CreateDWFile error.\n";

std::string field(const char* text, size_t width) {
  return std::string(text, strnlen(text, width));
}

void copyField(char* out, size_t width, const std::string& text) {
  std::memset(out, 0, width);
  std::memcpy(out, text.data(), std::min(text.size(), width - 1));
}

bool endsWithNoCase(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i]) {
      return false;
    }
  }
  return true;
}

// A new file only: an existing name (a symbolic link included) is refused,
// never truncated or followed.
int createNew(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

std::tuple<int, int, int, int, int, int> dateOf(const platform::SystemTime& t) {
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

bool defaultFreeSpace(const std::string& folder, uint64_t* freeMB) {
  uint64_t bytes = 0;
  if (!platform::freeDiskBytes(folder, bytes)) return false;
  *freeMB = bytes >> 20;
  return true;
}

}  // namespace

std::string ResolveDownloadTarget(const std::string& target, uint32_t channel, bool* temporary) {
  *temporary = false;
  std::string base;
  if (target.empty()) {
    // A folder of our own: never the file-system root, never shared.
    std::error_code ec;
    const std::filesystem::path folder = platform::programDataDir() / "Downloads";
    std::filesystem::create_directories(folder, ec);
    if (::chmod(folder.c_str(), 0700) != 0) return {};
    base = (folder / ("test" + std::to_string(channel))).string();
    *temporary = true;
  } else {
    if (target[0] != '/' || !endsWithNoCase(target, ".qmx")) return {};
    for (size_t from = 0; from <= target.size();) {
      size_t slash = target.find('/', from);
      if (slash == std::string::npos) slash = target.size();
      if (target.compare(from, slash - from, "..") == 0 && slash - from == 2) return {};
      from = slash + 1;
    }
    const size_t slash = target.rfind('/');
    const std::string folder = slash == 0 ? "/" : target.substr(0, slash);
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return {};
    // The extension of the file name itself: folders may hold dots.
    base = target.substr(0, target.size() - 4);
  }
  // A name that is taken gets a number: nothing that exists is overwritten.
  const size_t slash = base.rfind('/');
  const std::string folder = slash == 0 ? "/" : base.substr(0, slash);
  const std::string stem = recfile::FreeFileSetStem(folder, base.substr(slash + 1));
  if (stem.empty()) return {};
  return base.substr(0, slash + 1) + stem;
}

CDWLoadPlayback::CDWLoadPlayback(std::shared_ptr<PlaybackCore> core)
    : freeSpace(&defaultFreeSpace), core_(std::move(core)) {}

CDWLoadPlayback::~CDWLoadPlayback() {
  Stop();
}

int CDWLoadPlayback::Init() {
  request_ = DownloadRequest{};
  segments_.clear();
  nextSegment_ = 0;
  framesWritten_ = 0;
  lastPercent_ = -1;
  percent_ = 0;
  diskFull_ = false;
  rangeComplete_ = false;
  committed_ = recfile::RecordWriterState{};
  // A play thread left running by an earlier stop keeps its own state.
  play_ = std::make_shared<PlayLoad>();
  return 1;
}

int CDWLoadPlayback::Run(DownloadRequest* request, uint8_t mode) {
  if (reader_ || !request) {
    streamcore::TraceHook(nullptr, 1, "???#%d Run: error.\n", 0);
    return 0;
  }
  Init();
  request_ = *request;

  // The login, on a plain reader that is gone before Run returns.
  streamcore::LiveReader login;
  if (login.Init() != 1) return 0;
  MediaDataRec& lrec = *login.pMediaDataHolder->pMediaDataRec;
  copyField(lrec.chUser, sizeof lrec.chUser, field(request_.chUser, sizeof request_.chUser));
  copyField(lrec.chPassword, sizeof lrec.chPassword,
            field(request_.chPassword, sizeof request_.chPassword));
  copyField(lrec.chHost, sizeof lrec.chHost, field(request_.chHost, sizeof request_.chHost));
  lrec.dwPort = request_.wPort;
  if (Login(login) != 1) return 0;

  const std::string product = field(lrec.chProductName, sizeof lrec.chProductName);
  auto names = [&](const char* part) { return product.find(part) != std::string::npos; };
  uint8_t streamFormat = streamcore::kStreamMpeg4;
  std::unique_ptr<DownloadReader> reader;
  if (lrec.wWebServer == 31 || names("MP4DVR_TUFA")) {
    reader = std::make_unique<DownloadReader>(DownloadFormat::Mpeg4Elementary);
  } else if (names("H264DVRKR536")) {
    reader = std::make_unique<DownloadReader>(DownloadFormat::H264Marked);
    streamFormat = streamcore::kStreamH264;
  } else if (GetProtocolFamily(lrec.wWebServer) == streamcore::FAMILY_DVR) {
    reader = std::make_unique<DownloadReader>(DownloadFormat::DvrBlocks);
    // Family-2 downloads carry no sound.
    mode = 2;
  } else if (names("NAS_DOVBEXT")) {
    streamcore::TraceHook(nullptr, 1, "???#%d CDWLoadPlayback.Run: error.\n", 0);
    return 0;
  } else {
    reader = std::make_unique<DownloadReader>(DownloadFormat::ProgramStream);
  }
  if (reader->Init() != 1) return 0;
  reader->nChannel = static_cast<int32_t>(channel);
  MediaDataRec& rec = *reader->pMediaDataHolder->pMediaDataRec;
  rec.wWebServer = lrec.wWebServer;
  std::memcpy(rec.chProductName, lrec.chProductName, sizeof rec.chProductName);
  // The session the family-2 requests name, and what their forms depend on.
  std::memcpy(rec.chSessionId, lrec.chSessionId, sizeof rec.chSessionId);
  std::memcpy(rec.chProductId, lrec.chProductId, sizeof rec.chProductId);
  std::memcpy(rec.chFirmwareVersion, lrec.chFirmwareVersion, sizeof rec.chFirmwareVersion);
  rec.bStreamFormat = streamFormat;
  rec.bAudioFormat = names("H264DVRKR536")  ? 7
                     : names("MP4DVR_TUFA") ? 9
                     : names("NAS_DOVBEXT") ? 6
                                            : 3;
  rec.bMedia = mode == 2 ? streamcore::kMediaVideo : streamcore::kMediaVideoAudio;
  rec.bUseRtsp = 0;
  rec.bIsTunnelOverHTTP = 0;
  if (reader->pMediaDataHolder->AllocVideoBuffer() != 1 ||
      reader->pMediaDataHolder->AllocAudioBuffer() != 1) {
    return 0;
  }
  base_ = ResolveDownloadTarget(field(request_.chTargetPath, sizeof request_.chTargetPath), channel,
                                &temporaryTarget_);
  if (base_.empty()) return 0;
  copyField(request_.chTargetPath, sizeof request_.chTargetPath, base_ + ".qmx");
  folder_ = base_.substr(0, base_.rfind('/'));
  if (folder_.empty()) folder_ = "/";

  copyField(rec.chUser, sizeof rec.chUser, field(request_.chUser, sizeof request_.chUser));
  copyField(rec.chPassword, sizeof rec.chPassword,
            field(request_.chPassword, sizeof request_.chPassword));
  copyField(rec.chHost, sizeof rec.chHost, field(request_.chHost, sizeof request_.chHost));
  rec.dwPort = request_.wPort;

  DownloadWindow& w = reader->window;
  const std::string start = field(request_.chStartTime, sizeof request_.chStartTime);
  const std::string end = field(request_.chEndTime, sizeof request_.chEndTime);
  if (streamcore::ParseDateTimeText(start.c_str(), w.start) != 1 ||
      streamcore::ParseDateTimeText(end.c_str(), w.end) != 1 || dateOf(w.start) == dateOf(w.end)) {
    streamcore::TraceHook(nullptr, 1, "???#%d Run: error.\n", 0);
    return 0;
  }
  w.start.wDayOfWeek = w.start.wMilliseconds = 0;
  w.end.wDayOfWeek = w.end.wMilliseconds = 0;
  int64_t from = 0, to = 0;
  platform::SystemTime a = w.start, b = w.end;
  if (!platform::toUnixSeconds(a, from) || !platform::toUnixSeconds(b, to)) return 0;
  const int64_t seconds = to - from;
  w.durationMs = static_cast<uint32_t>(seconds * 1000);
  w.span = platform::SystemTime{};
  if (seconds > 0) {
    w.span.wDay = static_cast<uint16_t>(seconds / 86400);
    w.span.wHour = static_cast<uint16_t>(seconds / 3600 - (seconds / 86400) * 24);
    w.span.wMinute = static_cast<uint16_t>(seconds / 60 - (seconds / 3600) * 60);
    w.span.wSecond = static_cast<uint16_t>(seconds - (seconds / 60) * 60);
  }
  w.number = request_.bNumber;
  w.channel = request_.bChannel;
  w.minFreeMB = request_.dwMinFreeMB;

  const int asked = reader->Login(*reader->pMediaDataHolder);
  if (asked != 1) return asked;

  // The writer holds the job: if it must be left running at Stop, all it
  // uses stays until it ends.
  std::shared_ptr<CDWLoadPlayback> self = weak_from_this().lock();
  if (!self) return 0;
  reader_ = std::move(reader);
  if (!writer_.start("Fn_DW_Thread", [self](platform::Event& stop) { self->writerLoop(stop); })) {
    reader_.reset();
    return 0;
  }
  if (request_.dwPlayWhileLoad == 1 && !startPlayLoad()) {
    // The download itself goes on; only its pictures are missing.
    streamcore::TraceHook(nullptr, 1, "???#%d PL: the play thread could not start.\n", 0);
  }
  *request = request_;
  return 1;
}

bool CDWLoadPlayback::startPlayLoad() {
  if (channel < 1 || channel > kPlaybackChannelCount) return false;
  std::shared_ptr<VideoPin> pin = core_->downloadPins[channel];
  if (!pin) return false;
  {
    if (!pin->LockFillBuffer()) return false;
    pin->resetRing();
    pin->sizeRing(VideoPin::kRingSlots);
    PinControls& c = pin->controls;
    c.hasIndex = true;
    // The program's pictures are 24-bit, as for its own playback.
    c.pictureFormat = 1;
    c.playState = play_->controls.state.load();
    c.direction = play_->controls.direction.load();
    c.speed = play_->controls.speed.load();
    pin->unlockFillBuffer();
  }
  if (!pin->startThread(core_)) return false;
  auto loader = std::make_shared<PlaybackLoader>(*play_, pin, core_->callbacks());
  std::shared_ptr<PlayLoad> load = play_;
  if (!loader_.start("Fn_PlaybackLoad_Thread",
                     [load, loader](platform::Event& stop) { loader->run(stop); })) {
    return false;
  }
  pin_ = pin;
  pin->setRunning();
  return true;
}

void CDWLoadPlayback::stopPlayLoad() {
  if (!loader_.running() && !pin_) return;
  if (!loader_.stop(platform::Thread::kDefaultStopMs))
    streamcore::TraceHook(nullptr, 1, "???#%d PL: the play thread was left to end alone.\n", 0);
  if (pin_) {
    // Between two frames: nothing of this download is delivered from here on.
    if (pin_->LockFillBuffer()) {
      pin_->clearRunning();
      pin_->resetForRemoval();
      pin_->unlockFillBuffer();
    } else {
      pin_->clearRunning();
    }
    pin_.reset();
  }
}

int CDWLoadPlayback::Reset() {
  // The play thread resets its own position when it replays; from outside
  // this asks for a seek to the start.
  return Seek(0);
}

int CDWLoadPlayback::PlayControl(uint8_t state, uint8_t direction, uint8_t speed) {
  if (!reader_ || !pin_) return 0;
  PlayLoadControls& pc = play_->controls;
  VideoPin& pin = *pin_;
  PinControls& c = pin.controls;
  const uint8_t oldState = pc.state, oldDirection = pc.direction, oldSpeed = pc.speed;
  const uint8_t newState = state == kKeepValue ? oldState : state;
  const uint8_t newDirection = direction == kKeepValue ? oldDirection : direction;
  const uint8_t newSpeed = speed == kKeepValue ? oldSpeed : speed;

  bool resetDue = false;
  if (c.endReached) {
    if (newDirection == oldDirection && newState == oldState) {
      pc.endReached = true;  // play again from the start
    } else {
      c.endReached = false;
      pc.endReached = false;
    }
  } else {
    resetDue = newDirection != oldDirection || (oldSpeed == 0) != (newSpeed == 0);
  }
  // No audio output exists for recordings: the audio bytes only follow the
  // requests.
  PlayLoadShared& shared = play_->shared;
  const bool normal = newState == kPlayStatePlay && newDirection == 0 && newSpeed == 0;
  if (shared.audioOn && !normal)
    shared.audioOn = 0;
  else if (!shared.audioOn && normal && shared.audioWanted == 1)
    shared.audioOn = 1;

  if (newState == kPlayStatePlay || newState == kPlayStateStep || newState == kPlayStateRewind) {
    pc.state = newState;
    if (newState == kPlayStateStep) c.stepDone = false;
  } else if (newState == kPlayStatePause) {
    if (pc.state == kPlayStateRewind) return 0;
    pc.state = newState;
  }
  if (newDirection <= 1) pc.direction = newDirection;
  pc.speed = newSpeed;
  c.playState = pc.state.load();
  c.speed = pc.speed.load();
  c.direction = pc.direction.load();
  c.reanchor = true;

  if (resetDue) {
    if (!pin.LockFillBuffer()) return 0;
    pin.clearRunning();
    c.resetRequest = true;
    pin.unlockFillBuffer();
  }
  if (pc.state == kPlayStateRewind) {
    pc.state = kPlayStatePause;
    c.playState = kPlayStatePause;
    Seek(0);
  }
  pin.wake();
  play_->wake.set();
  streamcore::TraceHook(nullptr, 1,
                        "QMXPB PL: m_bPlayControl=%d, m_bPlayDirection=%d, m_bPlaySpeed=%d. \n",
                        pc.state.load(), pc.direction.load(), pc.speed.load());
  return 1;
}

int CDWLoadPlayback::Seek(long percent) {
  if (!reader_ || !pin_) return 0;
  VideoPin& pin = *pin_;
  PinControls& c = pin.controls;
  c.endReached = false;
  if (!pin.LockFillBuffer()) return 0;
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  // The frames on disk are the range of a download that is still growing.
  const uint32_t frames = play_->shared.frames.load();
  uint32_t target =
      static_cast<uint32_t>(static_cast<uint64_t>(frames) * static_cast<uint32_t>(percent) / 100);
  if (target != frames && target < 2) target = 1;
  c.currentEntry.exchange(target);
  pin.clearRunning();
  c.resetRequest = true;
  // A paused or stepping play shows one picture of its new position.
  PlayLoadControls& pc = play_->controls;
  if (pc.state == kPlayStatePause || pc.state == kPlayStateStep) {
    pc.state = kPlayStateStep;
    c.stepDone = false;
  }
  c.playState = pc.state.load();
  c.reanchor = true;
  pin.unlockFillBuffer();
  pin.wake();
  play_->wake.set();
  return 1;
}

int CDWLoadPlayback::Stop() {
  if (!reader_) return 0;
  stopPlayLoad();
  if (!writer_.stop(platform::Thread::kDefaultStopMs)) {
    // It cannot be killed safely; it still uses the reader and the files.
    // Its reference keeps the job, and the job's end (on that thread, when
    // it returns) closes them.
    abandoned_ = true;
    streamcore::TraceHook(nullptr, 1, "???#%d Fn_DW_Thread: left to end alone.\n", 0);
    return 1;
  }
  closeFiles(temporaryTarget_);
  reader_.reset();
  return 1;
}

void CDWLoadPlayback::closeFiles(bool removeFiles) {
  if (groupFd_ >= 0) ::close(groupFd_);
  groupFd_ = -1;
  if (removeFiles && !groupPath_.empty()) ::unlink(groupPath_.c_str());
  for (DownloadSegment& s : segments_) {
    if (s.streamFd >= 0) ::close(s.streamFd);
    if (s.indexFd >= 0) ::close(s.indexFd);
    s.streamFd = s.indexFd = -1;
    if (removeFiles) {
      ::unlink(s.streamPath.c_str());
      ::unlink(s.indexPath.c_str());
    }
  }
  segments_.clear();
}

bool SegmentSwitchDue(uint32_t segmentBytesWritten, uint32_t segmentLimit, bool keyFrame) {
  // A full segment takes frames on to the next key frame, which opens the
  // next segment: each file starts at a key frame and none is lost between
  // them. Only a stream whose key frames stop switches without one, at twice
  // the size, so that no file outgrows its 32-bit offsets.
  if (segmentBytesWritten < segmentLimit) return false;
  return keyFrame || segmentBytesWritten >= uint64_t{segmentLimit} * 2;
}

int CDWLoadPlayback::CreateDWFile() {
  DownloadSegment s;
  if (segments_.empty()) {
    s.number = 0;
    groupPath_ = recfile::GroupPath(base_);
    groupFd_ = createNew(groupPath_);
    if (groupFd_ < 0) return 0;
    nextSegment_ = 1;
  } else {
    s.number = nextSegment_++;
  }
  s.streamPath = recfile::SegmentStreamPath(base_, s.number);
  s.indexPath = recfile::SegmentIndexPath(base_, s.number);
  s.streamFd = createNew(s.streamPath);
  if (s.streamFd < 0) return 0;
  s.indexFd = createNew(s.indexPath);
  if (s.indexFd < 0) {
    ::close(s.streamFd);
    ::unlink(s.streamPath.c_str());
    return 0;
  }
  files_.attach(recfile::kStreamFile, s.streamFd);
  files_.attach(recfile::kIndexFile, s.indexFd);
  if (segments_.empty()) files_.attach(recfile::kGroupFile, groupFd_);
  segments_.push_back(std::move(s));
  return 1;
}

bool CDWLoadPlayback::commit() {
  MediaDataRec& rec = *reader_->pMediaDataHolder->pMediaDataRec;
  lastFlushTick_ = platform::tickMs();
  if (!files_.flush()) {
    // The files end where the last flush left them; so does the writer.
    recfile::storeRecordState(rec, committed_);
    if (!segments_.empty()) segments_.back().bytesWritten = committed_.dwFileBytes;
    return false;
  }
  committed_ = recfile::recordStateOf(rec);
  // Our own bytes change the free space only when they reach the disk.
  spaceCheckDue_ = true;
  PlayLoadShared& shared = play_->shared;
  if (committed_.dwGroupFrames != shared.frames.load()) {
    shared.frames = committed_.dwGroupFrames;
    if (committed_.dwGroupFrames >= 1) play_->newData.set();
    play_->wake.set();
  }
  return true;
}

int CDWLoadPlayback::notify(DownloadStatus status) {
  const MediaDataRec& rec = *reader_->pMediaDataHolder->pMediaDataRec;
  DownloadProgress progress;
  progress.status = status;
  progress.percent = percent_;
  progress.serverTimeValid = rec.bDeviceTimeValid == 1;
  if (progress.serverTimeValid) progress.serverTime = rec.stDeviceTime;
  switch (status) {
    case DownloadStatus::First:
      progress.filePath = segments_.back().streamPath;
      progress.totalTime = reader_->window.span;
      progress.percent = 0;
      break;
    case DownloadStatus::SwitchFile:
    case DownloadStatus::End:
      progress.filePath = segments_.back().streamPath;
      break;
    default:
      break;
  }
  int result = 0;
  // Once stopped the download channel may already belong to a new download.
  if (!abandoned_)
    result = core_->reportDownload(static_cast<long>(kDownloadChannelBase + channel), progress);
  streamcore::TraceHook(nullptr, 1, "#%d QMXPB_CALL_DL_NOTIFY out. \n", 0);
  return result;
}

int CDWLoadPlayback::checkFreeSpace() {
  uint64_t freeMB = 0;
  // A folder whose space cannot be asked is taken as full: writing on would
  // only find out by failing.
  if (!freeSpace || !freeSpace(folder_, &freeMB)) return 0;
  return freeMB > request_.dwMinFreeMB ? 1 : 0;
}

// The writer thread: each pass receives, writes what the reader completed,
// reports the progress and, now and then, looks at the free space.
void CDWLoadPlayback::writerLoop(platform::Event& stop) {
  MediaDataRec& rec = *reader_->pMediaDataHolder->pMediaDataRec;
  const uint32_t now = platform::tickMs();
  lastVideoTick_ = quietSince_ = lastFlushTick_ = lastSpaceCheckTick_ = now;
  spaceCheckDue_ = true;

  for (;;) {
    if (stop.isSet()) {
      endDownload();
      return;
    }
    const Received received = receiveStep(stop);
    // The stop is seen at the top of the next pass.
    if (received == Received::Stopped) continue;
    if (received == Received::Frame && reader_->recordingStarted == 1 && segmentStep() &&
        writeFrame())
      reportProgress();

    if (files_.pending() && platform::tickMs() - lastFlushTick_ >= kFlushEveryMs && !commit())
      writeFailed(kRecordError);

    if (rec.bRemoveFlag) {
      if (reader_->recordingStarted != 1 || segments_.empty()) notify(DownloadStatus::NoRecordData);
      stop.set();
      continue;
    }
    if (freeSpaceCheckDue()) checkDiskSpace(stop);
  }
}

void CDWLoadPlayback::endDownload() {
  DownloadReader& reader = *reader_;
  MediaDataRec& rec = *reader.pMediaDataHolder->pMediaDataRec;
  PlayLoadShared& shared = play_->shared;
  if (reader.recordingStarted == 1 && !segments_.empty()) {
    const DownloadSegment& s = segments_.back();
    if (!commit()) writeFailed(kRecordError);
    // On failure the files end at the last whole frame all the same; their
    // headers count what the last switch or flush left.
    if (reader.RecordEnd(s.streamFd, groupFd_, *reader.pMediaDataHolder) != 1)
      writeFailed("???#%d Fn_DW_Thread: EndRecord error.\n");
    // Only a download that ran to its end reports 100: its range came whole,
    // or the recorder ended the stream in order, and every write of it
    // reached the disk. One that a reset, a close short of what was
    // announced, the no-data wait, the disk or a stop cut short keeps its
    // files and reports the percent it reached, so that the program can tell
    // the user the backup is incomplete. A write that failed in the very
    // pass that completed the range counts as well: its frames were dropped
    // then, and the flush here finds nothing left to fail on.
    if (!writeFailed_ && (rangeComplete_ || reader.endedInOrder())) {
      percent_ = 100;
    } else {
      streamcore::TraceHook(nullptr, 1, "?#%d Fn_DW_Thread: cut short at %d%%.\n", 0, percent_);
    }
    shared.percent = percent_;
    shared.ended = true;
    play_->wake.set();
    notify(DownloadStatus::End);
  } else if (files_.pending() && !commit()) {
    writeFailed(kRecordError);
  }
  // Whatever ended the download, the play thread may now show its last frame.
  shared.ended = true;
  play_->wake.set();
  platform::net::closeSocket(rec.hVideoSocket);
}

CDWLoadPlayback::Received CDWLoadPlayback::receiveStep(platform::Event& stop) {
  DownloadReader& reader = *reader_;
  MediaDataRec& rec = *reader.pMediaDataHolder->pMediaDataRec;
  bool ready = reader.hasBufferedWork();
  if (ready) {
    quietSince_ = platform::tickMs();
  } else {
    // Buffered frames reach the disk within a second also while the
    // recorder is silent.
    const uint32_t quiet = platform::tickMs() - quietSince_;
    uint32_t waitMs = quiet < kNoDataMs ? kNoDataMs - quiet : 0;
    if (files_.pending()) {
      const uint32_t sinceFlush = platform::tickMs() - lastFlushTick_;
      waitMs = std::min(waitMs, sinceFlush < kFlushEveryMs ? kFlushEveryMs - sinceFlush : 0);
    }
    const platform::net::Wait wait = platform::net::waitReadable(rec.hVideoSocket, waitMs, &stop);
    if (wait == platform::net::Wait::Stopped) return Received::Stopped;
    if (wait == platform::net::Wait::TimedOut) {
      if (platform::tickMs() - quietSince_ >= kNoDataMs) {
        streamcore::TraceHook(nullptr, 1, "?Fn_DW_Thread: nFdNum == 0. \n");
        rec.bRemoveFlag = 1;
      }
    } else {
      quietSince_ = platform::tickMs();
      ready = true;
    }
  }

  rec.bImageFrameReady = 0;
  rec.bAudioFrameReady = 0;
  if (ready && !rec.bRemoveFlag) reader.ComposeImageFrame(*reader.pMediaDataHolder);

  if (rec.bImageFrameReady) {
    lastVideoTick_ = platform::tickMs();
  } else if (platform::tickMs() - lastVideoTick_ >= kNoDataMs) {
    lastVideoTick_ = platform::tickMs();
    streamcore::TraceHook(nullptr, 1, "?#%d Fn_DW_Thread: Recv timeout. \n", 0);
    rec.bRemoveFlag = 1;
  }
  return rec.bImageFrameReady || rec.bAudioFrameReady ? Received::Frame : Received::Nothing;
}

bool CDWLoadPlayback::segmentStep() {
  DownloadReader& reader = *reader_;
  if (segments_.empty()) {
    if (CreateDWFile() == 1) return true;
    writeFailed(kCreateFileError);
    return false;
  }
  if (!SegmentSwitchDue(segments_.back().bytesWritten, segmentBytes, reader.opensSegment()))
    return true;
  // The old segment is ended only here, at the frame that opens the new one.
  const DownloadSegment& old = segments_.back();
  if (!commit()) {
    writeFailed(kRecordError);
    return false;
  }
  if (reader.RecordEnd(old.streamFd, -1, *reader.pMediaDataHolder) != 1 || CreateDWFile() != 1) {
    writeFailed(kCreateFileError);
    return false;
  }
  notify(DownloadStatus::SwitchFile);
  reader.RecordSwitch(groupFd_, *reader.pMediaDataHolder);
  if (reader.opensSegment()) return true;
  // Switched at the hard bound: the new segment begins with the next frame
  // that may open one.
  reader.recordingStarted = 0;
  return false;
}

bool CDWLoadPlayback::writeFrame() {
  MediaDataRec& rec = *reader_->pMediaDataHolder->pMediaDataRec;
  const uint32_t length = rec.bImageFrameReady ? rec.dwImageStrmLen : rec.dwAudioStrmLen;
  if (!files_.fits(length) && !commit()) {
    writeFailed(kRecordError);
    return false;
  }
  recfile::RecordWriterState state = recfile::recordStateOf(rec);
  const int family = static_cast<int>(GetProtocolFamily(rec.wWebServer));
  if (recfile::recordWrite(files_, state, recfile::recordSourceOf(rec, family)) != 1) {
    writeFailed(kRecordError);
    return false;
  }
  recfile::storeRecordState(rec, state);
  segments_.back().bytesWritten = rec.dwFileBytes;
  return true;
}

void CDWLoadPlayback::reportProgress() {
  MediaDataRec& rec = *reader_->pMediaDataHolder->pMediaDataRec;
  DownloadWindow& w = reader_->window;
  PlayLoadShared& shared = play_->shared;
  if (rec.bImageFrameReady) w.accumulatedMs += static_cast<uint32_t>(rec.nImageTimeStampItva);
  // 64-bit: long downloads must not overflow the percentage.
  const uint64_t p = w.durationMs ? w.accumulatedMs * 100 / w.durationMs : 0;
  percent_ = p >= 100 ? 99 : static_cast<int>(p);
  framesWritten_ = rec.dwGroupFrames;
  if (framesWritten_ == 1) {
    rec.nImageTimeStampItva = 0;
    notify(DownloadStatus::First);
    lastPercent_ = 0;
  }
  if (percent_ != lastPercent_) {
    notify(DownloadStatus::Normal);
    lastPercent_ = percent_;
  }
  // What the play thread needs before it can read the group file.
  shared.percent = percent_;
  if (!shared.ready) {
    shared.span = w.span;
    if (shared.groupPath.empty()) shared.groupPath = groupPath_;
    shared.ready = true;
  }
  shared.audioOn = rec.bMedia == streamcore::kMediaVideoAudio ? 1 : 0;
  if (shared.audioWanted == 0) shared.audioWanted = 1;
  shared.audioKind = rec.bAudioFormat;
  // Family-4 devices send past the end time; their download ends with the stream.
  const bool rangeByTime = GetProtocolFamily(rec.wWebServer) != streamcore::FAMILY_CGI_MULTI;
  if (rangeByTime && rec.bImageFrameReady && rec.bDeviceTimeValid == 1 &&
      dateOf(rec.stDeviceTime) >= dateOf(w.end)) {
    rangeComplete_ = true;
    rec.bRemoveFlag = 1;
  }
}

void CDWLoadPlayback::writeFailed(const char* trace) {
  streamcore::TraceHook(nullptr, 1, trace, 0);
  writeFailed_ = true;
  reader_->pMediaDataHolder->pMediaDataRec->bRemoveFlag = 1;
}

bool CDWLoadPlayback::freeSpaceCheckDue() {
  const uint32_t now = platform::tickMs();
  if (!spaceCheckDue_ && now - lastSpaceCheckTick_ < kFreeSpaceCheckMs) return false;
  spaceCheckDue_ = false;
  lastSpaceCheckTick_ = now;
  return true;
}

void CDWLoadPlayback::checkDiskSpace(platform::Event& stop) {
  if (checkFreeSpace() == 1) {
    diskFull_ = false;
    return;
  }
  // Told once each time the disk fills; while it stays full after the
  // callback made room, the download goes on without telling again.
  if (diskFull_) return;
  diskFull_ = true;
  if (notify(DownloadStatus::DiskFull) == 0) stop.set();
}

}  // namespace replaycore
