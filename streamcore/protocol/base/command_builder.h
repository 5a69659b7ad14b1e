// Request texts of the login service and the legacy families: a path from a
// fixed table followed by "?name=value&name=value". Also the paths of the
// current devices' CGI requests, and the two time parsers of the legacy MPEG
// stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/time/time.h"

namespace streamcore {

struct CgiPathRow {
  uint32_t id;
  const char* path;
};

inline constexpr std::array<CgiPathRow, 46> LegacyCgiPathTable{{
    {0, "/Login.cgi"},
    {1, "/RequestStream.cgi"},
    {2, "/GetSysCfg.cgi"},
    {3, "/SetSysCfg.cgi"},
    {4, "/GetOnlineUser.cgi"},
    {5, "/RS485Cmd.cgi"},
    {6, "/SetPenta.cgi"},
    {7, "/RebootServer.cgi"},
    {8, "/Reboot.cgi"},
    {9, "/GetLog.cgi"},
    {10, "/Getlog.cgi"},
    {11, "/SyncServerTime.cgi"},
    {12, "/SyncTime.cgi"},
    {13, "/UpgradeFirmware.cgi"},
    {14, "/UpgradeFirmwareNew.cgi"},
    {15, "/UpgradeFW.cgi"},
    {16, "/SetChannel.cgi"},
    {17, "/Setresolution.cgi"},
    {18, "/Setquality.cgi"},
    {19, "/Setbrcssa.cgi"},
    {20, "/Periodcommand.cgi"},
    {21, "/Getvideo.cgi"},
    {22, "/Getdeviceinfo.cgi"},
    {23, "/SetRetr.cgi"},
    {24, "/GetDvrHDD.cgi"},
    {25, "/NetworkBk.cgi"},
    {26, "/PTZReset.cgi"},
    {27, "/GetColor.cgi"},
    {28, "/SetColor.cgi"},
    {29, "/GetSearchList.cgi"},
    {30, "/GetVersion.cgi"},
    {31, "/CancelNB.cgi"},
    {32, "/GetVersion.cgi"},
    {33, "/GetDvrName.cgi"},
    {34, "/getDefaultLang.cgi"},
    {35, "/getIndexLang.cgi"},
    {36, "/GetCameraCfg.cgi"},
    {37, "/SetCameraCfg.cgi"},
    {38, "/GetCameraInfo.cgi"},
    {39, "/SetCameraInfo.cgi"},
    {40, "/SetSelChannel.cgi"},
    {41, "/SearchPlayBack.cgi"},
    {42, "/GetDvrDate.cgi"},
    {43, "/SetDvrDate.cgi"},
    {44, "/GetRecordSetting.cgi"},
    {45, "/SetRecordSetting.cgi"},
}};

inline constexpr std::array<CgiPathRow, 13> CgiPathTable{{
    {0, "/cgi-bin/guest/Video.cgi"},
    {1, "/cgi-bin/user/Serial.cgi"},
    {2, "/cgi-bin/supervisor/Firmware.cgi"},
    {3, "/cgi-bin/supervisor/System.cgi"},
    {4, "/cgi-bin/supervisor/NetworkBk.cgi"},
    {5, "/cgi-bin/supervisor/Preset.cgi"},
    {6, "/cgi-bin/supervisor/Cruise.cgi"},
    {7, "/cgi-bin/guest/Login.cgi"},
    {8, "/cgi-bin/supervisor/Audio.cgi"},
    {9, "/cgi-bin/guest/ViridAriduve.cgi"},
    // The maker's dynamic-DNS and map service.
    {10, "/ddns_authenticate_img_final.php"},
    {11, "/cgi-bin/ddns_kelmar_final.cgi"},
    {12, "/maps"},
}};

// Path indexes of the CGI client that change its behaviour.
inline constexpr int kCgiPathVideo = 0;
inline constexpr int kCgiPathFirmware = 2;
inline constexpr int kCgiPathSystem = 3;
inline constexpr int kCgiPathNetworkBk = 4;
inline constexpr int kCgiPathAudio = 8;
inline constexpr int kCgiPathViridAriduve = 9;
inline constexpr int kCgiPathNone = 255;

// Row of CgiPathTable whose path begins `request` (case ignored), or kCgiPathNone.
int FindCgiPathIndex(std::string_view request);

// Appends `value` to `out` with the bytes that would end or split a query
// parameter, or break a request line, percent-encoded. Characters the devices
// expect literally in values (letters, digits, ",", ":", "/", ".", "-", "_")
// pass unchanged.
void AppendQueryValue(std::string& out, std::string_view value);

class CgiCommandBuilder {
 public:
  static constexpr size_t kCapacity = 1024;

  CgiCommandBuilder();
  // Replaces the text with the path of `id` (0-45). 0 for an unknown id.
  int SetPath(int id);
  int Reset();
  // Appends "?name=value" or "&name=value" (value percent-encoded). 0, changing
  // nothing, when the text would not fit its 1024 bytes or the name is unsafe.
  int AddParam(const char* name, const char* value);
  int AddIntParam(const char* name, int value);

  const char* text() const { return pText.get(); }
  size_t length() const;

  std::unique_ptr<char[]> pText;
  uint16_t wParamCount = 0;
  uint8_t bPathId = 0;

 private:
  int append(std::string_view name, const std::string& encodedValue);
};

// Time stamps of a legacy MPEG frame (program stream and PES headers). Both
// read fixed positions up to byte 31, so shorter frames give 0.
int ReadPesTimestamps(const uint8_t* frame, size_t length, uint32_t* timeA, uint32_t* timeB,
                      int* audioFlag);
int ReadStreamTime(const uint8_t* frame, size_t length, uint32_t* timeStamp,
                   platform::SystemTime* deviceTime);

}  // namespace streamcore
