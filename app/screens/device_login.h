#pragma once

#include "app/shell/shell_dialog.h"
#include "viewhub/viewhub.h"

namespace screens {

// The login a device's stored settings ask for; the caller adds the channel
// group and connect mode its screen needs. A device saved without an audio
// channel is given the first, and keeps it.
inline LoginParams DeviceLoginParams(shell::DeviceItem& device) {
  LoginParams params{};
  shell::CopyField(params.chHost, device.address);
  shell::CopyField(params.chUser, device.user);
  shell::CopyField(params.chPassword, device.password);
  params.wPort = device.port;
  params.bTransport = device.transport;
  params.bStreamFormat = device.streamType;
  params.bMedia = device.mediaOption;
  if (device.audioChannel == 0) device.audioChannel = 1;
  params.bAudioChannel = device.audioChannel;
  return params;
}

}  // namespace screens
