/*
 * Parses the command file into one record per device, each with its key commands, power command,
 * parameters and display value, and keeps the device settings of each channel. LoadCtrlText drops
 * the old records and fills new ones section by section; MatchDevices must then run to bind the
 * built-in devices to records by name, since loading clears those bindings. The channel rows are
 * separate from the records: they have their own lock, survive a reload, and are filled by
 * SetChannelDevices or from requests that RememberChannelDevice reads.
 */
#include "streamcore/protocol/base/command_table.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "streamcore/protocol/base/device_types.h"

namespace streamcore {

// A name's position is its section number, which sectionOf returns and the kSection constants must
// match. The names are in capitals because they are compared with lines that cleanLine has
// upper-cased.
const char* const kCtrlSectionNames[kSectionCount] = {
    "[DEVICE NUMBER]",
    "[DEVICE NAME]",
    "[CH1]",
    "[CH2]",
    "[CH3]",
    "[CH4]",
    "[CH5]",
    "[CH6]",
    "[CH7]",
    "[CH8]",
    "[CH9]",
    "[CH10]",
    "[CH11]",
    "[CH12]",
    "[CH13]",
    "[CH14]",
    "[CH15]",
    "[CH16]",
    "[UP_PIP]",
    "[UP_QUAD]",
    "[4CUT]",
    "[9CUT]",
    "[16CUT]",
    "[PIP]",
    "[POP]",
    "[71013]",
    "[AUTO]",
    "[ESC]",
    "[VCR]",
    "[LIVE]",
    "[QUAD]",
    "[FREEZE]",
    "[ZOOM_IN]",
    "[ZOOM_OUT]",
    "[FOCUS_IN]",
    "[FOCUS_OUT]",
    "[PLUS]",
    "[MINUS]",
    "[REMOTE_RECORD]",
    "[REBOOT]",
    "[ESCAPE]",
    "[SEC_ENTER]",
    "[STOP_RECORD]",
    "[RECORDING]",
    "[ZOOM]",
    "[SELECT]",
    "[LOCK]",
    "[SEARCH]",
    "[ENTER]",
    "[STOP]",
    "[RECORD]",
    "[REW]",
    "[FAST]",
    "[PAUSE]",
    "[SLOW]",
    "[PLAY]",
    "[JOYSTICK_LEFT]",
    "[JOYSTICK_UP]",
    "[JOYSTICK_MENU]",
    "[JOYSTICK_DOWN]",
    "[JOYSTICK_RIGHT]",
    "[TURBO]",
    "[PTZ]",
    "[ALARM]",
    "[ZOOM_IN_MAX]",
    "[ZOOM_OUT_MAX]",
    "[DIGITAL_ZOOM]",
    "[SET]",
    "[SEQUENCE]",
    "[JOYSTICK_LT]",
    "[JOYSTICK_RT]",
    "[JOYSTICK_LB]",
    "[JOYSTICK_RB]",
    "[4CUT_LT]",
    "[4CUT_RT]",
    "[4CUT_LB]",
    "[4CUT_RB]",
    "[4CUT_FLT]",
    "[4CUT_FRT]",
    "[4CUT_FLB]",
    "[4CUT_FRB]",
    "[QUAD_SEQUENCE]",
    "[PARAMETER]",
    "[POWER]",
    "[EOF]",
    "[DISPLAY]",
};

namespace {

// One built-in device; its position in the table below is the device index that the channel rows
// store.
struct BuiltInRow {
  const char* name;
  uint32_t kind;
};

// The devices the command path can address, by index. "MEPG2" is the command
// file's own spelling; both "PTZ" entries bind to its one "PTZ" section.
constexpr BuiltInRow kBuiltInRows[kBuiltInDevices] = {
    {"CAMERA", 3},
    {"1CH DVR", 1},
    {"4CH DVR (FULL)", 1},
    {"4CH DVR (BASIC)", 1},
    {"4CH DMR", 1},
    {"9CH DMR", 1},
    {"16CH DMR", 1},
    {"4CH DQR", 1},
    {"PTZ", 1},
    {"4CH MEPG2 DVR", 1},
    {"4CH NETWORK DVR", 0},
    {"PTZ SLAVE", 0},
    {"4CH NETWORK DVR (BASIC)", 0},
    {"9CH NETWORK DMR", 0},
    {"16CH NETWORK DMR", 0},
    {"4CH NETWORK MEPG2 DVR", 1},
    {"526Z", 1},
    {"PTZ SLAVE BASIC", 0},
    {"PTZ PELCO", 0},
    {"TSB 624 DVR", 0},
    {"8CH NETWORK DMR", 0},
    {"4CH NETWORK DMR", 0},
    {"TSB 621 DVR", 0},
    {"TSB 628 DVR", 0},
    {"16CH NETWORK DVR", 0},
    {"PTZ PELCO D", 0},
    {"PTZ", 0},
    {"560 DVR", 0},
};

// A count above this is not a command file of ours; it is refused rather than
// allocated.
constexpr int kMaxDeviceRecords = 256;

// Drops control characters and DEL, upper-cases the rest.
std::string cleanLine(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    // This also removes the carriage return of CRLF files, and tabs.
    if (u < 32 || u == 127) continue;
    // Upper-casing lets the later steps look only for "X", "END" and capital section names. Bytes
    // from 128 up pass unchanged.
    out.push_back(u >= 'a' && u <= 'z' ? static_cast<char>(u - 'a' + 'A') : c);
  }
  return out;
}

// A hex digit's value; any other character (a "%", a blank, the line's end)
// counts as 0 in its position, as the file's readers always took it.
uint8_t digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return 0;
}

