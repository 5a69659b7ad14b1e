// CDVRLive::Add: one LoginBlock in, one ready channel out. The dialogue runs on
// the caller's thread with the channel's own sockets; nothing here touches the
// channel list except to pick a free number.
#include "streamcore/live/channel_login.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/log/log.h"
#include "platform/rtsp/rtsp.h"
#include "streamcore/live/dvr_live.h"
#include "streamcore/live/reader_channel.h"
#include "streamcore/protocol/binary_live_reader.h"
#include "streamcore/protocol/cgi_live_reader.h"
#include "streamcore/protocol/device_types.h"
#include "streamcore/protocol/http_text.h"
#include "streamcore/protocol/server_live_reader.h"

namespace live {

namespace sc = streamcore;

namespace {

// The address a factory-fresh device answers on.
constexpr char kDefaultDeviceHost[] = "192.168.1.10";
constexpr int kResultNoMemory = -25;
constexpr int kResultNoNumber = -26;
constexpr int kResultStreamFailed = -100;
constexpr uint32_t kCapabilityAnswer = 1024;
constexpr uint32_t kConfigAnswer = 40960;

template <size_t N>
void copyText(char (&to)[N], const char* from, size_t fromSize) {
  const size_t n = strnlen(from, fromSize);
  const size_t kept = n < N - 1 ? n : N - 1;
  std::memcpy(to, from, kept);
  std::memset(to + kept, 0, N - kept);
}

bool contains(std::string_view list, std::string_view word) {
  return sc::FindNoCase(list, word) != std::string_view::npos;
}

bool noComposeType(uint16_t t) {
  return t == 34 || t == 38 || (t >= 41 && t <= 44);
}

void setRow(LoginSerialRow& row, uint8_t protocol, int address, int rate) {
  row.bProtocol = protocol;
  row.bAddress = static_cast<uint8_t>(address);
  row.wReserved = 0;
  row.nBaudRate = rate;
}

// Step 8: what the device can stream, and the stream format it will be asked for.
void readCapabilities(sc::CgiLiveReader& reader, sc::MediaDataRec& m) {
  sc::MediaDataHolder& holder = *reader.pMediaDataHolder;
  char url[512];
  std::snprintf(url, sizeof url, "http://%s:%u/cgi-bin/nobody/Machine.cgi?action=get_capability",
                m.chHost, m.dwPort);
  auto answer = std::make_unique<char[]>(kCapabilityAnswer + 1);
  uint32_t len = kCapabilityAnswer;
  const int sent = reader.pCommandTranslator->SendCgiRequest(holder, 0, url, answer.get(), &len);
  if (sent != 1) {
    if (m.bStreamFormat == sc::kStreamMpeg4 && m.wWebServer == 35) m.nIsNeedCompose2Field = 1;
  } else {
    sc::CapabilityRecord cap{};
    if (reader.pCommandTranslator->ParseCgiAnswer(url, answer.get(), len, &cap) == 1) {
      if (cap.nVideoInputs > 0) m.nVideoSources = cap.nVideoInputs;
      if (cap.nAudioInputs > 0) m.nAudioSources = cap.nAudioInputs;
      if (cap.nAudioFormat == 0)
        m.bAudioFormat = 3;
      else if (cap.nAudioFormat == 2)
        m.bAudioFormat = 7;
      else if (cap.nAudioFormat != -1)
        m.bAudioFormat = 6;

      const std::string_view formats(cap.chVideoFormats,
                                     strnlen(cap.chVideoFormats, sizeof cap.chVideoFormats));
      if (!formats.empty()) {
        uint8_t& f = m.bStreamFormat;
        if (!contains(formats, "H.264") && !contains(formats, "H264") &&
            (f == sc::kStreamH264 || f == sc::kStreamAuto))
          f = sc::kStreamMpeg4;
        if (!contains(formats, "M.PEG4") && !contains(formats, "MPEG4") &&
            (f == sc::kStreamMpeg4 || f == sc::kStreamAuto))
          f = sc::kStreamH264;
        size_t start = 0;
        while (start <= formats.size()) {
          size_t end = formats.find_first_of(",\n", start);
          if (end == std::string_view::npos) end = formats.size();
          const std::string_view item = formats.substr(start, end - start);
          start = end + 1;
          if (sc::StartsWithNoCase(item, "H.264") && f == sc::kStreamH264) {
            if (!noComposeType(m.wWebServer)) m.nIsNeedCompose2Field = 1;
            break;
          }
          if (sc::StartsWithNoCase(item, "H264") && f == sc::kStreamH264) break;
          if (sc::StartsWithNoCase(item, "M.PEG4") && f == sc::kStreamMpeg4) {
            m.nIsNeedCompose2Field = 1;
            break;
          }
          if (sc::StartsWithNoCase(item, "MPEG4") && f == sc::kStreamMpeg4) {
            if (m.wWebServer == 35) m.nIsNeedCompose2Field = 1;
            break;
          }
          if (sc::StartsWithNoCase(item, "MJPEG") && f == sc::kStreamMjpeg) break;
        }
      }
      const std::string_view def(
          cap.chVideoFormatDefault,
          strnlen(cap.chVideoFormatDefault, sizeof cap.chVideoFormatDefault));
      uint8_t& f = m.bStreamFormat;
      if (sc::StartsWithNoCase(def, "H.264")) {
        if (!noComposeType(m.wWebServer)) m.nIsNeedCompose2Field = 1;
        if (f == sc::kStreamAuto) f = sc::kStreamH264;
      } else if (sc::StartsWithNoCase(def, "H264")) {
        if (f == sc::kStreamAuto) f = sc::kStreamH264;
      } else if (sc::StartsWithNoCase(def, "M.PEG4")) {
        m.nIsNeedCompose2Field = 1;
        if (f == sc::kStreamAuto) f = sc::kStreamMpeg4;
      } else if (sc::StartsWithNoCase(def, "MPEG4")) {
        if (f == sc::kStreamAuto) f = sc::kStreamMpeg4;
      } else if (sc::StartsWithNoCase(def, "MJPEG")) {
        if (f == sc::kStreamAuto) f = sc::kStreamMjpeg;
      }

      // Ask for the small picture the handheld shows; with neither size offered
      // nothing is asked.
      const std::string_view sizes(cap.chVideoResolutions,
                                   strnlen(cap.chVideoResolutions, sizeof cap.chVideoResolutions));
      const char* size = contains(sizes, "CIF")    ? "CIF"
                         : contains(sizes, "QVGA") ? "QVGA"
                                                   : nullptr;
      const char* codec = f == sc::kStreamH264 ? "H264" : f == sc::kStreamMjpeg ? "Jpeg" : "Mpeg4";
      if (size && f != sc::kStreamAuto) {
        std::snprintf(url, sizeof url,
                      "http://%s:%u/cgi-bin/user/Config.cgi?action=set&Video.I0.%s.Resolution=%s",
                      m.chHost, m.dwPort, codec, size);
        reader.pCommandTranslator->SendCgiRequest(holder, 0, url, nullptr, nullptr);
      }
    }
  }
}

void sizeForResolution(int code, uint8_t videoSystem, uint16_t& w, uint16_t& h) {
  const bool pal = videoSystem == 1;
  switch (code) {
    case 0:
      w = 320;
      h = 240;
      break;
    case 1:
      w = 640;
      h = 480;
      break;
    case 2:
      w = 352;
      h = pal ? 288 : 240;
      break;
    case 3:
      w = 704;
      h = pal ? 576 : 480;
      break;
    case 4:
      w = 176;
      h = pal ? 144 : 120;
      break;
    case 5:
      w = 1280;
      h = 720;
      break;
    case 6:
      w = 1280;
      h = 960;
      break;
    case 7:
      w = 1280;
      h = 1024;
      break;
    case 8:
      w = 1280;
      h = 800;
      break;
    case 9:
      w = 640;
      h = 400;
      break;
    case 10:
      w = 320;
      h = 200;
      break;
    default:
      break;
  }
}

// Step 9: the recorder's serial devices and the current stream's size.
void readConfiguration(sc::CgiLiveReader& reader, sc::MediaDataRec& m, LoginBlock& block) {
  const bool single = sc::IsSingleCameraType(m.wWebServer) != 0;
  block.nVideoInputCount = 1;
  if (m.nExConnectLevel != 0 || m.bUserLevel == 3) {
    setRow(block.videoInputs[0], 27, 0, 2400);
    return;
  }
  bool ok = false;
  sc::DvrConfigRecord cfg{};
  if (m.wWebServer != 54) {
    char url[512];
    std::snprintf(url, sizeof url, "http://%s:%u/cgi-bin/user/Config.cgi?action=get&category=*",
                  m.chHost, m.dwPort);
    auto answer = std::make_unique<char[]>(kConfigAnswer + 1);
    uint32_t len = kConfigAnswer;
    sc::MediaDataHolder& holder = *reader.pMediaDataHolder;
    ok = reader.pCommandTranslator->SendCgiRequest(holder, 0, url, answer.get(), &len) == 1 &&
         reader.pCommandTranslator->ParseCgiAnswer(url, answer.get(), len, &cfg) == 1;
  }
  if (!ok) {
    setRow(block.videoInputs[0], single ? 26 : 27, 0, 2400);
    block.nCameraCount = 0;
    return;
  }
  if (single) {
    setRow(block.videoInputs[0], 26, cfg.nCameraId, cfg.nCameraBaudRate);
    block.nCameraCount = 0;
  } else {
    setRow(block.videoInputs[0], 27, cfg.nHostId, cfg.nBaudRate);
    static constexpr uint8_t kPtzCodes[] = {18, 11, 28, 29};  // P-D, NORMAL, QMV647, P-P
    block.nCameraCount = kLoginCameraRows;
    for (int i = 0; i < kLoginCameraRows; ++i) {
      const sc::DvrDeviceRow& d = cfg.devices[i];
      const uint8_t code = (d.dwKind == 1 && d.bProtocol < 4) ? kPtzCodes[d.bProtocol] : 0;
      setRow(block.cameras[i], code, d.nId, d.nRate);
    }
    m.nSingleSequenceSeconds = cfg.nFullScrSeqDuration ? cfg.nFullScrSeqDuration : 3;
    m.nQuadSequenceSeconds = cfg.nQuadSeqDuration ? cfg.nQuadSeqDuration : 3;
    block.nDisplayCovert = cfg.nDisplayCovert;
  }
  int resolution = -1, quality = -1;
  switch (m.bStreamFormat) {
    case sc::kStreamH264:
      resolution = cfg.nH264Resolution;
      quality = cfg.nH264Quality;
      break;
    case sc::kStreamMpeg4:
      resolution = cfg.nMpeg4Resolution;
      quality = cfg.nMpeg4Quality;
      break;
    case sc::kStreamMjpeg:
      resolution = cfg.nJpegResolution;
      quality = cfg.nJpegQuality;
      break;
    default:
      break;
  }
  if (resolution >= 0 && resolution <= 255) {
    m.bResolution = static_cast<uint8_t>(resolution);
    sizeForResolution(resolution, m.bVideoSystem, m.wVideoWidth, m.wVideoHeight);
  }
  if (quality >= 0 && quality <= 255) m.bQuality = static_cast<uint8_t>(quality);
}

// Step 11.3: which channels a multi-channel recorder puts into the stream.
void channelGroup(sc::MediaDataRec& m, const LoginBlock& block, char* param, size_t size) {
  const uint16_t t = m.wWebServer;
  const int g = block.nChannelGroup;
  static const char* kAll16 =
      "OPTION:SET_PARAMETER&video_ch=1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16";
  int channels = 16;
  if (t == 40 || t == 46 || t == 53) channels = 8;
  if (t == 45 || t == 61 || t == 70 || t == 78) channels = 4;
  if (g == 0) {
    if (channels == 16) {
      std::snprintf(param, size, "%s", kAll16);
      m.nDevcmdCutMode = 7;
    } else if (channels == 8) {
      std::snprintf(param, size, "OPTION:SET_PARAMETER&video_ch=1 2 3 4 5 6 7 8");
      m.nDevcmdCutMode = 5;
    } else {
      std::snprintf(param, size, "OPTION:SET_PARAMETER&video_ch=1 2 3 4");
      m.nDevcmdCutMode = 1;
    }
  } else if (g < 0) {
    static const char* kGroups[] = {"OPTION:SET_PARAMETER&video_ch=1 2 3 4",
                                    "OPTION:SET_PARAMETER&video_ch=5 6 7 8",
                                    "OPTION:SET_PARAMETER&video_ch=9 10 11 12",
                                    "OPTION:SET_PARAMETER&video_ch=13 14 15 16",
                                    "OPTION:SET_PARAMETER&video_ch=1 2 3 4 5 6 7 8 9",
                                    "OPTION:SET_PARAMETER&video_ch=8 9 10 11 12 13 14 15 16"};
    if (g >= -6) {
      std::snprintf(param, size, "%s", kGroups[-g - 1]);
      m.nDevcmdCutMode = -g;
    } else {
      std::snprintf(param, size, "%s", kAll16);
      m.nDevcmdCutMode = 7;
    }
  } else {
    const int channel = g > channels ? 1 : g;
    std::snprintf(param, size, "OPTION:SET_PARAMETER&video_ch=%d", channel);
    m.nDevcmdCutMode = 0;
    m.nDevcmdSubChannel = channel;
  }
  if (block.nFollowUp == 1) {
    if (m.nDevcmdCutMode == 0)
      m.bSingleSequenceOn = 1;
    else if (m.nDevcmdCutMode >= 1 && m.nDevcmdCutMode <= 4)
      m.bQuadSequenceOn = 1;
  }
}

std::unique_ptr<sc::LiveReader> makeFamilyReader(sc::ProtocolFamily family) {
  switch (family) {
    case sc::FAMILY_CGI:
    case sc::FAMILY_CGI_MULTI:
      return std::make_unique<sc::CgiLiveReader>();
    case sc::FAMILY_SERVER:
      return std::make_unique<sc::ServerLiveReader>();
    case sc::FAMILY_BINARY:
      return std::make_unique<sc::BinaryLiveReader>();
    default:
      return nullptr;
  }
}

// Step 5 for the older families: buffers and stream settings. 1, or 0 when a
// buffer cannot be had.
int olderFamilySettings(sc::ProtocolFamily family, sc::MediaDataHolder& holder,
                        const LoginBlock& block) {
  sc::MediaDataRec& m = *holder.pMediaDataRec;
  m.bUseRtsp = 0;
  if (family == sc::FAMILY_SERVER) {
    auto& server = static_cast<sc::ServerMediaDataHolder&>(holder);
    server.pFamilyConfig->bExtraOperation = block.bFamily1Option;
    m.bStreamStarted = 1;
    m.bAudioFormat = 3;
    if (m.bStreamFormat == sc::kStreamAuto) m.bStreamFormat = sc::kStreamMpeg4;
  } else {
    // The binary devices send JPEG pictures over TCP and have no audio: a
    // channel that waited for their audio would wait for ever.
    m.bTransport = 0;
    m.bStreamFormat = sc::kStreamMjpeg;
    m.bMedia = sc::kMediaVideo;
  }
  if ((m.bMedia == 0 || m.bMedia == 1) && holder.AllocVideoBuffer() != 1) return 0;
  if ((m.bMedia == 1 || m.bMedia == 2) && holder.AllocAudioBuffer() != 1) return 0;
  return 1;
}

// Step 7 for the older families: the serial devices their login named.
void olderFamilyTables(sc::ProtocolFamily family, sc::MediaDataHolder& holder, LoginBlock& block) {
  if (family == sc::FAMILY_SERVER) {
    const sc::ServerFamilyConfig& f =
        *static_cast<sc::ServerMediaDataHolder&>(holder).pFamilyConfig;
    block.nVideoInputCount = 1;
    setRow(block.videoInputs[0], f.bDeviceType, f.bDeviceId, static_cast<int>(f.dwBaudRate));
    block.bFamily1Option = f.bExtraOperation;
  } else if (family == sc::FAMILY_BINARY) {
    const sc::BinaryFamilyConfig& f =
        *static_cast<sc::BinaryMediaDataHolder&>(holder).pFamilyConfig;
    block.nVideoInputCount = 2;
    setRow(block.videoInputs[0], f.bSerialDeviceType, f.bSerialAddress,
           static_cast<int>(f.dwBaudRate));
    setRow(block.cameras[0], f.bSerialDeviceType, f.bSerialAddress,
           static_cast<int>(f.dwBaudRate2));
  }
}

void rtspUrl(const sc::MediaDataRec& m, sc::ProtocolFamily family, char* url, size_t size) {
  const char* host = m.chHost;
  const unsigned port = m.dwPort;
  const uint16_t t = m.wWebServer;
  const bool fourChannel = t == 45 || t == 61 || t == 70 || t == 78;
  if (t == 0xFFFF && m.bStreamFormat != sc::kStreamMjpeg) {
    std::snprintf(url, size, "rtsp://%s:%u/live/h264_ulaw", host, port);
  } else if (family == sc::FAMILY_CGI_MULTI && !fourChannel) {
    const char* path = m.bMedia == 1 ? "mpeg4_g723/ch1" : m.bMedia == 2 ? "g723/ch1" : "mpeg4/ch1";
    std::snprintf(url, size, "rtsp://%s:%u/live/%s", host, port, path);
  } else {
    const char* codec =
        m.bStreamFormat == sc::kStreamH264    ? (m.nIsNeedCompose2Field == 1 ? "h.264" : "h264")
        : m.bStreamFormat == sc::kStreamMjpeg ? "mjpeg"
                                              : (m.nIsNeedCompose2Field == 1 ? "m.peg4" : "mpeg4");
    if (m.bMedia == 1)
      std::snprintf(url, size, "rtsp://%s:%u/live/%s_ulaw", host, port, codec);
    else if (m.bMedia == 2)
      std::snprintf(url, size, "rtsp://%s:%u/live/ulaw", host, port);
    else
      std::snprintf(url, size, "rtsp://%s:%u/live/%s", host, port, codec);
  }
  if (t == 54) std::strncat(url, "/ch1", size - std::strlen(url) - 1);
}

}  // namespace

void SetLoginDefaults(LoginBlock& block) {
  if (block.chHost[0] == 0)
    std::memcpy(block.chHost, kDefaultDeviceHost, sizeof kDefaultDeviceHost);
  if (block.wPort == 0) block.wPort = 80;
  if (block.wWebServer == 0) block.wWebServer = 17;
  if (block.nFrameRate == 0) block.nFrameRate = 30;
}

int AddChannel(CDVRLive& live, int* number, LoginBlock& block, const QMX_CALLBACKS& cb,
               std::unique_ptr<LiveChannel>& out) {
  out.reset();
  auto fail = [&](int code) {
    block.nResult = code;
    return 0;
  };
  if (!number) return fail(kResultNoMemory);

  // Step 1-2: a plain reader carries the login until the family is known.
  sc::LiveReader login;
  if (login.Init() != 1) return fail(kResultNoMemory);
  sc::MediaDataHolder& loginHolder = *login.pMediaDataHolder;
  sc::MediaDataRec& lm = *loginHolder.pMediaDataRec;
  lm.dwChannel = static_cast<uint32_t>(*number);
  copyText(lm.chUser, block.chUser, sizeof block.chUser);
  copyText(lm.chPassword, block.chPassword, sizeof block.chPassword);
  // Only a host that begins with "NAT:" is reached through NAT; the same four
  // letters elsewhere in a name change nothing.
  const char* host = block.chHost;
  if (std::strncmp(host, "NAT:", 4) == 0) {
    host += 4;
    lm.nIsNATConn = 1;
  }
  copyText(lm.chHost, host, sizeof block.chHost - (host - block.chHost));
  lm.dwPort = block.wPort;
  lm.bTransport = block.bTransport;
  lm.bResolution = block.bResolution;
  lm.bQuality = block.bQuality;
  lm.bPixelFormat = block.bPixelFormat;
  lm.bKeepDeviceConfig = block.bReLogin;
  lm.bStreamFormat = block.bStreamFormat;
  lm.dwFrameRate = static_cast<uint32_t>(block.nFrameRate);
  lm.bMedia = block.bMedia;
  lm.bAudioOut = block.nTalkBackOn != 0 ? 1 : 0;
  lm.nExConnectLevel = static_cast<uint32_t>(block.nExConnectLevel);
  lm.bImageFlip = static_cast<uint8_t>(block.nImageFlip);
  lm.bTalkBackOther = (block.nTalkBackToChannel & 0xFF) == 0 ? 1 : 0;
  lm.pfnGetBits = cb.pfnGetBits;
  lm.pfnGetRawAudio = cb.pfnGetRawAudio;
  lm.pfnGetRawImage = cb.pfnGetRawImage;
  lm.pfnGetCallError = cb.pfnGetCallError;
  lm.dwUserData = cb.dwUserData;

  // Step 3: the device type, from the caller or from the login dialogue.
  if (block.wWebServer == 3) {
    lm.wWebServer = 3;
  } else if (block.wWebServer == 0xFFFF) {
    lm.wWebServer = 0xFFFF;
    lm.bUseRtsp = 1;
    lm.bUserLevel = 3;
  } else {
    lm.wWebServer = block.wWebServer;
    const int result = login.Login(loginHolder);
    if (result != 1) return fail(result);
    if (lm.bUserLevel == 3) lm.bMedia = sc::kMediaVideo;
  }

  // Step 4: the transport.
  if (lm.wWebServer >= 1 && lm.wWebServer <= 16) {
    lm.bPixelFormat = 1;
    lm.bUseRtsp = 0;
  } else if (lm.nExConnectLevel == 1) {
    lm.bMedia = sc::kMediaVideo;
    lm.bUseRtsp = 0;
  } else {
    lm.bUseRtsp = 1;
    lm.bIsTunnelOverHTTP = lm.bTransport == 0 ? 1 : 0;
  }

  // Step 5: the family's reader takes over the login's state.
  const sc::ProtocolFamily family = sc::GetProtocolFamily(lm.wWebServer);
  const bool cgiFamily = family == sc::FAMILY_CGI || family == sc::FAMILY_CGI_MULTI;
  std::unique_ptr<sc::LiveReader> reader = makeFamilyReader(family);
  if (!reader) {
    platform::trace("live: device type %u has no reader in this build\n", lm.wWebServer);
    return fail(kResultStreamFailed);
  }
  if (reader->Init() != 1) return fail(kResultNoMemory);
  reader->pLiveContext = live.m_pLiveContext;
  sc::MediaDataHolder& holder = *reader->pMediaDataHolder;
  if (holder.CopyFrom(loginHolder) != 1) return fail(kResultNoMemory);
  loginHolder.Clear();
  sc::MediaDataRec& m = *holder.pMediaDataRec;
  uint8_t audioChannel = 0;
  if (cgiFamily) {
    if (m.bUseRtsp) {
      if (holder.CreateRtsp() != 1) return fail(kResultNoMemory);
    } else {
      if ((m.bMedia == 0 || m.bMedia == 1) && holder.AllocVideoBuffer() != 1)
        return fail(kResultNoMemory);
      if ((m.bMedia == 1 || m.bMedia == 2) && holder.AllocAudioBuffer() != 1)
        return fail(kResultNoMemory);
    }
    audioChannel = m.bMedia == sc::kMediaVideoAudio ? block.bAudioChannel : 0;
    m.bStreamStarted = 0;
    if (m.wWebServer != 0xFFFF) m.bAudioFormat = 6;
  } else if (olderFamilySettings(family, holder, block) != 1) {
    return fail(kResultNoMemory);
  }

  // Step 6: the channel number.
  if (*number == 0 && !live.m_LiveReaderList.GetFreeNumber(number)) return fail(kResultNoNumber);
  m.dwChannel = static_cast<uint32_t>(*number);

  // Steps 8-9: capabilities and configuration of the current families.
  if (cgiFamily) {
    auto& cgi = static_cast<sc::CgiLiveReader&>(*reader);
    if (m.nExConnectLevel == 0 && m.wWebServer != 0xFFFF) readCapabilities(cgi, m);
    if (block.nComposeFrame != 0) m.nIsNeedCompose2Field = block.nComposeFrame;
    if (m.bStreamFormat == sc::kStreamAuto)
      m.bStreamFormat = sc::DefaultsToH264(m.wWebServer) ? sc::kStreamH264 : sc::kStreamMpeg4;
    // A device given as 0xFFFF is asked for its H.264 stream, so its frames must be
    // read as H.264; an explicit MJPEG request is honoured with the MJPEG stream.
    if (m.wWebServer == 0xFFFF && m.bStreamFormat != sc::kStreamMjpeg)
      m.bStreamFormat = sc::kStreamH264;
    readConfiguration(cgi, m, block);
  }

  // Step 10: the device's identity.
  std::memcpy(block.baMacAddress, m.baMacAddress, sizeof block.baMacAddress);
  block.bIdentityVideoSystem = m.bVideoSystem;
  block.bIdentityUserLevel = m.bUserLevel;

  // Step 11: the stream.
  if (m.bUseRtsp) {
    char url[256];
    rtspUrl(m, family, url, sizeof url);
    char param[128] = {};
    if (family == sc::FAMILY_CGI_MULTI) channelGroup(m, block, param, sizeof param);
    int status = 0;
    const int opened = holder.pRtsp->openRTSP(
        static_cast<int>(m.dwChannel), m.chUser, m.chPassword, url, static_cast<int>(m.dwPort),
        m.bIsTunnelOverHTTP, m.bTransport, param[0] ? param : nullptr, m.nIsNATConn, status);
    if (opened != 1) return fail(sc::HttpStatusToError(status));
    if (audioChannel != 0) {
      char audio[64];
      std::snprintf(audio, sizeof audio, "OPTION:SET_PARAMETER&audio_ch=%d", audioChannel);
      if (holder.pRtsp->setparamRTSP(audio) != 1) return 0;
    }
    const bool v = holder.pRtsp->nVideoTrackId != -1, a = holder.pRtsp->nAudioTrackId != -1;
    if (v && a)
      m.bMedia = sc::kMediaVideoAudio;
    else if (v)
      m.bMedia = sc::kMediaVideo;
    else if (a)
      m.bMedia = sc::kMediaAudio;
  } else if (reader->Login(holder) != 1) {
    return fail(kResultStreamFailed);
  }
  // The older families' serial devices are known once their login has filled
  // the family block.
  if (!cgiFamily) olderFamilyTables(family, holder, block);

  // Step 12: talk-back needs the audio-out connection, which this build does not
  // open; the login goes on without it.
  m.bAudioOut = 0;

  // Step 13: the answers.
  block.wWebServer = m.wWebServer;
  block.wPort = static_cast<uint16_t>(m.dwPort);
  block.bTransport = m.bTransport;
  block.bResolution = m.bResolution;
  block.bQuality = m.bQuality;
  block.bMedia = m.bMedia;
  block.bStreamFormat = m.bStreamFormat;
  block.bPixelFormat = m.bPixelFormat;
  block.bUserLevel = m.bUserLevel;
  block.wImageWidth = m.wVideoWidth;
  block.wImageHeight = m.wVideoHeight;
  block.bVideoSystem = m.bVideoSystem;
  copyText(block.chProductId, m.chProductId, sizeof m.chProductId);
  copyText(block.chProductName, m.chProductName, sizeof m.chProductName);
  copyText(block.chProductIdMinor, m.chProductIdMinor, sizeof m.chProductIdMinor);
  copyText(block.chDeviceTitle, m.chDeviceTitle, sizeof m.chDeviceTitle);
  std::memcpy(block.chCapability, m.chCapability, sizeof block.chCapability);
  copyText(block.chPropertiesOption, m.chPropertiesOption, sizeof m.chPropertiesOption);
  block.bAudioChannel = audioChannel;
  block.nTalkBackOn = m.bAudioOut;
  block.nTalkBackToChannel = m.bTalkBackOther ? 0 : 1;
  block.nIndependentView = m.bIndependentView;
  block.nVideoSources = m.nVideoSources;
  block.nAudioSources = m.nAudioSources;
  block.nExConnectLevel = static_cast<int32_t>(m.nExConnectLevel);
  block.nImageFlip = m.bImageFlip;
  block.nComposeFrame = m.nIsNeedCompose2Field;
  if (m.nExConnectLevel == 2) m.bVideoOff = m.bAudioOff = 1;

  out = std::make_unique<ReaderChannel>(std::move(reader));
  return 1;
}

}  // namespace live
