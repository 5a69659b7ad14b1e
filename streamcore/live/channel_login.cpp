// CDVRLive::Add: one LoginBlock in, one ready channel out. The dialogue runs on
// the caller's thread with the channel's own sockets; nothing here touches the
// channel list except to pick a free number.
//
// A protocol family joins the login through its row of kFamilyReaders: the
// reader class that serves its channels and the settings that class needs.
#include "streamcore/live/channel_login.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/log/log.h"
#include "platform/rtsp/rtsp.h"
#include "streamcore/live/dvr_live.h"
#include "streamcore/live/reader_channel.h"
#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/binary/binary_live_reader.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"
#include "streamcore/protocol/dvr/dvr_live_reader.h"
#include "streamcore/protocol/server/server_live_reader.h"

namespace live {

namespace sc = streamcore;

namespace {

// The address a factory-fresh device answers on.
constexpr char kDefaultDeviceHost[] = "192.168.1.10";
// Stored in nResult for a null number pointer and for a failed reader Init or CopyFrom too, not
// just when a buffer cannot be had.
constexpr int kResultNoMemory = -25;
constexpr int kResultNoNumber = -26;
constexpr int kResultStreamFailed = -100;
// Answer buffer sizes in bytes. Each buffer is allocated one byte larger than the length handed to
// the request. make_unique zeroes it, so an answer that fills the stated length still has a zero
// after it.
constexpr uint32_t kCapabilityAnswer = 1024;
constexpr uint32_t kConfigAnswer = 40960;

// Bounded on both sides: the source need not be zero-terminated within fromSize, and the target
// always ends up terminated with its whole tail zeroed. With N = 8 and a ten-letter source, n is
// 10, kept is 7 and the last byte is 0.
template <size_t N>
void copyText(char (&to)[N], const char* from, size_t fromSize) {
  const size_t n = strnlen(from, fromSize);
  const size_t kept = n < N - 1 ? n : N - 1;
  std::memcpy(to, from, kept);
  std::memset(to + kept, 0, N - kept);
}

// Ignores case and matches anywhere in the list, but the spelling counts: "H.264" is not found in
// a list that says "H264". That is why readCapabilities tests both spellings before it decides
// that a codec is missing.
bool contains(std::string_view list, std::string_view word) {
  return sc::FindNoCase(list, word) != std::string_view::npos;
}

// Only the low byte of the address survives the cast, so 257 would be stored as 1. The rate is
// kept as given.
void setRow(LoginSerialRow& row, uint8_t protocol, int address, int rate) {
  row.bProtocol = protocol;
  row.bAddress = static_cast<uint8_t>(address);
  row.wReserved = 0;
  row.nBaudRate = rate;
}

// The multi-channel recorders other than the four-channel ones have one stream
// path, MPEG-4 whatever format the viewer wanted: their pictures must go to the
// MPEG-4 decoder, and their settings are those of the MPEG-4 stream.
bool streamsOnlyMpeg4(const sc::MediaDataRec& m, sc::ProtocolFamily family) {
  return family == sc::FAMILY_CGI_MULTI && sc::ChannelGroupSize(m.wWebServer) != 4;
}

// What a current device can stream, and the stream format it will be asked for.
void readCapabilities(sc::LiveReader& reader, sc::MediaDataRec& m, bool onlyMpeg4) {
  // Works on the record in place: it narrows the requested format to one the device lists, sets
  // nIsNeedCompose2Field, takes over source counts and audio format, and may change the device's
  // picture size. Without a usable answer the requested values stay, and AddChannel settles an
  // automatic format afterwards.
  sc::MediaDataHolder& holder = *reader.pMediaDataHolder;
  char url[512];
  std::snprintf(url, sizeof url, "http://%s:%u/cgi-bin/nobody/Machine.cgi?action=get_capability",
                m.chHost, m.dwPort);
  auto answer = std::make_unique<char[]>(kCapabilityAnswer + 1);
  uint32_t len = kCapabilityAnswer;
  const int sent = reader.pCommandTranslator->SendCgiRequest(holder, 0, url, answer.get(), &len);
  if (sent != 1) {
    // With no answer to go by, the device type alone decides, and only for a stream already
    // requested as MPEG-4. An automatic format does not set the flag here.
    if (m.bStreamFormat == kStreamMpeg4 && m.wWebServer == sc::kDeviceTypeFieldPairMpeg4)
      m.nIsNeedCompose2Field = 1;
  } else {
    sc::CapabilityRecord cap{};
    if (reader.pCommandTranslator->ParseCgiAnswer(url, answer.get(), len, &cap) == 1) {
      // A count of zero or less is taken as not told, and the count already in the record stays.
      if (cap.nVideoInputs > 0) m.nVideoSources = cap.nVideoInputs;
      if (cap.nAudioInputs > 0) m.nAudioSources = cap.nAudioInputs;
      // 0 selects IMA ADPCM, 2 selects 16k PCM, and -1 leaves the format that AddChannel set
      // before the call. Any other value falls back to mu-law.
      if (cap.nAudioFormat == 0)
        m.bAudioFormat = sc::kAudioImaAdpcm;
      else if (cap.nAudioFormat == 2)
        m.bAudioFormat = sc::kAudioPcm16k;
      else if (cap.nAudioFormat != -1)
        m.bAudioFormat = sc::kAudioMuLaw;

      // strnlen keeps the view inside the array even when the text fills it without a terminating
      // zero.
      const std::string_view formats(cap.chVideoFormats,
                                     strnlen(cap.chVideoFormats, sizeof cap.chVideoFormats));
      // An empty list proves nothing about what is missing. Without this test both fallbacks below
      // would fire and turn a requested MPEG-4 into H.264.
      if (!formats.empty()) {
        uint8_t& f = m.bStreamFormat;
        // The two tests run in sequence on the same variable. With "MPEG4" alone, an automatic
        // request becomes MPEG-4 here and the second test leaves it. With "H264" alone this test
        // is skipped and the second one picks H.264. With both listed, automatic stays open for
        // the default format below. An MJPEG request passes through unchanged.
        if (!contains(formats, "H.264") && !contains(formats, "H264") &&
            (f == kStreamH264 || f == kStreamAuto))
          f = kStreamMpeg4;
        if (!contains(formats, "M.PEG4") && !contains(formats, "MPEG4") &&
            (f == kStreamMpeg4 || f == kStreamAuto))
          f = kStreamH264;
        // Walks the items between commas or line breaks until the first one that names the chosen
        // codec, whose spelling then decides about field composing. For "MJPEG,M.PEG4" and an
        // MPEG-4 request, the first item matches nothing and the second sets the flag. While the
        // format is still automatic no item can match.
        size_t start = 0;
        while (start <= formats.size()) {
          size_t end = formats.find_first_of(",\n", start);
          if (end == std::string_view::npos) end = formats.size();
          const std::string_view item = formats.substr(start, end - start);
          // Steps over the separator. After the last item end equals the size, so start becomes
          // size + 1 and the loop ends; a trailing comma gives one more, empty item, which is
          // harmless.
          start = end + 1;
          if (sc::StartsWithNoCase(item, "H.264") && f == kStreamH264) {
            // The dotted spelling stands for a stream whose pictures arrive as two fields to be
            // put together, except on types known to send whole H.264 frames. rtspUrl later picks
            // the dotted or plain path from this same flag.
            if (!sc::HasWholeFrameH264(m.wWebServer)) m.nIsNeedCompose2Field = 1;
            break;
          }
          if (sc::StartsWithNoCase(item, "H264") && f == kStreamH264) break;
          if (sc::StartsWithNoCase(item, "M.PEG4") && f == kStreamMpeg4) {
            m.nIsNeedCompose2Field = 1;
            break;
          }
          if (sc::StartsWithNoCase(item, "MPEG4") && f == kStreamMpeg4) {
            if (m.wWebServer == sc::kDeviceTypeFieldPairMpeg4) m.nIsNeedCompose2Field = 1;
            break;
          }
          if (sc::StartsWithNoCase(item, "MJPEG") && f == kStreamMjpeg) break;
        }
      }
      // The device's default format settles a request that is still automatic; an explicit choice
      // is kept. The dotted names are tested separately because they also set the composing flag.
      const std::string_view def(
          cap.chVideoFormatDefault,
          strnlen(cap.chVideoFormatDefault, sizeof cap.chVideoFormatDefault));
      uint8_t& f = m.bStreamFormat;
      if (sc::StartsWithNoCase(def, "H.264")) {
        if (!sc::HasWholeFrameH264(m.wWebServer)) m.nIsNeedCompose2Field = 1;
        if (f == kStreamAuto) f = kStreamH264;
      } else if (sc::StartsWithNoCase(def, "H264")) {
        if (f == kStreamAuto) f = kStreamH264;
      } else if (sc::StartsWithNoCase(def, "M.PEG4")) {
        m.nIsNeedCompose2Field = 1;
        if (f == kStreamAuto) f = kStreamMpeg4;
      } else if (sc::StartsWithNoCase(def, "MPEG4")) {
        if (f == kStreamAuto) f = kStreamMpeg4;
      } else if (sc::StartsWithNoCase(def, "MJPEG")) {
        if (f == kStreamAuto) f = kStreamMjpeg;
      }

      // Must come before the codec word is chosen below, so that the size request addresses the
      // MPEG-4 stream, the one rtspUrl will open for these recorders.
      if (onlyMpeg4) f = kStreamMpeg4;

      // Ask for the small picture the handheld shows; with neither size offered
      // nothing is asked.
      const std::string_view sizes(cap.chVideoResolutions,
                                   strnlen(cap.chVideoResolutions, sizeof cap.chVideoResolutions));
      // CIF wins when both sizes are offered.
      const char* size = contains(sizes, "CIF")    ? "CIF"
                         : contains(sizes, "QVGA") ? "QVGA"
                                                   : nullptr;
      const char* codec = f == kStreamH264 ? "H264" : f == kStreamMjpeg ? "Jpeg" : "Mpeg4";
      // An automatic format would fall through to "Mpeg4" in the codec choice, so nothing is sent
      // until the format is settled.
      if (size && f != kStreamAuto) {
        std::snprintf(url, sizeof url,
                      "http://%s:%u/cgi-bin/user/Config.cgi?action=set&Video.I0.%s.Resolution=%s",
                      m.chHost, m.dwPort, codec, size);
        // Nobody waits on the outcome: a refused size does not stop the login. readConfiguration
        // asks for the configuration after this, so the size it reports is read after the change.
        reader.pCommandTranslator->SendCgiRequest(holder, 0, url, nullptr, nullptr);
      }
    }
  }
}

// The video system matters only for codes 2, 3 and 4: code 3 gives 704x576 when videoSystem is 1
// and 704x480 otherwise. A code outside 0 to 10 leaves the width and height as they were.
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

// A current device's serial devices (recorder or camera) and the current
// stream's size.
void readConfiguration(sc::LiveReader& reader, sc::MediaDataRec& m, LoginBlock& block) {
  const bool single = sc::IsSingleCameraType(m.wWebServer) != 0;
  // Set before any of the exits below, because each of them fills row 0.
  block.nVideoInputCount = 1;
  // No configuration is requested for a guest or over a connection other than the normal one; a
  // standard row is filled in. Devices given as unannounced leave here too, since learnDeviceType
  // gives them user level 3. Resolution, quality and picture size then stay as they are in the
  // record.
  if (m.nExConnectLevel != kConnectNormal || m.bUserLevel == 3) {
    setRow(block.videoInputs[0], 27, 0, 2400);
    return;
  }
  // Stays false for the single-stream type, which is not asked at all, so that it gets the same
  // standard row as a device whose answer fails.
  bool ok = false;
  sc::DvrConfigRecord cfg{};
  if (m.wWebServer != sc::kDeviceTypeSingleStream) {
    char url[512];
    std::snprintf(url, sizeof url, "http://%s:%u/cgi-bin/user/Config.cgi?action=get&category=*",
                  m.chHost, m.dwPort);
    auto answer = std::make_unique<char[]>(kConfigAnswer + 1);
    uint32_t len = kConfigAnswer;
    sc::MediaDataHolder& holder = *reader.pMediaDataHolder;
    // The answer is parsed only after the request succeeded; a failure of either step counts as no
    // configuration.
    ok = reader.pCommandTranslator->SendCgiRequest(holder, 0, url, answer.get(), &len) == 1 &&
         reader.pCommandTranslator->ParseCgiAnswer(url, answer.get(), len, &cfg) == 1;
  }
  // The defaults stand in for the configuration and the login goes on: a device that will not show
  // its settings can still stream.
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
      // The kind and range tests guard the table index. Kind 1 with protocol 2 gives code 28;
      // protocol 4, or any other kind, gives 0. Such rows still count, because nCameraCount covers
      // the full table and the row position is the device's position.
      const uint8_t code = (d.dwKind == 1 && d.bProtocol < 4) ? kPtzCodes[d.bProtocol] : 0;
      setRow(block.cameras[i], code, d.nId, d.nRate);
    }
    // A duration of zero is replaced by 3 seconds.
    m.nSingleSequenceSeconds = cfg.nFullScrSeqDuration ? cfg.nFullScrSeqDuration : 3;
    m.nQuadSequenceSeconds = cfg.nQuadSeqDuration ? cfg.nQuadSeqDuration : 3;
    block.nDisplayCovert = cfg.nDisplayCovert;
  }
  // Each codec has its own settings on the device, so bStreamFormat must be final before this
  // function is called. -1 means no value, which is what a format without a case leaves.
  int resolution = -1, quality = -1;
  switch (m.bStreamFormat) {
    case kStreamH264:
      resolution = cfg.nH264Resolution;
      quality = cfg.nH264Quality;
      break;
    case kStreamMpeg4:
      resolution = cfg.nMpeg4Resolution;
      quality = cfg.nMpeg4Quality;
      break;
    case kStreamMjpeg:
      resolution = cfg.nJpegResolution;
      quality = cfg.nJpegQuality;
      break;
    default:
      break;
  }
  // The limits are those of the one-byte field; a value outside them leaves the requested
  // resolution. A code such as 12 is stored but has no entry in sizeForResolution, so the picture
  // size stays unchanged.
  if (resolution >= 0 && resolution <= 255) {
    m.bResolution = static_cast<uint8_t>(resolution);
    sizeForResolution(resolution, m.bVideoSystem, m.wVideoWidth, m.wVideoHeight);
  }
  if (quality >= 0 && quality <= 255) m.bQuality = static_cast<uint8_t>(quality);
}

