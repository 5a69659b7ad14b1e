/*
 * Takes a recorder session from its second login to framed video. Login fills the translator's
 * blocks and the record, builds the device-information request from them, has the answer parsed
 * into the record and the family block, and ends by calling StartStream, which sends the same
 * session id on the stream connections. ComposeImageFrame then gives the shared record receive a
 * callback that leads back to ParseHeader2. Init has to run first, because the accessors cast to
 * the holder and translator types it installs. RequestCopy builds a second reader that shares the
 * channel's configuration lock.
 */
#include "streamcore/protocol/dvr/dvr_live_reader.h"

#include <cstring>
#include <new>
#include <string>

#include "streamcore/protocol/base/byte_util.h"
#include "streamcore/protocol/base/command_builder.h"
#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/base/socket_api.h"
#include "streamcore/protocol/dvr/dvr_device_info.h"
#include "streamcore/protocol/dvr/dvr_header.h"
#include "streamcore/protocol/dvr/legacy_helpers.h"
#include "streamcore/protocol/dvr/record_receive.h"

namespace streamcore {

namespace {

constexpr int kPathGetdeviceinfo = 22;
constexpr uint32_t kInfoAnswer = 4096;
constexpr int kStreamConnectSec = 10;
constexpr int kStreamSendSec = 15;

template <size_t N>
void copyField(char (&to)[N], const char (&from)[N]) {
  // Copies the whole array and then forces a terminator, so a source filled to its last byte loses
  // that character but still ends as a string.
  std::memcpy(to, from, N);
  to[N - 1] = '\0';
}

// The stream request: the recorder answers it with its framed records, no head.
std::string streamRequest(const MediaDataRec& m, const char* path) {
  std::string r = "GET ";
  r += path;
  r += m.wWebServer == kDeviceTypeSessionIdRecorder ? "?SessionID=" : "?Cookie=";
  AppendQueryValue(r, FieldText(m.chSessionId));
  r += " HTTP/1.1\r\n";
  r += "Accept: */* \r\n";
  r += "Accept-Language: zh-tw\r\n";
  r += "Accept-Encoding: gzip, deflate\r\n";
  r += "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 1.1.4322)\r\n";
  // The recorder wants the Host line, but empty.
  r += "Host: \r\nConnection: Keep-Alive\r\n\r\n";
  return r;
}

// Plain function form of ParseHeader2 for the record receive. The unchecked cast holds because
// ComposeImageFrame passes its own reader along with this callback.
int parseHeader2(LiveReader& reader, const uint8_t* data, uint32_t length,
                 MediaDataHolder& holder) {
  return static_cast<DvrLiveReader&>(reader).ParseHeader2(data, length, holder);
}

}  // namespace

int DvrLiveReader::Init() {
  return initWith(std::make_unique<DvrMediaDataHolder>(), std::make_unique<DvrCommandTranslator>());
}

// The cast is unchecked and relies on Init having installed this type; Login tests the result for
// null before using it.
DvrCommandTranslator* DvrLiveReader::translator() const {
  return static_cast<DvrCommandTranslator*>(pCommandTranslator.get());
}

DvrMediaDataHolder* DvrLiveReader::holder() const {
  return static_cast<DvrMediaDataHolder*>(pMediaDataHolder.get());
}

int DvrLiveReader::Login(MediaDataHolder& holder) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  DvrCommandTranslator* tr = translator();
  if (!rec || !tr) return 0;
  MediaDataRec& m = *rec;
  const uint16_t type = m.wWebServer;
  const std::string_view product = FieldText(m.chProductId);
  const std::string_view firmware = FieldText(m.chFirmwareVersion);
  const bool legacyModel = IsLegacyRecorderModel(product) == 1;

