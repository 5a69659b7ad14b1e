#include "streamcore/live/channel_login.h"

#include <cstring>

#include "streamcore/live/dvr_live.h"

namespace live {

namespace {
// The address a factory-fresh device answers on.
constexpr char kDefaultDeviceHost[] = "192.168.1.10";
constexpr int kResultNoMemory = -25;
}  // namespace

void SetLoginDefaults(LoginBlock& block) {
  if (block.chHost[0] == 0) std::memcpy(block.chHost, kDefaultDeviceHost, sizeof kDefaultDeviceHost);
  if (block.wPort == 0) block.wPort = 80;
  if (block.wWebServer == 0) block.wWebServer = 17;
  if (block.nFrameRate == 0) block.nFrameRate = 30;
}

int AddChannel(CDVRLive&, int*, LoginBlock& block, const QMX_CALLBACKS&,
               std::unique_ptr<LiveChannel>& channel) {
  channel.reset();
  block.nResult = kResultNoMemory;
  return 0;
}

}  // namespace live
