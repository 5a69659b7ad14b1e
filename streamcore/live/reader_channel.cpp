#include "streamcore/live/reader_channel.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/net/net.h"
#include "platform/rtsp/rtsp.h"
#include "platform/time/time.h"
#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"

namespace live {

namespace sc = streamcore;

ReaderChannel::ReaderChannel(std::unique_ptr<sc::LiveReader> reader) : reader_(std::move(reader)) {
  // Nothing is delivered before the first key frame.
  rec().bDecodeStart = 0;
  rec().bEncodedDeliveryStart = 0;
}

ReaderChannel::~ReaderChannel() {
  // A clock dialogue still running holds only its own copies, a sequence dialogue
  // its share of the reader: let them finish alone.
  clockWorker_.stop(0);
  sequenceWorker_.stop(0);
}

void ReaderChannel::collectSockets(SocketSet& read, SocketSet& write, bool wantRateReport) {
  // The sequence dialogue has the connection and the record to itself.
  if (sequenceBusy()) return;
  sc::MediaDataRec& m = rec();
  sc::MediaDataHolder& holder = *reader_->pMediaDataHolder;
  const bool video = m.bMedia == sc::kMediaVideo || m.bMedia == sc::kMediaVideoAudio;
  const bool audio = m.bMedia == sc::kMediaVideoAudio || m.bMedia == sc::kMediaAudio;
  const bool watchVideo = video && !videoPeerClosed_;
  const bool watchAudio = audio && !audioPeerClosed_;
  if (m.bUseRtsp && holder.pRtsp) {
    tagNOTIFY_RTSP_PROPERTIES props;
    std::memset(&props, 0, sizeof props);
    props.hSocket3 = props.hSocket4 = props.hSocket5 = -1;
    // The socket words are the session's duplicates, which the record owns and closes.
    holder.pRtsp->notifyRTSP(&props);
    if (m.bTransport == kTransportTcp) {
      if (video) holder.AllocVideoBuffer();
      if (audio) holder.AllocAudioBuffer();
      m.hVideoSocket = m.bMedia == sc::kMediaVideoAudio ? props.hSocket5 : props.hSocket3;
      if (videoPeerClosed_) return;
      read.add(m.hVideoSocket);
      if (wantRateReport) write.add(m.hVideoSocket);
    } else {
      if (video) holder.AllocVideoBuffer();
      if (audio) holder.AllocAudioBuffer();
      if (m.bMedia == sc::kMediaVideo) {
        m.hVideoSocket = props.hSocket3;
      } else if (m.bMedia == sc::kMediaVideoAudio) {
        m.hAudioSocket = props.hSocket3;
        m.hVideoSocket = props.hSocket4;
      } else {
        m.hAudioSocket = props.hSocket3;
      }
      if (watchVideo) read.add(m.hVideoSocket);
      if (watchAudio) read.add(m.hAudioSocket);
    }
    return;
  }
  if (watchVideo) read.add(m.hVideoSocket);
  if (watchAudio) read.add(m.hAudioSocket);
}

bool ReaderChannel::receive(const SocketSet& readable, const SocketSet& writable) {
  sc::MediaDataRec& m = rec();
  sc::MediaDataHolder& holder = *reader_->pMediaDataHolder;
  sc::LiveReader& r = *reader_;
  if (sequenceBusy()) {
    m.bImageFrameReady = m.bAudioFrameReady = 0;
    return false;
  }
  // A result of -1 is a read that gave nothing without an error: a peer that
  // closed its connection, a wake-up with nothing behind it, or a watch-only
  // device's own code. Only a closed connection is watched no more (it polls
  // readable at once, so each pass would find it again) and left to the silence
  // timers; the others go on being read.
  auto read = [&](bool& closed, platform::net::Socket s, int result) {
    if (result == -1 && platform::net::peerClosed(s)) closed = true;
    return result;
  };
  bool received = false;
  if (m.bUseRtsp && m.bTransport == kTransportTcp) {
    if (writable.contains(m.hVideoSocket)) r.SendRateReport(holder);
    m.bImageFrameReady = m.bAudioFrameReady = 0;
    if (readable.contains(m.hVideoSocket))
      received = read(videoPeerClosed_, m.hVideoSocket, r.ReceiveRtsp(holder)) == 1;
  } else {
    if (m.bUseRtsp && holder.pRtsp) holder.pRtsp->postRTCP();
    if (m.nExConnectLevel == kConnectViridAriduve) {
      m.bImageFrameReady = 0;
      const bool ready = readable.contains(m.hVideoSocket);
      received = ready && read(videoPeerClosed_, m.hVideoSocket, r.ViridAriduve(holder, 1)) == 1;
    } else if (m.bMedia == sc::kMediaVideo) {
      m.bImageFrameReady = 0;
      if (readable.contains(m.hVideoSocket))
        received = read(videoPeerClosed_, m.hVideoSocket, r.ComposeImageFrame(holder)) == 1;
    } else if (m.bMedia == sc::kMediaVideoAudio) {
      m.bImageFrameReady = m.bAudioFrameReady = 0;
      if (readable.contains(m.hAudioSocket))
        read(audioPeerClosed_, m.hAudioSocket, r.ComposeAudioFrame(holder));
      if (readable.contains(m.hVideoSocket))
        received = read(videoPeerClosed_, m.hVideoSocket, r.ComposeImageFrame(holder)) == 1;
    } else {
      m.bAudioFrameReady = 0;
      received = readable.contains(m.hAudioSocket) &&
                 read(audioPeerClosed_, m.hAudioSocket, r.ComposeAudioFrame(holder)) != 0;
    }
  }
  limitDeliveredPictures();
  startDeliveryAtKeyFrame();
  return received;
}

ReaderChannel::Dialogue ReaderChannel::beginDialogue() {
  bool idle = false;
  if (!sequenceBusy_->compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return {};
  return {reader_, sequenceBusy_};
}

void ReaderChannel::limitDeliveredPictures() {
  sc::MediaDataRec& m = rec();
  if (!m.bImageFrameReady) return;
  // One verdict per picture. The frames of one H.264 picture (parameter sets,
  // slices) share its time stamp, and the picture is kept or held back whole.
  // A frame of any other format is a picture of its own and is judged alone:
  // pictures may share a time stamp too (a device that stamps whole seconds, a
  // burst sent late), and one verdict for all of them would pass every one.
  if (m.bStreamFormat != kStreamH264 || !pictureSeen_ || m.dwImageTimeStamp != pictureTimeStamp_) {
    pictureSeen_ = true;
    pictureTimeStamp_ = m.dwImageTimeStamp;
    pictureKept_ = reader_->UpdateFrameRate(*reader_->pMediaDataHolder) == 1;
  }
  m.bPictureHeld = pictureKept_ ? 0 : 1;
}

void ReaderChannel::startDeliveryAtKeyFrame() {
  sc::MediaDataRec& m = rec();
  if (m.bImageFrameReady) {
    const bool key = m.bStreamFormat == kStreamH264    ? (m.bFrameType == 1 || m.bFrameType == 3)
                     : m.bStreamFormat == kStreamMpeg4 ? m.bFrameType == 1
                                                       : true;
    if (key) m.bDecodeStart = m.bEncodedDeliveryStart = 1;
  }
  // An audio-only channel has no key frames: its first frame starts it.
  if (m.bAudioFrameReady && m.bMedia == kMediaAudio) m.bDecodeStart = m.bEncodedDeliveryStart = 1;
}

int ReaderChannel::sendAudioOut(const uint8_t* data, uint32_t length) {
  return reader_->ComposeAudioOutFrame(*reader_->pMediaDataHolder, data, length);
}

void ReaderChannel::updateBitRate() {
  if (sequenceBusy()) return;
  reader_->UpdateBitRate(*reader_->pMediaDataHolder);
}

namespace {

// True when the reader's next per-pass step will ask the device for the next
// channels of its sequence (the sequence period has run out).
bool sequenceStepDue(sc::MediaDataRec& m) {
  auto due = [](sc::Stopwatch& watch, int32_t seconds) {
    // The reader's period: the configured seconds, 3 when none are configured.
    const uint32_t periodMs = static_cast<uint32_t>(seconds > 0 ? seconds : 3) * 1000u;
    return watch.started() && watch.Elapsed(0) >= periodMs;
  };
  return (m.bSingleSequenceOn && due(m.swSingleSequence, m.nSingleSequenceSeconds)) ||
         (m.bQuadSequenceOn && due(m.swQuadSequence, m.nQuadSequenceSeconds));
}

}  // namespace

void ReaderChannel::perPass() {
  if (sequenceBusy()) return;
  sc::MediaDataRec& m = rec();
  if (!m.bUseRtsp || !sequenceStepDue(m)) {
    // Nothing to ask the device: the step only starts its timers.
    reader_->SetVideoChannel(*reader_->pMediaDataHolder);
    return;
  }
  sequenceBusy_->store(true, std::memory_order_release);
  std::shared_ptr<sc::LiveReader> reader = reader_;
  std::shared_ptr<std::atomic<bool>> busy = sequenceBusy_;
  const bool started = sequenceWorker_.start("live-sequence", [reader, busy](platform::Event&) {
    reader->SetVideoChannel(*reader->pMediaDataHolder);
    busy->store(false, std::memory_order_release);
  });
  // Not started (the last dialogue's thread is still ending, or no thread could
  // be made): the step stays due and is tried again on the next pass.
  if (!started) sequenceBusy_->store(false, std::memory_order_release);
}

int ReaderChannel::syncDeviceClock() {
  if (clockWorker_.running()) return 1;
  const sc::MediaDataRec& m = rec();
  std::string host(m.chHost, strnlen(m.chHost, sizeof m.chHost));
  std::string user(m.chUser, strnlen(m.chUser, sizeof m.chUser));
  std::string password(m.chPassword, strnlen(m.chPassword, sizeof m.chPassword));
  const uint32_t port = m.dwPort;
  return clockWorker_.start("live-clock",
                            [host, user, password, port](platform::Event&) {
                              SetDeviceClock(host.c_str(), port, user.c_str(), password.c_str());
                            })
             ? 1
             : 0;
}

int SetDeviceClock(const char* host, uint32_t port, const char* user, const char* password) {
  sc::CgiLiveReader reader;
  if (reader.Init() != 1) return -25;
  sc::MediaDataHolder& holder = *reader.pMediaDataHolder;
  sc::MediaDataRec& m = *holder.pMediaDataRec;
  std::snprintf(m.chHost, sizeof m.chHost, "%s", host);
  std::snprintf(m.chUser, sizeof m.chUser, "%s", user);
  std::snprintf(m.chPassword, sizeof m.chPassword, "%s", password);
  m.dwPort = port;

  char url[512];
  std::snprintf(url, sizeof url,
                "http://%s:%u/cgi-bin/user/Config.cgi?action=get&category=Network.SNTP.*", host,
                port);
  char answer[1024];
  uint32_t answerLen = sizeof answer - 1;
  int result = reader.pCommandTranslator->SendCgiRequest(holder, 0, url, answer, &answerLen);
  if (result != 1) return result;
  sc::NetworkTimeRecord timeRecord{};
  result = reader.pCommandTranslator->ParseCgiAnswer(url, answer, answerLen, &timeRecord);
  if (result != 1) return result;

  int64_t seconds = 0;
  if (!platform::toUnixSeconds(platform::utcTime(), seconds)) return 0;
  seconds += static_cast<int64_t>(timeRecord.nGmtOffset) * 60;
  const platform::SystemTime t = platform::fromUnixSeconds(seconds);
  std::snprintf(url, sizeof url,
                "http://%s:%u/cgi-bin/supervisor/"
                "Time.cgi?action=set&year=%d&month=%d&day=%d&hour=%d&minute=%d&second=%d",
                host, port, t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  return reader.pCommandTranslator->SendCgiRequest(holder, 0, url, nullptr, nullptr);
}

}  // namespace live
