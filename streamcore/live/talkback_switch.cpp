#include "streamcore/live/talkback_switch.h"

#include <cstring>

#include "streamcore/live/dvr_live.h"
#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"

namespace live {

namespace sc = streamcore;

namespace {

LiveChannel* channelNumbered(CDVRLive& live, int number) {
  for (LiveChannel* c = live.channels().head(); c; c = c->pNext)
    if (c->rec().dwChannel == static_cast<uint32_t>(number)) return c;
  return nullptr;
}

// What the Audio.cgi request needs of the channel, copied under the lock.
struct AudioOutTarget {
  char chHost[sizeof(sc::MediaDataRec::chHost)];
  char chUser[sizeof(sc::MediaDataRec::chUser)];
  char chPassword[sizeof(sc::MediaDataRec::chPassword)];
  uint32_t dwPort;
  int32_t nIsNATConn;
  uint16_t wWebServer;
};

// Opens the audio-out connection; kNoSocket when the device refused it.
platform::net::Socket openAudioOut(const AudioOutTarget& target) {
  sc::CgiLiveReader reader;
  if (reader.Init() != 1) return platform::net::kNoSocket;
  sc::MediaDataRec& m = *reader.pMediaDataHolder->pMediaDataRec;
  std::memcpy(m.chHost, target.chHost, sizeof m.chHost);
  std::memcpy(m.chUser, target.chUser, sizeof m.chUser);
  std::memcpy(m.chPassword, target.chPassword, sizeof m.chPassword);
  m.dwPort = target.dwPort;
  m.nIsNATConn = target.nIsNATConn;
  m.wWebServer = target.wWebServer;
  if (reader.OpenAudioOut(*reader.pMediaDataHolder) != 1) return platform::net::kNoSocket;
  platform::net::Socket socket = m.hAudioOutSocket;
  m.hAudioOutSocket = platform::net::kNoSocket;  // it goes to the channel
  // The network thread never waits on a device that stopped reading.
  platform::net::setNonBlocking(socket);
  return socket;
}

}  // namespace

int SwitchTalkback(CDVRLive& live, int channel, long value) {
  if (live.LockList() != CDVRLive::LockResult::Taken) return 0;
  LiveChannel* c = channelNumbered(live, channel);
  if (!c || value == c->rec().bAudioOut) {
    live.UnlockList();
    return 1;
  }
  sc::MediaDataRec& r = c->rec();
  const bool cgi = r.bFamily == sc::FAMILY_CGI || r.bFamily == sc::FAMILY_CGI_MULTI;
  if (value != 1 || !cgi) {
    // Only current devices take talk-back; off leaves the socket to the network thread.
    r.bAudioOut = value == 1 ? 0 : static_cast<uint8_t>(value);
    live.StopTalkbackIfUnused();
    live.UnlockList();
    return value == 1 ? 0 : 1;
  }
  AudioOutTarget target{};
  std::memcpy(target.chHost, r.chHost, sizeof target.chHost);
  std::memcpy(target.chUser, r.chUser, sizeof target.chUser);
  std::memcpy(target.chPassword, r.chPassword, sizeof target.chPassword);
  target.dwPort = r.dwPort;
  target.nIsNATConn = r.nIsNATConn;
  target.wWebServer = r.wWebServer;
  live.UnlockList();

  platform::net::Socket socket = openAudioOut(target);
  if (socket == platform::net::kNoSocket) return 0;

  if (live.LockList() != CDVRLive::LockResult::Taken) {
    platform::net::closeSocket(socket);
    return 0;
  }
  int result = 0;
  if (LiveChannel* again = channelNumbered(live, channel)) {
    sc::MediaDataRec& m = again->rec();
    // A connection the network thread has not closed yet gives way to the new one.
    platform::net::closeSocket(m.hAudioOutSocket);
    m.hAudioOutSocket = socket;
    socket = platform::net::kNoSocket;
    m.bAudioOut = 1;
    m.bTalkBackOther = 0;
    result = live.StartTalkback();
    if (result != 1) m.bAudioOut = 0;
  }
  live.UnlockList();
  platform::net::closeSocket(socket);
  return result;
}

}  // namespace live
