#include "streamcore/live/channel_request.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/rtsp/rtsp.h"
#include "streamcore/live/dvr_live.h"
#include "streamcore/live/reader_channel.h"
#include "streamcore/live/request_path.h"
#include "streamcore/protocol/base/command_table.h"
#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/base/remote_control.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"
#include "streamcore/protocol/dvr/dvr_live_reader.h"
#include "streamcore/protocol/dvr/dvr_request.h"

namespace live {

namespace sc = streamcore;

namespace {

// A sequence step holds the channel's stream for one set-parameter exchange; a
// request waits for it this long at most before it gives up.
constexpr int kDialogueWaitSteps = 2000;
constexpr auto kDialogueWaitStep = std::chrono::milliseconds(10);

constexpr uint16_t kFlaggedSerialTypes[] = {66, 68, 75, 76, 80, 81};
constexpr uint16_t kImageChannelTypes[] = {48, 49, 55, 56, 66, 68, 75, 76, 80, 81};

template <size_t N>
bool oneOf(const uint16_t (&types)[N], uint16_t type) {
  for (uint16_t t : types)
    if (t == type) return true;
  return false;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The request URL without a "NAT:" in front of its host. The channel's own NAT
// setting stays as its login made it.
std::string withoutNat(const char* url) {
  std::string text(url);
  if (text.compare(0, 11, "http://NAT:") == 0) text.erase(7, 4);
  return text;
}

// True when the URL names the channel's own device. A request for another
// host is never sent with this channel's credentials or on its stream.
bool namesChannelDevice(const std::string& url, const sc::MediaDataRec& m) {
  std::string host;
  uint32_t port = 80;
  if (!RequestHostPort(url, host, port)) return false;
  return host == sc::FieldText(m.chHost) && port == m.dwPort;
}

std::string setParameterText(const sc::MediaDataRec& m, const std::string& channels) {
  const std::string_view host = sc::FieldText(m.chHost);
  return "http://" + std::string(host) + ":" + std::to_string(m.dwPort) +
         "/OPTION:SET_PARAMETER&video_ch=" + channels;
}

int answerOk(int result, char* answer, unsigned long* answerLength) {
  if (result != 1) return result;
  return WriteAnswer(kRequestAnswerOk, answer, answerLength) ? 1 : kAnswerTooSmall;
}

// A MASTER key of a multi-channel recorder: the channels it selects go to the
// recorder's stream as a set-parameter text.
int serialKey(sc::MediaDataHolder& holder, const std::string& url, char* answer,
              unsigned long* answerLength) {
  sc::MediaDataRec& m = *holder.pMediaDataRec;
  char host[128] = {};
  int port = 0;
  char data[256] = {};
  if (std::sscanf(url.c_str(),
                  "http://%127[^:/]:%d/cgi-bin/user/"
                  "Serial.cgi?action=write&device=MASTER&data=%255[^\n]",
                  host, &port, data) != 3) {
    return kRequestNotHandled;
  }
  unsigned key = 0;
  if (std::sscanf(data, "%*x %x", &key) != 1) return kRequestNotHandled;
  SerialKeyState now;
  now.wWebServer = m.wWebServer;
  now.nDevcmdCutMode = m.nDevcmdCutMode;
  now.nDevcmdSubChannel = m.nDevcmdSubChannel;
  now.nMultiSubChannel = m.nMultiSubChannel;
  now.bSingleSequenceOn = m.bSingleSequenceOn;
  now.bQuadSequenceOn = m.bQuadSequenceOn;
  SerialKeyPlan plan;
  if (key > 0xFFFF || !PlanSerialKey(static_cast<int>(key), now, plan)) return kRequestNotHandled;
  if (!holder.pRtsp) return 0;

  if (!plan.channels.empty()) {
    const std::string text = setParameterText(m, plan.channels);
    const int result = holder.pRtsp->setparamRTSP(text.c_str());
    if (result != 1) return result;  // the selection stays as it was
  }
  const bool groupChanged = plan.next.nDevcmdCutMode != m.nDevcmdCutMode;
  m.nDevcmdCutMode = plan.next.nDevcmdCutMode;
  m.nDevcmdSubChannel = plan.next.nDevcmdSubChannel;
  m.bSingleSequenceOn = plan.next.bSingleSequenceOn;
  m.bQuadSequenceOn = plan.next.bQuadSequenceOn;
  // The next pictures are of another layout: they start with fresh decoders.
  if (groupChanged) ++m.dwDecoderGeneration;
  return answerOk(1, answer, answerLength);
}

// The sequence durations a display configuration sets, sent to the device on a
// connection of their own with the channel's credentials.
int displayConfig(const sc::MediaDataHolder& holder, const std::string& url, char* answer,
                  unsigned long* answerLength) {
  sc::MediaDataRec& m = *holder.pMediaDataRec;
  sc::CgiLiveReader reader;
  if (reader.Init() != 1) return 0;
  sc::MediaDataRec& to = *reader.pMediaDataHolder->pMediaDataRec;
  sc::CopyCommandState(m, to);
  std::memcpy(to.chUser, m.chUser, sizeof to.chUser);
  std::memcpy(to.chPassword, m.chPassword, sizeof to.chPassword);
  uint32_t length = 0;
  if (answerLength) length = *answerLength > UINT32_MAX ? UINT32_MAX : *answerLength;
  const int result = reader.pCommandTranslator->SendCgiRequest(
      *reader.pMediaDataHolder, 0, url.c_str(), answerLength ? answer : nullptr,
      answerLength ? &length : nullptr);
  if (answerLength) *answerLength = length;
  if (result != 1) return result;
  auto seconds = [&](const char* key, int32_t& field) {
    const size_t at = url.find(key);
    if (at == std::string::npos) return;
    int value = 0;
    if (std::sscanf(url.c_str() + at + std::strlen(key), "%d", &value) != 1) return;
    field = value == 0 ? 3 : value;
  };
  seconds("DVR.Display.FullScrSeqDuration=", m.nSingleSequenceSeconds);
  seconds("DVR.Display.QuadSeqDuration=", m.nQuadSequenceSeconds);
  return result;
}

int imageChannel(sc::MediaDataHolder& holder, const std::string& url, char* answer,
                 unsigned long* answerLength) {
  char host[128] = {};
  int port = 0, channel = 0;
  if (std::sscanf(url.c_str(), "http://%127[^:/]:%d/cgi-bin/user/Image.cgi?action=set&channel=%d",
                  host, &port, &channel) != 3 ||
      channel < 1 || channel > 16) {
    return kRequestNotHandled;
  }
  if (!holder.pRtsp) return 0;
  const std::string text = setParameterText(*holder.pMediaDataRec, std::to_string(channel));
  return answerOk(holder.pRtsp->setparamRTSP(text.c_str()), answer, answerLength);
}

// Waits, outside the list lock, until the channel's stream is free for a
// request dialogue. Empty when the channel went or stayed busy.
ReaderChannel::Dialogue takeChannel(CDVRLive& live, int number) {
  for (int step = 0; step < kDialogueWaitSteps; ++step) {
    if (live.LockList() != CDVRLive::LockResult::Taken) return {};
    LiveChannel* c = live.channels().Find(number);
    auto* rc = dynamic_cast<ReaderChannel*>(c);
    ReaderChannel::Dialogue dialogue;
    if (rc) dialogue = rc->beginDialogue();
    live.UnlockList();
    if (!rc || dialogue) return dialogue;
    std::this_thread::sleep_for(kDialogueWaitStep);
  }
  return {};
}

}  // namespace

int CgiRequest(sc::MediaDataHolder& holder, const tagQMX_Request& request, char* answer,
               unsigned long* answerLength) {
  if (!holder.pMediaDataRec || !request.pRequest) return 0;
  const sc::MediaDataRec& m = *holder.pMediaDataRec;
  const std::string url = withoutNat(request.pRequest);
  if (!namesChannelDevice(url, m)) return kRequestNotHandled;

  const bool serialPath = contains(url, "Serial.cgi?action=write&device=MASTER") &&
                          (m.bFamily == sc::FAMILY_CGI_MULTI ||
                           (oneOf(kFlaggedSerialTypes, m.wWebServer) && request.bFlag != 0));
  if (serialPath) return serialKey(holder, url, answer, answerLength);
  if (contains(url, "OPTION:SET_PARAMETER"))
    return holder.pRtsp ? holder.pRtsp->setparamRTSP(url.c_str()) : 0;
  if (contains(url, "Config.cgi?action=set") && contains(url, "DVR.Display"))
    return displayConfig(holder, url, answer, answerLength);
  if (oneOf(kImageChannelTypes, m.wWebServer) && contains(url, "Image.cgi?action=set&channel="))
    return imageChannel(holder, url, answer, answerLength);
  return kRequestNotHandled;
}

int RouteRequest(CDVRLive& live, int channel, const char* authorization,
                 const tagQMX_Request& request, char* answer, unsigned long* answerLength) {
  const char* url = request.pRequest;
  // A line break would forge request lines or headers on the way to the device.
  if (!url || sc::HasLineBreak(url)) return 0;
  std::string host;
  uint32_t port = 80;
  if (channel == 0 && !RequestHostPort(url, host, port)) return 0;

  if (live.LockList() != CDVRLive::LockResult::Taken) return 0;
  const QMX_CALLBACKS callbacks = live.callbacks();
  LiveChannel* found = nullptr;
  for (LiveChannel* c = live.channels().head(); c; c = c->pNext) {
    const sc::MediaDataRec& r = c->rec();
    const bool match = channel != 0 ? r.dwChannel == static_cast<uint32_t>(channel)
                                    : sc::FieldText(r.chHost) == host && r.dwPort == port;
    if (match) {
      found = c;
      break;
    }
  }
  int result = kRequestNotHandled;
  std::unique_ptr<sc::DvrLiveReader> recorder;
  int number = 0;
  uint8_t family = 0;
  if (found) {
    family = found->rec().bFamily;
    number = static_cast<int>(found->rec().dwChannel);
    auto* rc = dynamic_cast<ReaderChannel*>(found);
    if (family == sc::FAMILY_DVR && rc)
      recorder = sc::DvrLiveReader::RequestCopy(*rc->reader().pMediaDataHolder);
  }
  live.UnlockList();

  if (found) {
    switch (family) {
      case sc::FAMILY_DVR:
        if (!recorder || !recorder->holder()) return 0;
        result = sc::TranslateDvrRequest(live.context(), *recorder->holder(), authorization, url,
                                         answer, answerLength);
        break;
      case sc::FAMILY_CGI:
      case sc::FAMILY_CGI_MULTI: {
        ReaderChannel::Dialogue dialogue = takeChannel(live, number);
        if (!dialogue) return 0;
        result = CgiRequest(*dialogue.reader->pMediaDataHolder, request, answer, answerLength);
        dialogue.end();
        break;
      }
      default:
        return 0;
    }
    if (result != kRequestNotHandled) return result;
  }
  return RequestWithoutChannel(live.context(), channel, authorization, url, answer, answerLength,
                               callbacks);
}

int SendRemoteControl(CDVRLive& live, int channel, const uint8_t* request) {
  if (!request) return 0;
  LiveContext* context = live.context();
  sc::DeviceCommandTable* table = context ? context->pDeviceCommandTable : nullptr;
  if (!table) return 0;
  const sc::RemoteControlRequest record = sc::ReadRemoteControlRequest(request);

  // The senders work on a copy of what they read of the channel; the live
  // channel's sockets and decoders stay with the network thread.
  if (live.LockList() != CDVRLive::LockResult::Taken) return 0;
  std::unique_ptr<sc::LiveReader> reader;
  if (auto* rc = dynamic_cast<ReaderChannel*>(live.channels().Find(channel)))
    reader = sc::CommandReaderFor(*rc->reader().pMediaDataHolder);
  live.UnlockList();
  if (!reader) return 0;

  std::lock_guard lock(table->commandLock);
  return sc::RunRemoteControl(*table, channel, *reader, record) == 1 ? 1 : 0;
}

}  // namespace live