// Which channels a multi-channel recorder puts into the stream.
void channelGroup(sc::MediaDataRec& m, const LoginBlock& block, char* param, size_t size) {
  // Turns nChannelGroup into the RTSP option text and the matching cut mode. 0 means all channels
  // of the recorder, -1 to -6 a fixed group, and a positive number one channel. The longest text
  // has 68 characters, which fits the 128 bytes openRtspStream provides.
  const uint16_t t = m.wWebServer;
  const int g = block.nChannelGroup;
  static const char* kAll16 =
      "OPTION:SET_PARAMETER&video_ch=1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16";
  const int channels = sc::ChannelGroupSize(t);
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
    // The group number is both table index and cut mode. For g = -2 the index is 1, which selects
    // channels 5 to 8, and the mode is 2. Anything below -6 would run off the table and is treated
    // as all sixteen channels, mode 7.
    if (g >= -6) {
      std::snprintf(param, size, "%s", kGroups[-g - 1]);
      m.nDevcmdCutMode = -g;
    } else {
      std::snprintf(param, size, "%s", kAll16);
      m.nDevcmdCutMode = 7;
    }
  } else {
    // A channel beyond the recorder's size falls back to channel 1: a request for 12 on an
    // eight-channel recorder shows 1.
    const int channel = g > channels ? 1 : g;
    std::snprintf(param, size, "OPTION:SET_PARAMETER&video_ch=%d", channel);
    m.nDevcmdCutMode = 0;
    m.nDevcmdSubChannel = channel;
  }
  // Sequencing depends on the mode chosen above. Mode 0 steps through single channels and modes 1
  // to 4 through groups of four; the larger layouts, 5 to 7, get no sequence. A four-channel
  // recorder asked for all its channels has mode 1 and therefore a quad sequence.
  if (block.nFollowUp == 1) {
    if (m.nDevcmdCutMode == 0)
      m.bSingleSequenceOn = 1;
    else if (m.nDevcmdCutMode >= 1 && m.nDevcmdCutMode <= 4)
      m.bQuadSequenceOn = 1;
  }
}