  CgiCommandBuilder b;
  b.SetPath(kPathGetdeviceinfo);
  if (IsCookieRecorderType(type)) {
    b.AddParam("Cookie", m.chSessionId);
    // This read has to come before the device information is parsed: for these models from
    // firmware 1035 on, the parser looks at dwInfFlags to decide whether a RETR item counts.
    if (legacyModel && !VersionOlder(firmware, "1035")) {
      uint32_t size = sizeof tr->inf;
      // The size must still equal the whole block after the call, so a short answer fails the
      // login instead of leaving flags from a partial block.
      if (tr->SendRequest(holder, kDvrInf, &tr->inf, &size) != 1 || size != sizeof tr->inf)
        return kDvrLoginBlockFailed;
      m.dwInfFlags = common::getLe32(tr->inf.baFlags);
    }
    if (!VersionOlder(firmware, "1024")) {
      uint32_t size = sizeof tr->system;
      if (tr->SendRequest(holder, kDvrSystem, &tr->system, &size) != 1 || size != sizeof tr->system)
        return kDvrLoginBlockFailed;
      const std::string_view title = BlockText(tr->system.chTitle).substr(0, kDvrTitleLength);
      // The field is cleared first because string_view::copy writes no terminator.
      std::memset(m.chDeviceTitle, 0, sizeof m.chDeviceTitle);
      title.copy(m.chDeviceTitle, title.size());
    }
    // Newer firmware of the first models frames its stream with the family-1 header.
    if (legacyModel && !VersionOlder(firmware, "1046")) {
      b.AddIntParam("NEWHR", 2);
      m.bFamily1Header = 1;
    } else {
      m.bFamily1Header = 0;
    }
    // Resolutions 1 and 3 ask for RES 0, all others for RES 1.
    b.AddIntParam("RES", m.bResolution == 1 || m.bResolution == 3 ? 0 : 1);
    // Qualities 0 and 1 become 0, 2 becomes 1 and 3 becomes 2; anything higher falls back to the
    // middle value, so 5 is sent as 1.
    const int quality = m.bQuality <= 1 ? 0 : m.bQuality == 2 ? 1 : m.bQuality == 3 ? 2 : 1;
    b.AddIntParam("QUA", quality);
    // The order of the tests decides CH: 0, 1 or 2 by model, and a product that matches none of
    // them sends no CH at all.
    if (legacyModel)
      b.AddIntParam("CH", 0);
    else if (product == "847K")
      b.AddIntParam("CH", 1);
    else if (IsLegacyRecorderModel2(product))
      b.AddIntParam("CH", 2);
  } else if (type == kDeviceTypeSessionIdRecorder) {
    // This type skips both block reads and the picture parameters; its session id goes under
    // another key, as it does in streamRequest.
    b.AddParam("SessionID", m.chSessionId);
    m.bFamily1Header = 1;
  }

  // One byte more than the limit given to the request, so the terminator written at answer[len]
  // still fits when all 4096 bytes are used.
  std::unique_ptr<char[]> answer(new (std::nothrow) char[kInfoAnswer + 1]);
  if (!answer) return 0;
  uint32_t len = 0;
  if (RequestAndRespondCmd(holder, b.text(), static_cast<uint32_t>(b.length()), nullptr, 0,
                           answer.get(), kInfoAnswer, &len, kDvrTimeoutSec, kDvrTimeoutSec, 0) != 1)
    return 0;
  answer[len] = '\0';
  if (ParseDeviceInfo(answer.get(), len, holder) != 1) return 0;
  return StartStream(holder) == 1 ? 1 : 0;
}

int DvrLiveReader::ParseDeviceInfo(const char* text, uint32_t length, MediaDataHolder& holder) {
  // The caller may pass a holder of another kind, so the type is checked here, and a mismatch
  // returns 0 before anything is parsed.
  auto* dvr = dynamic_cast<DvrMediaDataHolder*>(&holder);
  if (!dvr || !dvr->pMediaDataRec || !dvr->pFamilyConfig) return 0;
  return ParseDvrDeviceInfo(text, length, *dvr->pMediaDataRec, *dvr->pFamilyConfig);
}

