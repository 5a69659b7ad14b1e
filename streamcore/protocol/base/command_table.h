// The device command table: the serial-bus byte strings of every recorder,
// camera and PTZ head that a remote-control key or a PTZ move can reach, read
// from the command file compiled into the library, and the serial devices that
// sit at each live channel's host interface and camera inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

class CDVRLive;

namespace streamcore {

// The command file compiled into the library (ctrl_file.ini).
extern const char kCtrlFileText[];
extern const size_t kCtrlFileTextSize;

inline constexpr int kKeySections = 80;      // [CH1] to [QUAD_SEQUENCE]
inline constexpr int kBuiltInDevices = 28;   // ids 0-27
inline constexpr int kTableChannels = 4;     // live channels with device rows
inline constexpr int kChannelDevices = 16;   // host targets or camera inputs per channel
inline constexpr int kDeviceNameChars = 48;  // with the terminator
inline constexpr int kCommandBytesMax = 61;  // count + bytes + value + terminator fill 64
inline constexpr int kPlaceholderPositions = 32;

// Section indexes of the command file, in its order; keys are the sections from
// [CH1] on, key index = section index - kSectionFirstKey.
enum CtrlSection : int {
  kSectionDeviceNumber = 0,
  kSectionDeviceName = 1,
  kSectionFirstKey = 2,
  kSectionParameter = kSectionFirstKey + kKeySections,
  kSectionPower,
  kSectionEof,
  kSectionDisplay,
  kSectionCount,
};
static_assert(kSectionCount == 86);

// The section names as the file spells them ("[MUTLIPLEXER]" and "MEPG2" among
// the device names are the file's own spellings and must stay).
extern const char* const kCtrlSectionNames[kSectionCount];

struct DeviceRecord;

struct CommandEntry {
  DeviceRecord* pRecord = nullptr;  // the owning record
  uint32_t dwPlaceholderMask = 0;   // bit i: data byte i is a placeholder
  uint8_t bLength = 0;              // data bytes; 0 = the key has no command
  std::unique_ptr<uint8_t[]> pData;
};

struct DeviceRecord {
  uint8_t baParameters[16] = {};  // [PARAMETER] bytes, read by placeholders
  CommandEntry Power;
  char szName[kDeviceNameChars] = {};  // upper-cased
  CommandEntry aKeys[kKeySections];
  uint8_t bDisplay = 0;  // carried, read by nothing
};

struct BuiltInDevice {
  const char* pszName;
  uint32_t dwKind;  // carried, not consulted by the command path
  uint16_t wId;     // equals the entry's index
  DeviceRecord* pRecord;
};

// One serial device of a channel: a built-in device index, its bus address and
// its baud rate.
struct ChannelDeviceEntry {
  uint8_t bDeviceIndex = 0;
  uint8_t bAddress = 0;
  uint8_t baSpare[2] = {};
  uint32_t dwRate = 0;
};

// Command flags of the current request.
inline constexpr uint16_t kCommandPtzMove = 0x1;
inline constexpr uint16_t kCommandPtzZoom = 0x2;
inline constexpr uint16_t kCommandKeyValue = 0x4;
inline constexpr uint16_t kCommandMoveKey = 0x8;

class DeviceCommandTable {
 public:
  explicit DeviceCommandTable(CDVRLive* owner);
  ~DeviceCommandTable();
  DeviceCommandTable(const DeviceCommandTable&) = delete;
  DeviceCommandTable& operator=(const DeviceCommandTable&) = delete;

  // Parses the embedded command file; 1 when its "END" line was reached.
  int LoadCtrlFile();
  // Parses a command file given as text (the same grammar); 1 when "END" was reached.
  int LoadCtrlText(std::string_view text);
  // Binds each built-in entry to the first record of its name; always 1.
  int MatchDevices();
  // Frees every record and its commands.
  void Free();

  // After a configuration request sent without an open channel: serial devices
  // that the request set (DVR.Device.CH<n>.*, DVR.Misc.Interface.*) become the
  // channel's rows. 1, or 0 when the request names a camera entry it cannot read.
  int RememberChannelDevice(int channel, const char* request);

  // The rows a CGI-family login found (its Config.cgi answer): `hostCount` host
  // entries and `cameraCount` camera entries of `channel` (1-4). Other channels
  // have no rows and change nothing.
  void SetChannelDevices(int channel, uint8_t hostCount, const ChannelDeviceEntry& host,
                         uint8_t cameraCount, const ChannelDeviceEntry* cameras);
  // Copies of one row (1-16) of a channel (1-4); false when there is none.
  bool HostDevice(int channel, int entry, ChannelDeviceEntry& out) const;
  bool CameraDevice(int channel, int entry, ChannelDeviceEntry& out) const;

  // The record bound to a built-in device index, or nullptr.
  const DeviceRecord* RecordOf(int deviceIndex) const;
  // Lines of the last load that were refused: a command whose bytes are not all
  // on its line, longer than a packet holds, or with a placeholder past the
  // mask; a parameter index outside the record.
  int RejectedLines() const { return nRejectedLines; }

  CDVRLive* pOwner;
  int32_t nDeviceCount = 0;
  std::unique_ptr<DeviceRecord[]> pDevices;

  // The command state of the current key or PTZ request (see remote_control.h).
  uint8_t bKeyIndex = 0;
  uint8_t bHostNumber = 0;
  uint8_t bCameraNumber = 0;
  uint16_t wCommandFlags = 0;
  uint16_t wPtzX = 0, wPtzY = 0, wPtzZ = 0;
  uint8_t bPtzMode = 0;
  uint8_t bMessageSelect = 0;
  uint32_t dwKeyValue = 0;

  uint8_t bSelectedDevice = 0;
  uint8_t bHostAddress = 0;
  uint8_t bCameraAddress = 0;
  uint32_t dwSelectedRate = 0;

  BuiltInDevice aBuiltInDevices[kBuiltInDevices];

  // The command state is one per process: key and PTZ requests take this for
  // their whole run, one at a time.
  std::mutex commandLock;

 private:
  // Guards the per-channel rows (written by logins and requests, read by the
  // key senders on other threads).
  mutable std::mutex rowsLock_;
  uint8_t bHostCount = 0;
  ChannelDeviceEntry aHostDevices[kTableChannels][kChannelDevices];
  uint8_t bCameraCount = 0;
  ChannelDeviceEntry aCameraDevices[kTableChannels][kChannelDevices];

  int nRejectedLines = 0;
};

// One command line of the file (after cleaning and upper-casing) into an entry:
// true when the line is well formed. Exposed for the tests.
bool ParseCommandLine(std::string_view line, CommandEntry& entry);

}  // namespace streamcore
