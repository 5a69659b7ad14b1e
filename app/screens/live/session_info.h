// What the live view reads of a Viewhub session, always as copies: the login
// answer (LoginBlock) and the camera the recorder shows now.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

#include "streamcore/login_block.h"
#include "viewhub/viewhub.h"

namespace live {

// The session's login answer; none for an empty slot or a monitoring login.
inline std::optional<LoginBlock> LoginAnswer(int session) {
  if (session < 1 || session > kViewhubSlots) return std::nullopt;
  void* answer = nullptr;
  if (GetLoginGetParams(static_cast<unsigned char>(session), &answer) != 1 || !answer)
    return std::nullopt;
  LoginBlock copy;
  std::memcpy(&copy, answer, sizeof copy);
  return copy;
}

// The camera a recorder shows when it takes PTZ commands (1-16), else 0.
// Viewhub keeps both bytes in its session from the stream.
inline int PtzCameraShown(int session) {
  if (session < 1 || session > kViewhubSlots) return 0;
  const auto* bytes =
      static_cast<const uint8_t*>(GetLoginParams(static_cast<unsigned char>(session)));
  if (!bytes) return 0;
  // Viewhub's delivery thread changes them while the view runs.
  const uint8_t flag = __atomic_load_n(bytes + 19, __ATOMIC_RELAXED);
  const uint8_t camera = __atomic_load_n(bytes + 20, __ATOMIC_RELAXED);
  return flag && camera >= 1 && camera <= 16 ? camera : 0;
}

inline int FirstInputProtocol(const LoginBlock& block) {
  return block.videoInputs[0].bProtocol;
}
inline int CameraProtocol(const LoginBlock& block, int camera) {
  return camera >= 1 && camera <= kLoginCameraRows ? block.cameras[camera - 1].bProtocol : 0;
}

}  // namespace live