// Reads the final format, media and composing flag, so it must run after all of them are settled.
// An H.264 request with the flag set and both media gives /live/h.264_ulaw; without the flag it
// gives /live/h264_ulaw.
void rtspUrl(const sc::MediaDataRec& m, sc::ProtocolFamily family, char* url, size_t size) {
  const char* host = m.chHost;
  const unsigned port = m.dwPort;
  const uint16_t t = m.wWebServer;
  // This path carries audio whatever media the caller asked for; openRtspStream corrects bMedia
  // from the tracks that really arrive. An MJPEG request goes on to the general paths below.
  if (t == sc::kDeviceTypeUnannounced && m.bStreamFormat != kStreamMjpeg) {
    std::snprintf(url, size, "rtsp://%s:%u/live/h264_ulaw", host, port);
  } else if (streamsOnlyMpeg4(m, family)) {
    const char* path = m.bMedia == kMediaVideoAudio ? "mpeg4_g723/ch1"
                       : m.bMedia == kMediaAudio    ? "g723/ch1"
                                                    : "mpeg4/ch1";
    std::snprintf(url, size, "rtsp://%s:%u/live/%s", host, port, path);
  } else {
    // Any format other than H.264 and MJPEG ends up as MPEG-4 here.
    const char* codec =
        m.bStreamFormat == kStreamH264    ? (m.nIsNeedCompose2Field == 1 ? "h.264" : "h264")
        : m.bStreamFormat == kStreamMjpeg ? "mjpeg"
                                          : (m.nIsNeedCompose2Field == 1 ? "m.peg4" : "mpeg4");
    if (m.bMedia == kMediaVideoAudio)
      std::snprintf(url, size, "rtsp://%s:%u/live/%s_ulaw", host, port, codec);
    else if (m.bMedia == kMediaAudio)
      std::snprintf(url, size, "rtsp://%s:%u/live/ulaw", host, port);
    else
      std::snprintf(url, size, "rtsp://%s:%u/live/%s", host, port, codec);
  }
  // strncat's limit counts the characters to append, not the buffer, hence the subtraction of the
  // present length and of one byte for the terminator.
  if (t == sc::kDeviceTypeSingleStream) std::strncat(url, "/ch1", size - std::strlen(url) - 1);
}

}  // namespace

