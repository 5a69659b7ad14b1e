// "Serial.cgi" and "PTZ.cgi" on a family-2 recorder. Current devices pass serial
// bytes through to their cameras; these recorders have no such pass-through, so
// the bytes are matched against the keys they stand for and the key is sent with
// the recorder's own command set from the device command table.
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "streamcore/protocol/base/command_table.h"
#include "streamcore/protocol/base/remote_control.h"
#include "streamcore/protocol/dvr/dvr_request.h"

namespace streamcore {

namespace {

// Serial data to a MASTER device, by its second number.
struct HostKey {
  uint8_t code;
  uint8_t key;
};
constexpr uint8_t kHostDigitFirst = 0x37;  // 0x37-0x46: keys 0-15
constexpr uint8_t kHostDigitLast = 0x46;
constexpr HostKey kHostKeys[] = {
    {0x1A, 18}, {0x19, 19}, {0x10, 20}, {0x16, 34}, {0x17, 35}, {0x0F, 38}, {0x26, 44}, {0x6E, 45},
    {0x48, 46}, {0x14, 47}, {0x1B, 48}, {0x5B, 49}, {0x5A, 50}, {0x1C, 51}, {0x1D, 52}, {0x13, 53},
    {0x02, 54}, {0x00, 55}, {0x18, 56}, {0x01, 57}, {0x03, 58}, {0x27, 64}, {0x15, 65}, {0x25, 66},
};

// Serial data to a camera, by its fifth to seventh numbers; a fifth number of
// 0x50 names the key by the sixth.
constexpr uint8_t kCameraKeyByValue = 0x50;
constexpr uint8_t kCameraKeyTable = 0x4B;
struct CameraKey {
  uint8_t sixth, seventh, key;
};
constexpr CameraKey kCameraKeys[] = {
    {0xFF, 0xEF, 24}, {0xFF, 0x7F, 46}, {0xFF, 0xBF, 56}, {0xFE, 0xFF, 30},
    {0xFD, 0xFF, 31}, {0xF7, 0xFF, 32}, {0xFB, 0xFF, 33}, {0x0F, 0xFF, 47},
    {0xBF, 0xFF, 54}, {0xEF, 0xFF, 55}, {0xDF, 0xFF, 57}, {0x7F, 0xFF, 58},
    {0xAF, 0xFF, 67}, {0x6F, 0xFF, 68}, {0x9F, 0xFF, 69}, {0x5F, 0xFF, 70},
};

constexpr uint16_t kPtzZoom = 50;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

void hostKey(const std::string& data, uint16_t& key) {
  unsigned code = 0;
  if (std::sscanf(data.c_str(), "%*x %x", &code) != 1) return;
  if (code >= kHostDigitFirst && code <= kHostDigitLast) {
    key = static_cast<uint16_t>(code - kHostDigitFirst);
    return;
  }
  for (const HostKey& k : kHostKeys)
    if (k.code == code) key = k.key;
}

void cameraKey(const std::string& data, uint16_t& key) {
  unsigned first = 0;
  if (std::sscanf(data.c_str(), "%x", &first) != 1 || first < 1) return;
  unsigned fifth = 0, sixth = 0, seventh = 0;
  const int got = std::sscanf(data.c_str(), "%*x %*x %*x %*x %x %x %x", &fifth, &sixth, &seventh);
  if (got >= 2 && fifth == kCameraKeyByValue) {
    key = static_cast<uint16_t>(sixth & 0xFF);
    return;
  }
  if (got < 3 || fifth != kCameraKeyTable) return;
  for (const CameraKey& k : kCameraKeys)
    if (k.sixth == sixth && k.seventh == seventh) key = k.key;
}

// Sends the request on the request's own reader. A request without a target
// sends nothing and succeeds; one that names a target but does not reach the
// device fails, so a key or move that never happened is not reported as done.
int send(DvrRequest& r, const RemoteControlRequest& request) {
  if ((request.bCameraNumber != 0) == (request.bHostNumber != 0)) return 1;
  DeviceCommandTable* table = r.context ? r.context->pDeviceCommandTable : nullptr;
  LiveReader* reader = r.holder.pOwner;
  if (!table || !reader) return -3;
  std::lock_guard lock(table->commandLock);
  const int channel = static_cast<int>(r.rec.dwChannel & 0xFF);
  return RunRemoteControl(*table, channel, *reader, request) == 1 ? 1 : -3;
}

}  // namespace

RemoteControlRequest DvrSerialKeyRequest(std::string_view url) {
  RemoteControlRequest request;
  bool host = false, camera = false;
  uint16_t key = 0;
  for (std::string_view piece : DvrRequestPieces(url)) {
    if (startsWith(piece, "device=")) {
      host = piece.substr(7) == "MASTER";
      camera = !host;
    } else if (startsWith(piece, "data=") && piece.size() > 5) {
      const std::string data(piece.substr(5));
      if (host) hostKey(data, key);
      if (camera) cameraKey(data, key);
    }
  }
  request.bCameraNumber = camera ? 1 : 0;
  request.bHostNumber = host ? 1 : 0;
  request.wAction = kActionKey;
  request.wKeyIndex = key;
  return request;
}

RemoteControlRequest DvrPtzPointRequest(std::string_view url) {
  RemoteControlRequest request;
  long x = 0, y = 0;
  for (std::string_view piece : DvrRequestPieces(url)) {
    const std::string text(piece.substr(0, 31));
    if (startsWith(piece, "PointX=")) std::sscanf(text.c_str(), "PointX=%ld", &x);
    if (startsWith(piece, "PointY=")) std::sscanf(text.c_str(), "PointY=%ld", &y);
  }
  if (x > 0 && y > 0) {
    request.bCameraNumber = 1;
    request.wPtzMode = 1;
    request.wAction = kActionPtzPosition;
    request.wPtzY = static_cast<uint16_t>(y);
    request.wKeyIndex = static_cast<uint16_t>(x);
    request.wPtzZ = kPtzZoom;
  }
  return request;
}

int DvrSerialRequest(DvrRequest& r) {
  if (DvrRequestPieces(r.url).empty()) return -3;
  return send(r, DvrSerialKeyRequest(r.url));
}

int DvrPtzRequest(DvrRequest& r) {
  if (DvrRequestPieces(r.url).empty()) return -3;
  return send(r, DvrPtzPointRequest(r.url));
}

}  // namespace streamcore