uint8_t pairAt(std::string_view line, size_t at) {
  // Positions past the end read as a zero digit, so a line that ends after "0X5" gives 0x50.
  const char hi = at < line.size() ? line[at] : '\0';
  const char lo = at + 1 < line.size() ? line[at + 1] : '\0';
  return static_cast<uint8_t>(digitValue(hi) << 4 | digitValue(lo));
}

// A decimal value at the line's start (blanks skipped); nothing when it holds no digit.
bool leadingDecimal(std::string_view line, int& value) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  long v = 0;
  size_t digits = 0;
  // Nine digits at most keep the value within an int.
  while (i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 9) {
    v = v * 10 + (line[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0) return false;
  value = static_cast<int>(v);
  return true;
}

int sectionOf(std::string_view line) {
  const size_t close = line.find(']');
  if (close == std::string_view::npos) return -1;
  // Text after the bracket is ignored. An unknown name gives -1, and the caller then skips lines
  // up to the next header.
  const std::string_view name = line.substr(0, close + 1);
  for (int i = 0; i < kSectionCount; ++i) {
    if (name == kCtrlSectionNames[i]) return i;
  }
  return -1;
}

}  // namespace

bool ParseCommandLine(std::string_view line, CommandEntry& entry) {
  // The entry is emptied first, so a line that fails leaves no bytes of an earlier one behind.
  entry.dwPlaceholderMask = 0;
  entry.bLength = 0;
  entry.pData.reset();
  // The pair after the first "X" is the byte count, in hexadecimal, and each later "X" starts one
  // data byte. "0X02 0XA1 0X%1" gives length 2, data A1 01 and mask 2.
  size_t x = line.find('X');
  if (x == std::string_view::npos) return false;
  const uint8_t n = pairAt(line, x + 1);
  // A count of zero is a valid, empty command, not a rejected line.
  if (n == 0) return true;
  if (n > kCommandBytesMax) return false;
  // Filled aside and handed over at the end, so a line that breaks off halfway leaves the entry
  // empty.
  std::unique_ptr<uint8_t[]> data(new uint8_t[n]());
  uint32_t mask = 0;
  for (int i = 0; i < n; ++i) {
    x = line.find('X', x + 1);
    if (x == std::string_view::npos) return false;
    if (x + 1 < line.size() && line[x + 1] == '%') {
      // The mask has bits only for the first kPlaceholderPositions bytes, so a placeholder beyond
      // them is refused.
      if (i >= kPlaceholderPositions) return false;
      mask |= 1u << i;
    }
    // A placeholder is stored too: "%" counts as a zero high digit, and the digit after it stays
    // in the low nibble.
    data[i] = pairAt(line, x + 1);
  }
  entry.dwPlaceholderMask = mask;
  entry.bLength = n;
  entry.pData = std::move(data);
  return true;
}

DeviceCommandTable::DeviceCommandTable(CDVRLive* owner) : pOwner(owner) {
  for (int i = 0; i < kBuiltInDevices; ++i) {
    // No device has a record until a file is loaded and MatchDevices has run.
    aBuiltInDevices[i] = {kBuiltInRows[i].name, kBuiltInRows[i].kind, static_cast<uint16_t>(i),
                          nullptr};
  }
}

DeviceCommandTable::~DeviceCommandTable() {
  Free();
}

int DeviceCommandTable::LoadCtrlFile() {
  return LoadCtrlText(std::string_view(kCtrlFileText, kCtrlFileTextSize));
}

