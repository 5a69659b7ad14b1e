#include "viewhub/login_records.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/device_types.h"

namespace viewhub {
namespace {

template <size_t N, size_t M>
void copyText(char (&to)[N], const char (&from)[M]) {
  const size_t n = strnlen(from, M < N ? M : N - 1);
  std::memcpy(to, from, n);
  to[n] = '\0';
}

// Streams that carry several channels are not asked for H.264.
uint8_t streamFormatFor(uint16_t deviceType, uint8_t format) {
  if (common::IsMultiChannelStreamType(deviceType) && format == kStreamH264) return kStreamMpeg4;
  return format;
}

}  // namespace

void buildFirstLoginBlock(const LoginParams& params, const ChannelSession& fresh,
                          LoginBlock& block) {
  std::memset(&block, 0, sizeof(block));
  copyText(block.chUser, params.chUser);
  copyText(block.chPassword, params.chPassword);
  copyText(block.chHost, params.chHost);
  block.wPort = params.wPort;
  block.bTransport = params.bTransport;
  block.bMedia = params.bMedia;
  block.bAudioChannel = params.bAudioChannel;
  block.nChannelGroup = params.bChannelGroup;
  block.bStreamFormat = streamFormatFor(params.wDeviceType, params.bStreamFormat);
  block.nExConnectLevel = params.dwConnectMode != 0 ? kConnectViridAriduve : kConnectNormal;
  block.bPixelFormat = kPixelBgr24;
  block.bQuality = fresh.bQuality;
  block.bResolution = fresh.bResolution;
  block.bReLogin = 0;
}

void buildReloginBlock(const ChannelSession& session, LoginBlock& block) {
  std::memset(&block, 0, sizeof(block));
  copyText(block.chUser, session.chUser);
  copyText(block.chPassword, session.chPassword);
  copyText(block.chHost, session.chHost);
  block.wPort = session.wPort;
  block.bTransport = session.bTransport;
  block.bMedia = session.bMedia;
  block.bAudioChannel = 0;  // no new audio-channel request on a re-login
  block.bStreamFormat = streamFormatFor(session.wDeviceType, session.bStreamFormat);
  block.nExConnectLevel = session.dwConnectMode != 0 ? kConnectViridAriduve : kConnectNormal;
  block.bPixelFormat = session.bPixelFormat;
  block.bQuality = session.bQuality;
  block.bResolution = session.bResolution;
  block.bReLogin = 1;
  if (common::IsMultiChannelStreamType(session.wDeviceType)) {
    // Come back to the multi-view the stream showed last.
    const uint32_t cut = session.dwCutMode;
    if (cut == 0)
      block.nChannelGroup = static_cast<int32_t>(session.dwSubChannel);
    else if (cut <= 7)
      block.nChannelGroup = -static_cast<int32_t>(cut);
    else
      block.nChannelGroup = session.bChannelGroup;
  } else {
    block.nChannelGroup = session.bChannelGroup;
  }
}

void readCapability(const LoginBlock& block, ChannelSession& session) {
  if (common::IsRecorderType(block.wWebServer)) {
    const std::string text(block.chCapability,
                           strnlen(block.chCapability, sizeof(block.chCapability)));
    unsigned third = 0, fourth = 0;
    if (std::sscanf(text.c_str(), "%*x,%*x,%x,%x", &third, &fourth) == 2) {
      session.dwCapability = (fourth | third << 8);
      if (fourth & 0x20) session.bIntelligentVideo = 1;
    }
    return;
  }
  const std::string options(block.chPropertiesOption,
                            strnlen(block.chPropertiesOption, sizeof(block.chPropertiesOption)));
  if (options.find("IVS") != std::string::npos) {
    session.bIntelligentVideo = 1;
    session.dwCapability = 1;
  }
}

void formatMac(const LoginBlock& block, char (&out)[32]) {
  const uint8_t* m = block.baMacAddress;
  std::snprintf(out, sizeof(out), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                m[5]);
}

}  // namespace viewhub
