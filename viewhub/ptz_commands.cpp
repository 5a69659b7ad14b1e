// SendPtzCommand and SendDvrCommand: PTZ commands and recorder keys as serial
// writes of the current devices (SetDeviceConfig) or as remote-control records
// of the older recorders and servers (the engine's QMX_RemoCtrlDev).
#include <cstring>

#include "common/device_types.h"
#include "viewhub/hub_state.h"

namespace viewhub {
namespace {

constexpr int kPositionCommand = 254;
constexpr int kPositionCommand2 = 255;
constexpr int kZoomCommand = 80;
constexpr int kLastLegacyCommand = 70;
constexpr uint32_t kHostDevice = 0x01000000;
constexpr uint32_t kActionPosition = 0x10001;
constexpr uint32_t kActionKeyValue = 0x30000;
constexpr uint32_t kActionMove = 0x40000;
constexpr uint8_t kFormMove = 2;

// The 16-byte record of QMX_RemoCtrlDev: four little-endian 32-bit words.
struct RemoteControlRecord {
  uint32_t dwTarget;
  uint32_t dwAction;
  uint32_t dwCommand;
  uint32_t dwSpeed;
};
static_assert(sizeof(RemoteControlRecord) == 16);

int remoteControl(unsigned char ch, const RemoteControlRecord& record) {
  CQMX_LIVE* live = hub().live.load();
  if (!live) return 0;
  RemoteControlRecord copy = record;
  return live->QMX_RemoCtrlDev(ch, reinterpret_cast<long>(&copy)) == 1 ? 1 : 0;
}

}  // namespace
}  // namespace viewhub

using namespace viewhub;

int SendPtzCommand(unsigned char ch, int camera, unsigned char command, unsigned char speed,
                   void* arg) {
  std::shared_ptr<SessionHolder> holder = loggedInSession(ch);
  if (!holder || camera > kLoginCameraRows) return 0;
  const ChannelSession& s = holder->session;
  const uint16_t type = s.wDeviceType;

  if ((common::IsRecorderType(type) && !common::IsLegacyRecorderType(type)) ||
      common::IsPtzCameraType(type)) {
    PtzSerialRecord record{};
    record.nCamera = 0;
    record.nSpeed = speed;
    record.nCommand = command;
    record.bForm = 1;
    return SetDeviceConfig(
        ch, common::IsPtzSeriesType(type) ? CFG_SET_PTZ_SERIES : CFG_SET_PTZ_SERIAL, &record);
  }

  if (!holder->loginBlock) return 0;
  const LoginBlock& block = *holder->loginBlock;
  const uint8_t serverProtocol = block.videoInputs[0].bProtocol;
  if (common::IsLegacyServerType(type) && !common::HasLegacyPtz(type, serverProtocol)) return 0;
  if (command > kLastLegacyCommand && command != kPositionCommand && command != kPositionCommand2)
    return 0;
  const uint8_t protocol = camera >= 1 ? block.cameras[camera - 1].bProtocol : serverProtocol;
  if (protocol == 18 || protocol == 29) {
    static constexpr int kRefused[] = {30, 31, 54, 55, 57, 58};
    for (int c : kRefused)
      if (c == command) return 0;
  }

  RemoteControlRecord record{};
  record.dwTarget =
      common::IsLegacyRecorderType(type) ? static_cast<uint32_t>(camera & 0xFF) << 16 : kHostDevice;
  const bool position = command == kPositionCommand || command == kPositionCommand2;
  // One action a record: a position, else a move key (the caller's serial
  // record asks for it with form 2), else a key with its speed.
  if (position)
    record.dwAction = kActionPosition;
  else if (arg && static_cast<const uint8_t*>(arg)[12] == kFormMove)
    record.dwAction = kActionMove;
  else if (speed)
    record.dwAction = kActionKeyValue;
  if (command == kPositionCommand) {
    // The caller's point as two fractions of the picture.
    float fractions[2] = {0, 0};
    if (arg) std::memcpy(fractions, arg, sizeof fractions);
    const auto x = static_cast<uint32_t>(fractions[0] * static_cast<float>(s.dwImageWidth));
    const auto y = static_cast<uint32_t>(fractions[1] * static_cast<float>(s.dwImageHeight));
    record.dwCommand = (x & 0xFFFF) << 16 | (y & 0xFFFF);
  } else {
    record.dwCommand = static_cast<uint32_t>(command) << 16;
  }
  uint32_t sent = speed;
  if (command == kZoomCommand) {
    if (sent > 1) sent = 1;
  } else if (sent == 1) {
    sent = 5;
  }
  record.dwSpeed = sent;
  return remoteControl(ch, record);
}

int SendDvrCommand(unsigned char ch, int key, void* arg) {
  std::shared_ptr<SessionHolder> holder = loggedInSession(ch);
  if (!holder) return 0;
  const uint16_t type = holder->session.wDeviceType;
  const int32_t value = arg ? *static_cast<const int32_t*>(arg) : 0;

  if (common::IsLegacyRecorderType(type)) {
    if (key == 255) return 0;
    return remoteControl(ch,
                         RemoteControlRecord{kHostDevice, 0, static_cast<uint32_t>(key) << 16, 0});
  }
  const bool independentView = holder->loginBlock && holder->loginBlock->nIndependentView != 0;
  if (independentView && key >= 0 && key <= 15 && value != 0 &&
      !common::IsKeyCodeRecorderType(type)) {
    int32_t channel = key + 1;
    return SetDeviceConfig(ch, CFG_SET_CHANNEL_VIEW, &channel);
  }
  DvrKeyRecord record{key, key == 255 || common::IsKeyCodeRecorderType(type) ? value : 0};
  return SetDeviceConfig(ch, CFG_SET_DVR_KEY, &record);
}