int DeviceCommandTable::LoadCtrlText(std::string_view text) {
  // Frees the old records first, so pointers from RecordOf must not be kept across a load.
  Free();
  int section = -1;
  int record = -1;  // advances at every [DEVICE NAME] line
  auto current = [&]() -> DeviceRecord* {
    // Null before the first name, without a device count, and for names beyond the count; the data
    // lines of such devices are skipped.
    return record >= 0 && record < nDeviceCount ? &pDevices[record] : nullptr;
  };
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = cleanLine(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      section = sectionOf(line);
      continue;
    }
    switch (section) {
      case -1:
        break;
      case kSectionDeviceNumber: {
        int count = 0;
        // The first count allocates; a second one would orphan the records made.
        if (pDevices || !leadingDecimal(line, count)) break;
        // The range is checked before the cast to size_t and the allocation.
        if (count <= 0 || count > kMaxDeviceRecords) {
          ++nRejectedLines;
          break;
        }
        pDevices.reset(new DeviceRecord[static_cast<size_t>(count)]());
        nDeviceCount = count;
        break;
      }
      case kSectionDeviceName: {
        // Counts each name line, even one past the allocated records, so that what follows it does
        // not land in the previous device's record.
        ++record;
        if (DeviceRecord* r = current()) {
          // Leaves room for the terminator; a longer name is cut, and MatchDevices then compares
          // the cut form.
          const size_t n = std::min(line.size(), sizeof r->szName - 1);
          std::memcpy(r->szName, line.data(), n);
          r->szName[n] = '\0';
        }
        break;
      }
      case kSectionParameter: {
        DeviceRecord* r = current();
        if (!r) break;
        // "%<digit>=0x<hex><hex>"
        if (line.size() < 7 || line[0] != '%' || line[1] < '0' || line[1] > '9' || line[2] != '=' ||
            line[3] != '0' || line[4] != 'X') {
          ++nRejectedLines;
          break;
        }
        // "%3=0X1F" stores 0x1F as parameter 3; the test above makes sure that both digits are
        // there.
        r->baParameters[line[1] - '0'] = pairAt(line, 5);
        break;
      }
      case kSectionDisplay: {
        int value = 0;
        if (DeviceRecord* r = current(); r && leadingDecimal(line, value)) {
          r->bDisplay = static_cast<uint8_t>(value);
        }
        break;
      }
      case kSectionEof:
        // Only this line makes the result 1. A text that ends without it gives 0, though the
        // records read so far remain.
        if (line == "END") return 1;
        break;
      default: {
        DeviceRecord* r = current();
        if (!r) break;
        // aKeys is indexed by the distance from kSectionFirstKey, so a section outside the run of
        // key names needs a case of its own. A later line for the same key replaces the earlier
        // one.
        CommandEntry& entry =
            section == kSectionPower ? r->Power : r->aKeys[section - kSectionFirstKey];
        if (!ParseCommandLine(line, entry)) ++nRejectedLines;
        // Set for a rejected line as well, so an empty entry still leads back to its device.
        entry.pRecord = r;
        break;
      }
    }
  }
  return 0;
}

int DeviceCommandTable::MatchDevices() {
  for (BuiltInDevice& d : aBuiltInDevices) {
    d.pRecord = nullptr;
    for (int i = 0; i < nDeviceCount; ++i) {
      // The comparison is exact and the first record of a name wins. File names arrive in
      // capitals, so the built-in names must be in capitals too. A device without a record keeps
      // null.
      if (std::strcmp(pDevices[i].szName, d.pszName) == 0) {
        d.pRecord = &pDevices[i];
        break;
      }
    }
  }
  return 1;
}

void DeviceCommandTable::Free() {
  // These pointers lead into pDevices, so they are cleared before the array goes.
  for (BuiltInDevice& d : aBuiltInDevices) d.pRecord = nullptr;
  pDevices.reset();
  nDeviceCount = 0;
  nRejectedLines = 0;
}

// Gives null for an index outside the table as well as for a device that no record matched. The
// record belongs to the table and lasts until the next load or Free.
const DeviceRecord* DeviceCommandTable::RecordOf(int deviceIndex) const {
  if (deviceIndex < 0 || deviceIndex >= kBuiltInDevices) return nullptr;
  return aBuiltInDevices[deviceIndex].pRecord;
}

void DeviceCommandTable::SetChannelDevices(int channel, uint8_t hostCount,
                                           const ChannelDeviceEntry& host, uint8_t cameraCount,
                                           const ChannelDeviceEntry* cameras) {
  // Channels count from 1 in the interface and from 0 in the arrays; a channel outside the range
  // is ignored.
  if (channel < 1 || channel > kTableChannels) return;
  std::lock_guard lock(rowsLock_);
  // Both counts are kept once for the whole table, so the latest call sets them for all channels.
  bHostCount = hostCount;
  aHostDevices[channel - 1][0] = host;
  bCameraCount = cameraCount;
  if (cameras) {
    // Copies kChannelDevices entries whatever cameraCount says, so the caller's array must be that
    // long. With null the row stays as it was, though the count above has changed.
    for (int i = 0; i < kChannelDevices; ++i) aCameraDevices[channel - 1][i] = cameras[i];
  }
}