int DvrLiveReader::StartStream(MediaDataHolder& holder) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec) return 0;
  MediaDataRec& m = *rec;
  // The combined media value sets both flags and so opens two connections; a single kind opens
  // one, and any other value opens none and still returns 1.
  const bool video = m.bMedia == kMediaVideo || m.bMedia == kMediaVideoAudio;
  const bool audio = m.bMedia == kMediaVideoAudio || m.bMedia == kMediaAudio;
  const int kind = m.bTransport == kTransportTcp ? kSocketTcp : kSocketUdp;
  const std::string host(FieldText(m.chHost));
  const uint16_t port = static_cast<uint16_t>(m.dwPort);
  SocketAPI api(pStopEvent);
  // Video connects first and a failure there skips the audio attempt. Either failure closes both
  // handles, so a video connection already made is not left open when audio fails.
  if ((video &&
       api.connect(m.hVideoSocket, host, port, kind, kStreamConnectSec, m.nIsNATConn) != 1) ||
      (audio &&
       api.connect(m.hAudioSocket, host, port, kind, kStreamConnectSec, m.nIsNATConn) != 1)) {
    platform::net::closeSocket(m.hVideoSocket);
    platform::net::closeSocket(m.hAudioSocket);
    return 0;
  }
  // The recorder answers with its stream and nothing else; the receives take it.
  if (video) {
    const std::string r = streamRequest(m, "/Getvideo.cgi");
    api.send(m.hVideoSocket, r.data(), static_cast<int>(r.size()), kStreamSendSec);
  }
  if (audio) {
    const std::string r = streamRequest(m, "/Getaudio.cgi");
    api.send(m.hAudioSocket, r.data(), static_cast<int>(r.size()), kStreamSendSec);
  }
  return 1;
}

int DvrLiveReader::ParseHeader2(const uint8_t* buffer, uint32_t length, MediaDataHolder& holder) {
  if (!holder.pMediaDataRec) return 0;
  return ParseDvrHeader2(buffer, length, *holder.pMediaDataRec);
}

int DvrLiveReader::ComposeImageFrame(MediaDataHolder& holder) {
  return ReceiveRecordFrame(*this, holder, &parseHeader2);
}

// Gives null when the channel has no record or the new reader cannot be initialised. The caller
// owns the result.
std::unique_ptr<DvrLiveReader> DvrLiveReader::RequestCopy(const MediaDataHolder& channel) {
  const MediaDataRec* from = channel.pMediaDataRec.get();
  if (!from) return nullptr;
  auto reader = std::make_unique<DvrLiveReader>();
  if (reader->Init() != 1) return nullptr;
  // The context is reached through the channel's owner and stays null for a channel without one.
  reader->pLiveContext = channel.pOwner ? channel.pOwner->pLiveContext : nullptr;
  MediaDataRec& to = *reader->pMediaDataHolder->pMediaDataRec;
  to.wWebServer = from->wWebServer;
  to.dwChannel = from->dwChannel;
  copyField(to.chUser, from->chUser);
  copyField(to.chPassword, from->chPassword);
  copyField(to.chHost, from->chHost);
  to.dwPort = from->dwPort;
  to.nIsNATConn = from->nIsNATConn;
  copyField(to.chSessionId, from->chSessionId);
  copyField(to.chProductId, from->chProductId);
  copyField(to.chProductName, from->chProductName);
  copyField(to.chFirmwareVersion, from->chFirmwareVersion);
  copyField(to.chDeviceTitle, from->chDeviceTitle);
  to.bMakerServer = from->bMakerServer;
  to.bVideoSystem = from->bVideoSystem;
  to.bResolution = from->bResolution;
  to.bQuality = from->bQuality;
  to.bMedia = from->bMedia;
  // Carried over with the model and firmware, since the three together decide how a RETR item is
  // read.
  to.dwInfFlags = from->dwInfFlags;
  to.dwLegacyUserLevel = from->dwLegacyUserLevel;
  to.bFamily1Header = from->bFamily1Header;
  to.wVideoWidth = from->wVideoWidth;
  to.wVideoHeight = from->wVideoHeight;
  to.pfnGetCallError = from->pfnGetCallError;
  to.dwUserData = from->dwUserData;
  if (const auto* dvr = dynamic_cast<const DvrMediaDataHolder*>(&channel)) {
    reader->holder()->CopyFamily(*dvr);
    // Replaces the mutex the new holder made for itself; with its own, the copy would lock against
    // nobody.
    reader->holder()->pConfigLock = dvr->pConfigLock;
  }
  // The login blocks live in the owning reader's translator, not in the holder, so without an
  // owner the copy keeps its translator's initial blocks.
  if (channel.pOwner) {
    if (const auto* tr =
            dynamic_cast<const DvrCommandTranslator*>(channel.pOwner->pCommandTranslator.get())) {
      reader->translator()->inf = tr->inf;
      reader->translator()->system = tr->system;
    }
  }
  return reader;
}

}  // namespace streamcore