// Fills only the fields that are empty or zero, so it can run over a block the caller has partly
// filled. AddChannel does not call it and takes the block as it stands.
void SetLoginDefaults(LoginBlock& block) {
  if (block.chHost[0] == 0)
    std::memcpy(block.chHost, kDefaultDeviceHost, sizeof kDefaultDeviceHost);
  if (block.wPort == 0) block.wPort = 80;
  if (block.wWebServer == 0) block.wWebServer = sc::kDeviceTypeCurrent;
  if (block.nFrameRate == 0) block.nFrameRate = 30;
}

namespace {

// Lets AddChannel store the reason and return 0 in a single statement. The lambda holds a
// reference to the block, so it must not outlive it.
auto fails(LoginBlock& block) {
  return [&block](int code) {
    block.nResult = code;
    return 0;
  };
}

// The login request into the login reader's record.
void takeRequest(sc::MediaDataRec& m, int number, const LoginBlock& block,
                 const QMX_CALLBACKS& callbacks) {
  // The number may still be 0 here; AddChannel writes this field again once a free number is
  // found.
  m.dwChannel = static_cast<uint32_t>(number);
  copyText(m.chUser, block.chUser, sizeof block.chUser);
  copyText(m.chPassword, block.chPassword, sizeof block.chPassword);
  // Only a host that begins with "NAT:" is reached through NAT; the same four
  // letters elsewhere in a name change nothing.
  const char* host = block.chHost;
  if (std::strncmp(host, "NAT:", 4) == 0) {
    host += 4;
    m.nIsNATConn = 1;
  }
  // The size shrinks with the skipped prefix. Passing the full size after moving host by four
  // would let the copy read past the end of chHost.
  copyText(m.chHost, host, sizeof block.chHost - (host - block.chHost));
  m.dwPort = block.wPort;
  m.bTransport = block.bTransport;
  m.bResolution = block.bResolution;
  m.bQuality = block.bQuality;
  m.bPixelFormat = block.bPixelFormat;
  m.bKeepDeviceConfig = block.bReLogin;
  m.bStreamFormat = block.bStreamFormat;
  m.dwFrameRate = static_cast<uint32_t>(block.nFrameRate);
  m.bMedia = block.bMedia;
  m.bAudioOut = block.nTalkBackOn != 0 ? 1 : 0;
  m.nExConnectLevel = static_cast<uint32_t>(block.nExConnectLevel);
  m.bImageFlip = static_cast<uint8_t>(block.nImageFlip);
  // The flag has the opposite sense of the request, and only the low byte counts: 0 and 256 both
  // give 1. answerBlock turns it back.
  m.bTalkBackOther = (block.nTalkBackToChannel & 0xFF) == 0 ? 1 : 0;
  // Assigns just the callback base part of the record, leaving the fields filled above untouched.
  static_cast<QMX_CALLBACKS&>(m) = callbacks;
}

// The device type, from the caller or from the login dialogue: 1 or the
// dialogue's failure.
int learnDeviceType(sc::LiveReader& login, const LoginBlock& block) {
  // Two device types are taken at the caller's word and skip the dialogue. For all others Login
  // talks to the device, and its result goes back unchanged for AddChannel to store in nResult.
  sc::MediaDataRec& m = *login.pMediaDataHolder->pMediaDataRec;
  if (block.wWebServer == sc::kDeviceTypeBinaryGiven) {
    m.wWebServer = sc::kDeviceTypeBinaryGiven;
  } else if (block.wWebServer == sc::kDeviceTypeUnannounced) {
    m.wWebServer = sc::kDeviceTypeUnannounced;
    m.bUseRtsp = 1;
    // Level 3 also makes readConfiguration skip its request for such a device. The video-only
    // limit for guests below does not apply here, so the requested media stay.
    m.bUserLevel = 3;
  } else {
    m.wWebServer = block.wWebServer;
    const int result = login.Login(*login.pMediaDataHolder);
    if (result != 1) return result;
    if (m.bUserLevel == 3) m.bMedia = kMediaVideo;  // a guest sees video only
  }
  // Derived from the record after the dialogue, not from the block, because this family decides
  // which reader class AddChannel creates.
  m.bFamily = static_cast<uint8_t>(sc::GetProtocolFamily(m.wWebServer));
  return 1;
}

// bUseRtsp decides here what prepareCgiReader sets up and which way AddChannel opens the stream.
// The legacy test comes first, so a legacy device stays off RTSP whatever its connection level.
// prepareOlderReader clears the flag again for the older families.
void chooseTransport(sc::MediaDataRec& m) {
  if (sc::IsLegacyDeviceType(m.wWebServer)) {
    m.bPixelFormat = kPixelBgr24;
    m.bUseRtsp = 0;
  } else if (m.nExConnectLevel == kConnectViridAriduve) {
    m.bMedia = kMediaVideo;
    m.bUseRtsp = 0;
  } else {
    m.bUseRtsp = 1;
    // A recorder behind NAT is reached over one relayed TCP connection, which
    // carries its RTP too; the answer tells the caller the transport it got.
    if (m.nIsNATConn == 1) m.bTransport = kTransportTcp;
    // Must follow the NAT override, so that a NAT connection is also tunnelled.
    m.bIsTunnelOverHTTP = m.bTransport == kTransportTcp ? 1 : 0;
  }
}

std::unique_ptr<sc::LiveReader> makeCgiReader() {
  return std::make_unique<sc::CgiLiveReader>();
}
std::unique_ptr<sc::LiveReader> makeServerReader() {
  return std::make_unique<sc::ServerLiveReader>();
}
std::unique_ptr<sc::LiveReader> makeDvrReader() {
  return std::make_unique<sc::DvrLiveReader>();
}
std::unique_ptr<sc::LiveReader> makeBinaryReader() {
  return std::make_unique<sc::BinaryLiveReader>();
}

// The reader class of each protocol family. A family without a row has no
// reader in this build: its devices cannot be logged in.
struct FamilyReader {
  // A plain function pointer, which allows the table to be built at compile time. Both CGI
  // families share one reader class.
  sc::ProtocolFamily family;
  std::unique_ptr<sc::LiveReader> (*make)();
};
constexpr FamilyReader kFamilyReaders[] = {
    {sc::FAMILY_CGI, &makeCgiReader},       {sc::FAMILY_CGI_MULTI, &makeCgiReader},
    {sc::FAMILY_SERVER, &makeServerReader}, {sc::FAMILY_DVR, &makeDvrReader},
    {sc::FAMILY_BINARY, &makeBinaryReader},
};

// A null result is an expected answer, not an error in itself: AddChannel logs the device type and
// ends the login with kResultStreamFailed.
std::unique_ptr<sc::LiveReader> makeFamilyReader(sc::ProtocolFamily family) {
  for (const FamilyReader& row : kFamilyReaders)
    if (row.family == family) return row.make();
  return nullptr;
}

// The buffers and RTSP object the current family's reader needs.
bool prepareCgiReader(sc::MediaDataHolder& holder) {
  sc::MediaDataRec& m = *holder.pMediaDataRec;
  // An RTSP channel gets its RTSP object here and none of the buffers below. openRtspStream uses
  // that object without testing it, so this must have succeeded first.
  if (m.bUseRtsp) return holder.CreateRtsp() == 1;
  if ((m.bMedia == kMediaVideo || m.bMedia == kMediaVideoAudio) && holder.AllocVideoBuffer() != 1)
    return false;
  if ((m.bMedia == kMediaVideoAudio || m.bMedia == kMediaAudio) && holder.AllocAudioBuffer() != 1)
    return false;
  return true;
}

// The older families' buffers and stream settings: false when a buffer cannot
// be had.
bool prepareOlderReader(sc::ProtocolFamily family, sc::MediaDataHolder& holder,
                        const LoginBlock& block) {
  sc::MediaDataRec& m = *holder.pMediaDataRec;
  m.bUseRtsp = 0;
  if (family == sc::FAMILY_SERVER) {
    // The cast relies on the holder having been made by the reader of the same family, which
    // makeFamilyReader provides. Passing a family that does not belong to the holder would be
    // undefined behaviour.
    auto& server = static_cast<sc::ServerMediaDataHolder&>(holder);
    server.pFamilyConfig->bExtraOperation = block.bFamily1Option;
    m.bStreamStarted = 1;
    m.bAudioFormat = sc::kAudioImaAdpcm;
    // The older families are not asked for their capabilities, so an automatic format has to be
    // settled here.
    if (m.bStreamFormat == kStreamAuto) m.bStreamFormat = kStreamMpeg4;
  } else if (family == sc::FAMILY_DVR) {
    // The recorders stream JPEG pictures over TCP, with IMA ADPCM audio.
    m.bStreamStarted = 1;
    m.bAudioFormat = 3;
    m.bTransport = kTransportTcp;
    m.bStreamFormat = kStreamMjpeg;
  } else {
    // The binary devices send JPEG pictures over TCP and have no audio: a
    // channel that waited for their audio would wait for ever.
    m.bTransport = kTransportTcp;
    m.bStreamFormat = kStreamMjpeg;
    m.bMedia = kMediaVideo;
  }
  // Comes after the family settings because those may change bMedia: a binary device that was
  // asked for sound gets a video buffer only.
  if ((m.bMedia == kMediaVideo || m.bMedia == kMediaVideoAudio) && holder.AllocVideoBuffer() != 1)
    return false;
  if ((m.bMedia == kMediaVideoAudio || m.bMedia == kMediaAudio) && holder.AllocAudioBuffer() != 1)
    return false;
  return true;
}

// The picture size of a family-2 recorder by its type, video system and
// resolution; another resolution keeps the width.
void dvrPictureSize(sc::MediaDataRec& m) {
  // The height depends on type and video system alone, the width on type and resolution. A wide
  // recorder on PAL with resolution 3 gives 704x288; another type without PAL and with resolution
  // 0 gives 320x228.
  const bool pal = m.bVideoSystem == 1;
  const bool wide = m.bResolution == 1 || m.bResolution == 3;
  const bool narrow = m.bResolution == 0 || m.bResolution == 2;
  uint16_t full = 640, half = 320, height = pal ? 276 : 228;
  if (m.wWebServer == sc::kDeviceTypeWideRecorder) {
    full = 704;
    half = 352;
    height = pal ? 288 : 240;
  }
  if (wide) m.wVideoWidth = full;
  if (narrow) m.wVideoWidth = half;
  m.wVideoHeight = height;
}

// The serial devices an older family's login named.
void olderFamilyTables(sc::ProtocolFamily family, sc::MediaDataHolder& holder, LoginBlock& block) {
  // Each branch casts the holder to its own family's class, so the family must be the one the
  // reader was made for. The values come from the family block, which the reader's Login fills.
  if (family == sc::FAMILY_SERVER) {
    const sc::ServerFamilyConfig& f =
        *static_cast<sc::ServerMediaDataHolder&>(holder).pFamilyConfig;
    block.nVideoInputCount = 1;
    setRow(block.videoInputs[0], f.bDeviceType, f.bDeviceId, static_cast<int>(f.dwBaudRate));
    block.bFamily1Option = f.bExtraOperation;
  } else if (family == sc::FAMILY_DVR) {
    sc::MediaDataRec& m = *holder.pMediaDataRec;
    dvrPictureSize(m);
    // The recorder's serial devices: its masters are the video inputs, its
    // slaves the cameras.
    const sc::DvrFamilyConfig& f = *static_cast<sc::DvrMediaDataHolder&>(holder).pFamilyConfig;
    // The counts come from the recorder and may exceed the block's tables; the smaller number
    // bounds both the loop and the count the caller sees.
    const int masters = std::min<int>(f.bMasterCount, kLoginVideoInputRows);
    const int slaves = std::min<int>(f.bSlaveCount, kLoginCameraRows);
    block.nVideoInputCount = masters;
    for (int i = 0; i < masters; ++i)
      setRow(block.videoInputs[i], f.aMaster[i].bType, f.aMaster[i].bId,
             static_cast<int>(f.aMaster[i].dwBaudRate));
    block.nCameraCount = slaves;
    for (int i = 0; i < slaves; ++i)
      setRow(block.cameras[i], f.aSlave[i].bType, f.aSlave[i].bId,
             static_cast<int>(f.aSlave[i].dwBaudRate));
    block.nFamily2Word = f.nLifeTime;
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

// Opens the RTSP stream of a current device: 1, or the failure for the block.
int openRtspStream(sc::MediaDataHolder& holder, sc::ProtocolFamily family, const LoginBlock& block,
                   uint8_t audioChannel) {
  // Returns 1 for an open stream, 0 for a refused audio channel, or an error code. AddChannel
  // relies on the 0 to leave nResult alone.
  sc::MediaDataRec& m = *holder.pMediaDataRec;
  char url[256];
  rtspUrl(m, family, url, sizeof url);
  char param[128] = {};
  // Besides the text, this sets the cut mode and sequence fields in the record. For other families
  // param stays empty and openRTSP gets a null pointer.
  if (family == sc::FAMILY_CGI_MULTI) channelGroup(m, block, param, sizeof param);
  int status = 0;
  const int opened = holder.pRtsp->openRTSP(
      static_cast<int>(m.dwChannel), m.chUser, m.chPassword, url, static_cast<int>(m.dwPort),
      m.bIsTunnelOverHTTP, m.bTransport, param[0] ? param : nullptr, m.nIsNATConn, status);
  if (opened != 1) return sc::HttpStatusToError(status);
  if (audioChannel != 0) {
    char audio[64];
    std::snprintf(audio, sizeof audio, "OPTION:SET_PARAMETER&audio_ch=%d", audioChannel);
    // A refused audio channel fails the login without a reason of its own.
    if (holder.pRtsp->setparamRTSP(audio) != 1) return 0;
  }
  // A track number of -1 means the stream has no such track. bMedia is corrected to what arrived,
  // so a request for both that yields video only is answered as video. With neither track the
  // requested value stays.
  const bool v = holder.pRtsp->nVideoTrackId != -1, a = holder.pRtsp->nAudioTrackId != -1;
  if (v && a)
    m.bMedia = kMediaVideoAudio;
  else if (v)
    m.bMedia = kMediaVideo;
  else if (a)
    m.bMedia = kMediaAudio;
  return 1;
}

// What the login learned, into the caller's block.
void answerBlock(const sc::MediaDataRec& m, uint8_t audioChannel, LoginBlock& block) {
  // Must run after the stream is open and talk-back is settled, since both can still change the
  // record.
  block.wWebServer = m.wWebServer;
  // Nothing is lost in the cast as long as the port is the one takeRequest copied from the 16-bit
  // field.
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
  // Copied byte for byte at full length, without the terminator handling of the text fields around
  // it.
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
}

}  // namespace

// Returns 1 with the channel in out, or 0 with out empty and the reason in nResult, except for a
// refused audio channel, which sets no reason. The steps build on each other: device type,
// transport, reader, number, settings, stream, talk-back, answer. Each failure returns at once,
// and the unique_ptr then destroys the reader.
int AddChannel(CDVRLive& live, int* number, LoginBlock& block, const QMX_CALLBACKS& cb,
               std::unique_ptr<LiveChannel>& out) {
  out.reset();
  auto fail = fails(block);
  if (!number) return fail(kResultNoMemory);

  // A plain reader carries the login until the family is known.
  sc::LiveReader login;
  if (login.Init() != 1) return fail(kResultNoMemory);
  sc::MediaDataHolder& loginHolder = *login.pMediaDataHolder;
  takeRequest(*loginHolder.pMediaDataRec, *number, block, cb);
  const int learned = learnDeviceType(login, block);
  if (learned != 1) return fail(learned);
  chooseTransport(*loginHolder.pMediaDataRec);

  // The family's reader takes over the login's state.
  const auto family = static_cast<sc::ProtocolFamily>(loginHolder.pMediaDataRec->bFamily);
  std::unique_ptr<sc::LiveReader> reader = makeFamilyReader(family);
  if (!reader) {
    platform::trace("live: device type %u has no reader in this build\n",
                    loginHolder.pMediaDataRec->wWebServer);
    return fail(kResultStreamFailed);
  }
  if (reader->Init() != 1) return fail(kResultNoMemory);
  // Set before the reader's own Login runs further down.
  reader->pLiveContext = live.context();
  sc::MediaDataHolder& holder = *reader->pMediaDataHolder;
  if (holder.CopyFrom(loginHolder) != 1) return fail(kResultNoMemory);
  // From here on the family's holder carries the login, and m below must refer to its record, not
  // to the emptied one.
  loginHolder.Clear();
  sc::MediaDataRec& m = *holder.pMediaDataRec;
  const bool cgiFamily = family == sc::FAMILY_CGI || family == sc::FAMILY_CGI_MULTI;
  uint8_t audioChannel = 0;
  if (cgiFamily) {
    if (!prepareCgiReader(holder)) return fail(kResultNoMemory);
    // An audio channel is chosen only when both media are wanted; otherwise it is 0, which
    // openRtspStream takes as nothing to select. The older families keep 0 as well.
    audioChannel = m.bMedia == kMediaVideoAudio ? block.bAudioChannel : 0;
    m.bStreamStarted = 0;
    // A starting value that readCapabilities may replace, so it has to be set before that call.
    if (m.wWebServer != sc::kDeviceTypeUnannounced) m.bAudioFormat = sc::kAudioMuLaw;
  } else if (!prepareOlderReader(family, holder, block)) {
    return fail(kResultNoMemory);
  }

  // The channel number.
  if (*number == 0 && !live.channels().GetFreeNumber(number)) return fail(kResultNoNumber);
  m.dwChannel = static_cast<uint32_t>(*number);

  // A current device's capabilities and configuration.
  if (cgiFamily) {
    // The order matters: the device's answer first, then the caller's composing choice over it,
    // then a default for a format still automatic, then the fixed formats. readConfiguration comes
    // last because it picks resolution and quality by the final format.
    const bool onlyMpeg4 = streamsOnlyMpeg4(m, family);
    if (m.nExConnectLevel == kConnectNormal && m.wWebServer != sc::kDeviceTypeUnannounced)
      readCapabilities(*reader, m, onlyMpeg4);
    if (block.nComposeFrame != 0) m.nIsNeedCompose2Field = block.nComposeFrame;
    if (m.bStreamFormat == kStreamAuto)
      m.bStreamFormat = sc::DefaultsToH264(m.wWebServer) ? kStreamH264 : kStreamMpeg4;
    if (onlyMpeg4) m.bStreamFormat = kStreamMpeg4;
    // A device given as 0xFFFF is asked for its H.264 stream, so its frames must be
    // read as H.264; an explicit MJPEG request is honoured with the MJPEG stream.
    if (m.wWebServer == sc::kDeviceTypeUnannounced && m.bStreamFormat != kStreamMjpeg)
      m.bStreamFormat = kStreamH264;
    readConfiguration(*reader, m, block);
  }

  // The device's identity.
  std::memcpy(block.baMacAddress, m.baMacAddress, sizeof block.baMacAddress);
  block.bIdentityVideoSystem = m.bVideoSystem;
  block.bIdentityUserLevel = m.bUserLevel;

  // The stream.
  if (m.bUseRtsp) {
    const int opened = openRtspStream(holder, family, block, audioChannel);
    // A 0 bypasses fail so that nResult is not overwritten.
    if (opened != 1) return opened == 0 ? 0 : fail(opened);
  } else if (const int started = reader->Login(holder); started != 1) {
    // A family-2 recorder whose configuration blocks cannot be read says so.
    return fail(started == sc::kDvrLoginBlockFailed ? started : kResultStreamFailed);
  }
  // The older families' serial devices are known once their login has filled
  // the family block.
  if (!cgiFamily) olderFamilyTables(family, holder, block);

  // Talk-back: a refused audio connection leaves it off; the login goes on.
  if (m.bAudioOut == 1) {
    // The test order keeps older families from reaching OpenAudioOut: their talk-back is simply
    // switched off.
    if (!cgiFamily || reader->OpenAudioOut(holder) != 1) {
      m.bAudioOut = 0;
    } else {
      platform::net::setNonBlocking(m.hAudioOutSocket);
    }
  }

  // Comes after talk-back, so nTalkBackOn tells whether the audio connection was really made.
  answerBlock(m, audioChannel, block);
  if (m.nExConnectLevel == kConnectDecodingOff) m.bVideoOff = m.bAudioOff = 1;

  // Ownership of the reader, and with it the record behind m and holder, passes to the channel.
  out = std::make_unique<ReaderChannel>(std::move(reader));
  return 1;
}

}  // namespace live