bool DeviceCommandTable::HostDevice(int channel, int entry, ChannelDeviceEntry& out) const {
  if (channel < 1 || channel > kTableChannels || entry < 1 || entry > kChannelDevices) return false;
  std::lock_guard lock(rowsLock_);
  // Copied out under the lock, so the caller holds a consistent entry rather than a reference that
  // another thread may rewrite.
  out = aHostDevices[channel - 1][entry - 1];
  return true;
}

bool DeviceCommandTable::CameraDevice(int channel, int entry, ChannelDeviceEntry& out) const {
  if (channel < 1 || channel > kTableChannels || entry < 1 || entry > kChannelDevices) return false;
  std::lock_guard lock(rowsLock_);
  out = aCameraDevices[channel - 1][entry - 1];
  return true;
}

// Reads the device settings out of a request that changes them and mirrors them in the channel's
// rows. A request that sets none of them gives 1; a device setting with a bad input number or an
// unknown name gives 0.
int DeviceCommandTable::RememberChannelDevice(int channel, const char* request) {
  if (!request) return 1;
  const std::string_view text(request);
  if (text.find("action=set") == std::string_view::npos) return 1;
  const size_t misc = text.find("DVR.Misc.Interface");
  const size_t device = text.find("DVR.Device.CH");
  if (misc == std::string_view::npos && device == std::string_view::npos) return 1;
  // With a channel outside the table the request is still parsed and judged, but nothing is
  // stored.
  const bool rows = channel >= 1 && channel <= kTableChannels;

  if (misc != std::string_view::npos) {
    const std::string from(text.substr(misc));
    int value = 0;
    // Held only to the end of this block, because the device part below takes the same lock again.
    std::lock_guard lock(rowsLock_);
    if (std::sscanf(from.c_str(), "DVR.Misc.Interface.HostID=%d", &value) == 1) {
      if (rows) aHostDevices[channel - 1][0].bAddress = static_cast<uint8_t>(value);
    } else if (std::sscanf(from.c_str(), "DVR.Misc.Interface.BaudRate=%d", &value) == 1) {
      if (rows) aHostDevices[channel - 1][0].dwRate = static_cast<uint32_t>(value);
    }
  }
  if (device == std::string_view::npos) return 1;

  const std::string from(text.substr(device));
  int input = 0;
  // The input number becomes an array index below, so it is checked first.
  if (std::sscanf(from.c_str(), "DVR.Device.CH%d", &input) != 1 || input < 1 ||
      input > kChannelDevices) {
    return 0;
  }
  char value[64] = {};
  int number = 0;
  std::lock_guard lock(rowsLock_);
  ChannelDeviceEntry scratch;
  // The scratch entry takes the writes when there is no row, which spares each branch below its
  // own test. For channel 2, "DVR.Device.CH3.ID=7" sets bAddress in aCameraDevices[1][2] to 7.
  ChannelDeviceEntry& entry = rows ? aCameraDevices[channel - 1][input - 1] : scratch;
  // "%*d" skips the input number without counting it, so a result of 1 means that the name matched
  // and a value was read. "%63s" stops only at white space and may take in the parameters that
  // follow, hence the prefix comparisons.
  if (std::sscanf(from.c_str(), "DVR.Device.CH%*d.DeviceType=%63s", value) == 1) {
    if (StartsWithNoCase(value, "CAMERA")) {
      // The indexes stored here are rows of kBuiltInRows: 0 is "CAMERA", 11 "PTZ SLAVE" and 18
      // "PTZ PELCO". Reordering that table would change what they mean.
      entry.bDeviceIndex = 0;
    } else if (StartsWithNoCase(value, "PTZ")) {
      entry.bDeviceIndex = 11;
    }
  } else if (std::sscanf(from.c_str(), "DVR.Device.CH%*d.ID=%d", &number) == 1) {
    entry.bAddress = static_cast<uint8_t>(number);
  } else if (std::sscanf(from.c_str(), "DVR.Device.CH%*d.Protocol=%63s", value) == 1) {
    // Any other protocol leaves the device index alone and still counts as understood.
    if (std::strncmp(value, "P-D", 3) == 0) {
      entry.bDeviceIndex = 18;
    } else if (std::strncmp(value, "NORMAL", 6) == 0) {
      entry.bDeviceIndex = 11;
    }
  } else if (std::sscanf(from.c_str(), "DVR.Device.CH%*d.Rate=%d", &number) == 1) {
    entry.dwRate = static_cast<uint32_t>(number);
  } else {
    return 0;
  }
  return 1;
}

}  // namespace streamcore
