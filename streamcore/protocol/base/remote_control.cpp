/*
 * Carries out a remote control request by turning it into a serial packet or a camera position and
 * sending it the way the device's family takes it. RunRemoteControl resets the shared
 * DeviceCommandTable, fills it from the request and the channel's device settings, and then hands
 * over to SendPtzMove or SendKeyCommand. The key path composes a packet from a stored command
 * line, and BuildSerialPacket picks a serial CGI address or an RS-485 request for it. The send
 * functions read their target from the table, so it must be filled before they run.
 * CommandReaderFor separately prepares a reader that can carry commands with a copy of a channel's
 * login state.
 */
#include "streamcore/protocol/base/remote_control.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "streamcore/protocol/base/byte_util.h"
#include "streamcore/protocol/base/command_builder.h"
#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/base/ptz_geometry.h"
#include "streamcore/protocol/binary/binary_live_reader.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"
#include "streamcore/protocol/dvr/dvr_holder.h"
#include "streamcore/protocol/dvr/dvr_live_reader.h"
#include "streamcore/protocol/server/server_live_reader.h"

namespace streamcore {

namespace {

constexpr int kLegacyPathRs485 = 5;
constexpr int kLegacyPathGetCameraInfo = 38;
constexpr int kLegacyPathSetCameraInfo = 39;
constexpr uint32_t kCameraInfoAnswer = 4096;
constexpr uint32_t kCommandAnswer = 2048;
constexpr char kSerialCgiPath[] = "/cgi-bin/user/Serial.cgi";

// Built-in devices that move by position rather than by key.
constexpr uint8_t kDevicePtz = 8;
constexpr uint8_t kDevicePtzSlave = 11;
constexpr uint8_t kDevicePtzAbsolute = 26;

bool isAny(uint32_t type, std::initializer_list<uint32_t> types) {
  for (uint32_t t : types) {
    if (t == type) return true;
  }
  return false;
}

// SendRs485Cmd picks the request parameters by these three type groups, so a type moved from one
// to another changes what is sent for it.
bool isServerType(uint32_t t) {
  return isAny(t, {1, 4, 5, 6});
}
bool isRecorderType(uint32_t t) {
  return isAny(t, {2, 7, 8, 9, 14, 15});
}
bool isBinaryType(uint32_t t) {
  return t == 3 || (t >= 10 && t <= 13);
}

// Two-digit lower-case hex of `count` bytes, without separators.
std::string hexRun(const uint8_t* bytes, size_t count) {
  std::string out;
  // Room for two digits and the terminator. The bytes 0x0A and 0xFF become "0aff".
  char two[3];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// The length received is dropped because callers judge by the result alone, which is passed on
// unchanged: they compare it with 1.
int sendLegacy(LiveReader& device, MediaDataHolder& holder, const CgiCommandBuilder& builder,
               const uint8_t* body, uint32_t bodyLen, char* answer, uint32_t answerCap) {
  uint32_t got = 0;
  return device.RequestAndRespondCmd(holder, builder.text(),
                                     static_cast<uint32_t>(builder.length()), body, bodyLen, answer,
                                     answerCap, &got, 15, 15, 0);
}

// Decimal value of `key` in an upper-cased "/GetCameraInfo.cgi" answer: from after
// its "=" to the next ";", as a 16-bit number. False when the key is missing.
bool locationValue(std::string_view upper, std::string_view key, double& value) {
  const size_t at = upper.find(key);
  if (at == std::string_view::npos) return false;
  const size_t eq = upper.find('=', at + key.size());
  if (eq == std::string_view::npos) return false;
  uint32_t v = 0;
  size_t digits = 0;
  for (size_t i = eq + 1; i < upper.size() && upper[i] != ';'; ++i) {
    if (upper[i] < '0' || upper[i] > '9') break;
    // The mask wraps the number at 16 bits on every digit, so 65537 reads as 1.
    // "LOCATION-PAN=16400;" gives 16400, and a value that does not start with a digit counts as
    // missing.
    v = (v * 10 + static_cast<uint32_t>(upper[i] - '0')) & 0xFFFF;
    ++digits;
  }
  if (digits == 0) return false;
  value = v;
  return true;
}

}  // namespace

// The caller must supply 16 bytes. Words are read low byte first at fixed offsets, so the layout
// of the struct in memory does not matter; WriteRemoteControlRequest uses the same offsets and
// must change together with this.
RemoteControlRequest ReadRemoteControlRequest(const uint8_t* b) {
  RemoteControlRequest r;
  r.wReserved = common::getLe16(b);
  r.bCameraNumber = b[2];
  r.bHostNumber = b[3];
  r.wPtzMode = common::getLe16(b + 4);
  r.wAction = common::getLe16(b + 6);
  r.wPtzY = common::getLe16(b + 8);
  r.wKeyIndex = common::getLe16(b + 10);
  r.wKeyValue = common::getLe16(b + 12);
  r.wPtzZ = common::getLe16(b + 14);
  return r;
}

void WriteRemoteControlRequest(const RemoteControlRequest& r, uint8_t* b) {
  common::putLe16(b, r.wReserved);
  b[2] = r.bCameraNumber;
  b[3] = r.bHostNumber;
  common::putLe16(b + 4, r.wPtzMode);
  common::putLe16(b + 6, r.wAction);
  common::putLe16(b + 8, r.wPtzY);
  common::putLe16(b + 10, r.wKeyIndex);
  common::putLe16(b + 12, r.wKeyValue);
  common::putLe16(b + 14, r.wPtzZ);
}

// Builds a packet from a stored command line: the message length in packet[0], the message from
// packet[1], then a value byte and a terminator. The first byte of the line, if marked as a
// placeholder, selects the form. Returns the length byte, or 0 when nothing can be sent; the
// packet may then be partly filled.
int ComposeSerialPacket(const DeviceCommandTable& table, uint32_t legacyUserLevel,
                        const CommandEntry& entry, uint8_t value, SerialPacket& packet) {
  std::memset(packet, 0, sizeof packet);
  if (entry.bLength == 0 || !entry.pData) return 0;
  const uint8_t* d = entry.pData.get();
  const int length = entry.bLength;
  // A set mask bit means that the byte at that position is a code to be resolved and not a
  // literal. Positions beyond the mask are literals.
  auto placeholder = [&](int i) {
    return i >= 0 && i < kPlaceholderPositions && ((entry.dwPlaceholderMask >> i) & 1u);
  };

  // Message bytes go to packet[1..]; the value and the terminator follow them,
  // so at most 61 fit.
  constexpr int kMaxMessage = static_cast<int>(kSerialPacketArea) - 3;
  int emitted = 0;
  // Running sums modulo 256 of the bytes emitted so far. A checksum code therefore covers just the
  // bytes in front of it: after D0 01 05 the full sum is D6 and the one without the first byte is
  // 06.
  uint8_t sumAll = 0, sumButFirst = 0;
  bool overflow = false;
  auto emit = [&](uint8_t b) {
    // Two bytes beyond the message limit are allowed because the counted form sends its value and
    // terminator through here as well. The other forms write those two directly.
    if (emitted >= kMaxMessage + 2) {
      overflow = true;
      return;
    }
    packet[1 + emitted] = b;
    sumAll = static_cast<uint8_t>(sumAll + b);
    if (emitted > 0) sumButFirst = static_cast<uint8_t>(sumButFirst + b);
    ++emitted;
  };
  auto resolve = [&](uint8_t code, bool counted) -> uint8_t {
    switch (code) {
      case 0xD:
        return table.bHostAddress;
      case 0xB:
        return table.bCameraAddress;
      case 1:
        return static_cast<uint8_t>(legacyUserLevel);
      case 2:
        return sumAll;
      case 6:
        return sumButFirst;
      default:
        // Codes not listed above index the device record's parameters. In the counted form,
        // without a record, or past the end of the parameters, the byte becomes 0.
        if (counted || !entry.pRecord || code >= sizeof entry.pRecord->baParameters) return 0;
        return entry.pRecord->baParameters[code];
    }
  };
  // The n bytes of one message from data index `from`.
  auto emitMessage = [&](int from, int n) {
    // The length can come from the data itself, so it is checked against both the packet and the
    // line before a byte is read.
    if (n <= 0 || n > kMaxMessage || from < 0 || from + n > length) return false;
    for (int i = from; i < from + n; ++i) emit(placeholder(i) ? resolve(d[i], false) : d[i]);
    packet[0] = static_cast<uint8_t>(n);
    return !overflow;
  };

  // A literal first byte gives -1. That, and a first placeholder with another code such as 0xD,
  // falls through to the plain form at the end, where the whole line is the message.
  const int form = placeholder(0) ? d[0] : -1;
  if (form == 0xA) {
    // Two messages, each behind a leader and its length: the second is sent.
    int lead = -1;
    // The search begins behind the first leader. For 0A 02 x x 0A 03 a b c it stops at index 4,
    // reads the length 3 from index 5 and sends the three bytes from index 6.
    for (int i = 1; i < length; ++i) {
      if (d[i] == 0x0A) {
        lead = i;
        break;
      }
    }
    if (lead < 0 || lead + 1 >= length || !emitMessage(lead + 2, d[lead + 1])) return 0;
    // The message took packet[1] to packet[emitted], so with three bytes the value goes to
    // packet[4] and the terminator to packet[5].
    packet[1 + emitted] = value;
    packet[2 + emitted] = kTerminatorPlain;
    return packet[0];
  }
  if (form == 7) {
    // Two messages behind code-7 leaders; the selected one is sent.
    int lead = 0;
    // Unless the second message is selected, the leader at index 0 is used. The search for the
    // second starts at 2 + d[1], just behind the first message, and needs a byte that is both 7
    // and marked as a placeholder, so a literal 7 is not mistaken for a leader.
    if (table.bMessageSelect == 1) {
      lead = -1;
      for (int i = 2 + (length > 1 ? d[1] : 0); i < length; ++i) {
        if (placeholder(i) && d[i] == 7) {
          lead = i;
          break;
        }
      }
    }
    if (lead < 0 || lead + 1 >= length || !emitMessage(lead + 2, d[lead + 1])) return 0;
    packet[1 + emitted] = value;
    packet[2 + emitted] = kTerminatorTwoMessage;
    return packet[0];
  }
  if (form == 3) {
    // The counted form: the line supplies its own value and terminator (codes 4
    // and 5), so nothing is added behind it.
    if (length < 2 || d[1] == 0 || d[1] > kMaxMessage) return 0;
    const int n = d[1];
    packet[0] = static_cast<uint8_t>(n);
    for (int i = 2; i < length && !overflow; ++i) {
      if (!placeholder(i)) {
        // Once the declared number of bytes has been passed, a literal zero is taken as padding
        // and ends the line. Within the message a zero is data.
        if (i - 2 >= n && d[i] == 0) break;
        emit(d[i]);
        continue;
      }
      // Code 4 stands in front of the value: the byte after it is emitted as it is and then
      // skipped, so it is not read again as a literal or a code.
      if (d[i] == 4) {
        if (i + 1 < length) emit(d[i + 1]);
        ++i;
        continue;
      }
      // Code 5 stands in front of the terminator, and whatever follows that byte is ignored.
      if (d[i] == 5) {
        if (i + 1 < length) emit(d[i + 1]);
        break;
      }
      emit(resolve(d[i], true));
    }
    return overflow ? 0 : n;
  }
  if (!emitMessage(0, length)) return 0;
  packet[1 + emitted] = value;
  packet[2 + emitted] = kTerminatorPlain;
  return packet[0];
}

// Writes the length byte and the message, separated by spaces, and leaves out the value and the
// terminator: a packet starting 02 A0 01 gives "02 a0 01".
std::string SerialDataText(const SerialPacket& packet) {
  const int n = packet[0];
  std::string out;
  char two[4];
  for (int i = 0; i <= n && i < static_cast<int>(kSerialPacketArea); ++i) {
    std::snprintf(two, sizeof two, i == 0 ? "%02x" : " %02x", packet[i]);
    out += two;
  }
  return out;
}

// Copies what a command needs to reach and log in to the same device: address, type, credentials,
// session, user levels, picture size and channel. Sockets and buffers are not copied, so the two
// records do not share a connection. A new field that commands depend on has to be added here.
void CopyCommandState(const MediaDataRec& from, MediaDataRec& to) {
  std::memcpy(to.chHost, from.chHost, sizeof to.chHost);
  to.dwPort = from.dwPort;
  to.wWebServer = from.wWebServer;
  std::memcpy(to.chUser, from.chUser, sizeof to.chUser);
  std::memcpy(to.chPassword, from.chPassword, sizeof to.chPassword);
  to.nIsNATConn = from.nIsNATConn;
  std::memcpy(to.chSessionId, from.chSessionId, sizeof to.chSessionId);
  to.dwLegacyUserLevel = from.dwLegacyUserLevel;
  to.bUserLevel = from.bUserLevel;
  to.wVideoWidth = from.wVideoWidth;
  to.wVideoHeight = from.wVideoHeight;
  to.dwChannel = from.dwChannel;
}

// Makes a reader of the channel's family for sending commands apart from the channel's own reader.
// Null comes back when the channel has no record, the family is none of those below, or
// initialisation or the configuration copy fails.
std::unique_ptr<LiveReader> CommandReaderFor(const MediaDataHolder& channel) {
  const MediaDataRec* from = channel.pMediaDataRec.get();
  if (!from) return nullptr;
  std::unique_ptr<LiveReader> reader;
  switch (GetProtocolFamily(from->wWebServer)) {
    case FAMILY_CGI:
    case FAMILY_CGI_MULTI:
      reader = std::make_unique<CgiLiveReader>();
      break;
    case FAMILY_DVR:
      // The recorder's own copy carries its device information and blocks.
      return DvrLiveReader::RequestCopy(channel);
    case FAMILY_SERVER:
      reader = std::make_unique<ServerLiveReader>();
      break;
    case FAMILY_BINARY:
      reader = std::make_unique<BinaryLiveReader>();
      break;
  }
  // Init must succeed before the holder and its record are used, since the lines below dereference
  // both without a check.
  if (!reader || reader->Init() != 1) return nullptr;
  reader->pLiveContext = channel.pOwner ? channel.pOwner->pLiveContext : nullptr;
  CopyCommandState(*from, *reader->pMediaDataHolder->pMediaDataRec);
  // For these two families RunRemoteControl takes the serial device type, address and rate from
  // the family configuration, so a copy without it could not resolve a target. The configuration
  // is copied by value and the channel keeps its own.
  if (auto* to = dynamic_cast<ServerMediaDataHolder*>(reader->pMediaDataHolder.get())) {
    const auto* server = dynamic_cast<const ServerMediaDataHolder*>(&channel);
    if (!server || !server->pFamilyConfig || !to->pFamilyConfig) return nullptr;
    *to->pFamilyConfig = *server->pFamilyConfig;
  } else if (auto* tb = dynamic_cast<BinaryMediaDataHolder*>(reader->pMediaDataHolder.get())) {
    const auto* binary = dynamic_cast<const BinaryMediaDataHolder*>(&channel);
    if (!binary || !binary->pFamilyConfig || !tb->pFamilyConfig) return nullptr;
    *tb->pFamilyConfig = *binary->pFamilyConfig;
  }
  return reader;
}

int SendSerialCgi(DeviceCommandTable& table, MediaDataHolder& holder, LiveReader& device,
                  const SerialPacket& packet) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec || !device.pCommandTranslator) return 0;
  const std::string data = SerialDataText(packet);
  // The host is a view that need not be terminated, so it is printed with an explicit length.
  const std::string_view host = FieldText(rec->chHost);
  char url[512];
  int n = 0;
  // A camera number addresses a SLAVE device and names its channel. Without one the target is the
  // host, the MASTER, and no channel is given.
  if (table.bCameraNumber != 0) {
    n = std::snprintf(url, sizeof url, "http://%.*s:%u%s?action=%s&device=%s&channel=%d&data=%s",
                      static_cast<int>(host.size()), host.data(), rec->dwPort, kSerialCgiPath,
                      "write", "SLAVE", table.bCameraNumber, data.c_str());
  } else {
    n = std::snprintf(url, sizeof url, "http://%.*s:%u%s?action=%s&device=%s&data=%s",
                      static_cast<int>(host.size()), host.data(), rec->dwPort, kSerialCgiPath,
                      "write", "MASTER", data.c_str());
  }
  // snprintf returns the length the full text needs, so a value at or above the buffer size means
  // that the address was cut. A cut address is not sent.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof url) return 0;
  char answer[kCommandAnswer];
  uint32_t answerLen = sizeof answer - 1;
  return device.pCommandTranslator->SendCgiRequest(holder, 0, url, answer, &answerLen) == 1 ? 1 : 0;
}

int SendRs485Cmd(DeviceCommandTable& table, MediaDataHolder& holder, LiveReader& device,
                 const SerialPacket& packet) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec) return 0;
  const uint32_t type = rec->wWebServer;
  // The three extra bytes are the length byte, the value and the terminator: a 7-byte message
  // makes 10 bytes to send. The check keeps the read inside the packet array.
  const uint32_t total = packet[0] + 3u;
  if (total > kSerialPacketArea) return 0;
  if (isBinaryType(type)) {
    // The family-3 devices take the packet, from its length byte, inside a
    // binary serial-command request of their own.
    uint8_t request[kBinaryRequestSize];
    // The session field is passed as raw bytes here, while the text requests below read it as a
    // string.
    BuildBinaryRequest(kBinarySerialCommand, reinterpret_cast<const uint8_t*>(rec->chSessionId),
                       packet, kBinaryParamBytes, request);
    char answer[kCommandAnswer];
    uint32_t got = 0;
    return device.RequestAndRespondCmd(holder, reinterpret_cast<const char*>(request),
                                       kBinaryRequestSize, packet, total, answer, sizeof answer,
                                       &got, 15, 15, 0) == 1
               ? 1
               : 0;
  }
  CgiCommandBuilder builder;
  builder.SetPath(kLegacyPathRs485);
  const std::string session(FieldText(rec->chSessionId));
  // Server types get the whole packet as hex in the Command parameter, in addition to the same
  // bytes in the request body.
  if (isServerType(type)) {
    builder.AddParam("Command", hexRun(packet, total).c_str());
    if (table.wCommandFlags & kCommandMoveKey) builder.AddParam("Action", "Move");
    if (!session.empty()) builder.AddParam("SessionID", session.c_str());
  } else if (isRecorderType(type)) {
    builder.AddParam("Control", "521K");
    // MASTER tells a host target (1) from a camera target (0). The camera's own address is not a
    // parameter: it travels inside the packet.
    if (table.bCameraNumber != 0) {
      builder.AddParam("CH", "0");
      builder.AddParam("MASTER", "0");
    } else {
      builder.AddParam("MASTER", "1");
    }
    if (!session.empty()) builder.AddParam("Cookie", session.c_str());
  }
  char answer[kCommandAnswer];
  return sendLegacy(device, holder, builder, packet, total, answer, sizeof answer) == 1 ? 1 : 0;
}

// Composes the packet and sends it by the route of the device's family: both CGI families use the
// serial CGI address and the others the RS-485 request. The holder needs an owner, because that
// reader does the sending.
int BuildSerialPacket(DeviceCommandTable& table, int /*channel*/, MediaDataHolder& holder,
                      const CommandEntry& entry, uint8_t value) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec || !holder.pOwner) return 0;
  SerialPacket packet;
  if (ComposeSerialPacket(table, rec->dwLegacyUserLevel, entry, value, packet) == 0) return 0;
  const ProtocolFamily family = GetProtocolFamily(rec->wWebServer);
  if (family == FAMILY_CGI || family == FAMILY_CGI_MULTI) {
    return SendSerialCgi(table, holder, *holder.pOwner, packet);
  }
  return SendRs485Cmd(table, holder, *holder.pOwner, packet);
}

int SendKeyCommand(DeviceCommandTable& table, int channel, MediaDataHolder& holder) {
  // A device index outside the built-in table falls back to device 0, and the table keeps the
  // corrected index. A key index out of range is refused instead.
  if (table.bSelectedDevice >= kBuiltInDevices) table.bSelectedDevice = 0;
  const DeviceRecord* record = table.RecordOf(table.bSelectedDevice);
  if (!record || table.bKeyIndex >= kKeySections) return 0;
  // The packet carries one value byte, so just the low byte of a key value is sent, 0x0102
  // becoming 0x02. Commands without the key value flag send 1.
  const uint8_t value =
      (table.wCommandFlags & kCommandKeyValue) ? static_cast<uint8_t>(table.dwKeyValue) : 1;
  return BuildSerialPacket(table, channel, holder, record->aKeys[table.bKeyIndex], value);
}

// Moves a camera by position in one of two ways. The first two device types get a packet with the
// grid cell of the touched point; the absolute type has its position read, recalculated and
// written back. The table is changed on the way: the grid path replaces the point with its cell.
int SendPtzMove(DeviceCommandTable& table, int /*channel*/, MediaDataHolder& holder) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  LiveReader* device = holder.pOwner;
  if (!rec || !device) return 0;
  const uint32_t type = rec->wWebServer;
  // Recorders of types 7-9 take positions only when their information block says so.
  if (isAny(type, {7, 8, 9}) && !(rec->dwInfFlags & 0x2)) return 0;
  const std::string session(FieldText(rec->chSessionId));

  if (table.bSelectedDevice == kDevicePtz || table.bSelectedDevice == kDevicePtzSlave) {
    // The touched point as a cell of a 16 x 12 grid. A picture too small for the
    // grid (its size not known yet) has no cell to send.
    if (rec->wVideoWidth < 16 || rec->wVideoHeight < 12) return 0;
    // For a 704 x 480 picture a cell is 44 x 40 pixels, so the point (100, 250) falls in column 2,
    // row 6.
    const uint32_t column = table.wPtzX / (rec->wVideoWidth / 16u);
    const uint32_t row = table.wPtzY / (rec->wVideoHeight / 12u);
    table.wPtzX = static_cast<uint16_t>(column);
    table.wPtzY = static_cast<uint16_t>(row);
    table.bSelectedDevice = kDevicePtzSlave;
    SerialPacket packet = {};
    // The packet has the layout of ComposeSerialPacket, built by hand: length, seven message
    // bytes, value and terminator, ten bytes in all.
    packet[0] = 7;
    packet[1] = 0xD0;
    packet[2] = table.bCameraAddress;
    packet[3] = static_cast<uint8_t>(rec->dwLegacyUserLevel);
    packet[4] = 0x52;
    // The row fills the high four bits and the column the low four: row 6, column 2 gives 0x62.
    packet[5] = static_cast<uint8_t>((row % 16) * 16 + column % 16);
    packet[6] = 0;
    // The checksum is the sum of the six bytes before it, modulo 256. With address 1, level 0 and
    // cell 0x62 it is 0x85. It has to be computed after those bytes are set.
    uint8_t sum = 0;
    for (int i = 1; i <= 6; ++i) sum = static_cast<uint8_t>(sum + packet[i]);
    packet[7] = sum;
    packet[8] = 1;
    packet[9] = kTerminatorTwoMessage;
    if (isBinaryType(type)) return 0;
    CgiCommandBuilder builder;
    builder.SetPath(kLegacyPathRs485);
    if (type == 1) {
      builder.AddParam("Command", hexRun(packet, 10).c_str());
      if (!session.empty()) builder.AddParam("SessionID", session.c_str());
    } else if (isRecorderType(type)) {
      builder.AddParam("Control", "521K");
      builder.AddIntParam("CH", table.bHostNumber);
      builder.AddParam("MASTER", "0");
      if (!session.empty()) builder.AddParam("Cookie", session.c_str());
    }
    char answer[kCommandAnswer];
    return sendLegacy(*device, holder, builder, packet, 10, answer, sizeof answer) == 1 ? 1 : 0;
  }

  if (table.bSelectedDevice != kDevicePtzAbsolute) return 0;
  // The current position is read first because the new one is calculated from it, and because the
  // write sends all four values, including the focus, which is not recalculated here.
  CgiCommandBuilder get;
  get.SetPath(kLegacyPathGetCameraInfo);
  get.AddParam("Information", "Location");
  if (!session.empty()) get.AddParam("SessionID", session.c_str());
  std::unique_ptr<char[]> answer(new (std::nothrow) char[kCameraInfoAnswer + 1]());
  if (!answer) return 0;
  uint32_t got = 0;
  if (device->RequestAndRespondCmd(holder, get.text(), static_cast<uint32_t>(get.length()), nullptr,
                                   0, answer.get(), kCameraInfoAnswer, &got, 15, 15, 0) != 1) {
    return 0;
  }
  // The copy stops at a zero byte or at the received length. It is upper-cased because the keys
  // below are searched for in capitals, whatever case the device uses.
  std::string upper(answer.get(), strnlen(answer.get(), got));
  ToUpperInPlace(upper.data(), upper.size());
  PtzLocation location;
  // A position needs all four values: a camera moved to a guessed one would
  // swing away from where the user looks.
  if (!locationValue(upper, "LOCATION-PAN", location.pan) ||
      !locationValue(upper, "LOCATION-TILT", location.tilt) ||
      !locationValue(upper, "LOCATION-ZOOM", location.zoom) ||
      !locationValue(upper, "LOCATION-FOCUS", location.focus)) {
    return 0;
  }
  if (type >= 4 && type <= 6) {
    // Types 4, 5 and 6 are geometries 0, 1 and 2 of the PTZ calculations.
    const int geometry = static_cast<int>(type) - 4;
    if ((table.wCommandFlags & kCommandPtzMove) &&
        PointToPanTilt(geometry, table.wPtzX, table.wPtzY, rec->wVideoWidth, rec->wVideoHeight,
                       location) != 1) {
      return 0;
    }
    // Zoom comes after the move, since PointToPanTilt needs the zoom the camera has now. The
    // result is not checked: at the end of the range ZoomToBox still stores that end, and
    // otherwise a 0 leaves the zoom as it was. The zoom goes in by value, so the same field can
    // also receive the output.
    if (table.wCommandFlags & kCommandPtzZoom) {
      ZoomToBox(geometry, rec->wVideoWidth, table.wPtzZ, location.zoom, location.zoom,
                table.bPtzMode);
    }
  }
  CgiCommandBuilder set;
  set.SetPath(kLegacyPathSetCameraInfo);
  // The calculated steps are fractions, and the casts cut them to whole steps.
  set.AddIntParam("LocationP", static_cast<int>(location.pan));
  set.AddIntParam("LocationT", static_cast<int>(location.tilt));
  set.AddIntParam("LocationZ", static_cast<int>(location.zoom));
  set.AddIntParam("LocationF", static_cast<int>(location.focus));
  set.AddIntParam("Mode", 1);
  if (!session.empty()) set.AddParam("SessionID", session.c_str());
  char setAnswer[kCommandAnswer];
  return sendLegacy(*device, holder, set, nullptr, 0, setAnswer, sizeof setAnswer) == 1 ? 1 : 0;
}

// Returns 1 when the command was sent and accepted, otherwise 0. The request is checked first,
// then the target device is looked up in the way of its family, and the send function is chosen
// last, because it depends on the device type found.
int RunRemoteControl(DeviceCommandTable& table, int channel, LiveReader& reader,
                     const RemoteControlRequest& request) {
  MediaDataHolder* holder = reader.pMediaDataHolder.get();
  if (!holder || !holder->pMediaDataRec) return 0;
  MediaDataRec& rec = *holder->pMediaDataRec;

  // The table outlives the command, so values of the previous one must go first: flags are added
  // with |= below, and an address not found this time would otherwise keep its old value.
  table.bKeyIndex = table.bHostNumber = table.bCameraNumber = 0;
  table.wCommandFlags = table.wPtzX = table.wPtzY = table.wPtzZ = 0;
  table.bPtzMode = table.bMessageSelect = 0;
  table.dwKeyValue = 0;
  table.bSelectedDevice = table.bHostAddress = table.bCameraAddress = 0;
  table.dwSelectedRate = 0;

  table.bCameraNumber = request.bCameraNumber;
  table.bHostNumber = request.bHostNumber;
  // Exactly one target must be named. Both numbers zero, or both set, is refused.
  if ((table.bCameraNumber != 0) == (table.bHostNumber != 0)) return 0;

  switch (request.wAction) {
    case kActionPtzPosition:
      // Mode 2 selects the widening branch of ZoomToBox, and other modes the narrowing one.
      table.bPtzMode = request.wPtzMode == 2 ? 1 : 0;
      table.wCommandFlags = kCommandPtzMove;
      if (request.wPtzZ != 0) table.wCommandFlags |= kCommandPtzZoom;
      // A position request carries the horizontal point in the field that holds the key index for
      // key actions. The z value is the width of the box to zoom to, and zero asks for no zoom.
      table.wPtzX = request.wKeyIndex;
      table.wPtzY = request.wPtzY;
      table.wPtzZ = request.wPtzZ;
      break;
    case kActionKey:
    case kActionKeyValue:
    case kActionMoveKey:
      // Key indexes beyond the table's sections name no command.
      if (request.wKeyIndex >= kKeySections) return 0;
      table.bKeyIndex = static_cast<uint8_t>(request.wKeyIndex);
      if (request.wAction == kActionKeyValue) {
        table.wCommandFlags |= kCommandKeyValue;
        table.dwKeyValue = request.wKeyValue;
      } else if (request.wAction == kActionMoveKey) {
        table.wCommandFlags |= kCommandMoveKey;
      }
      break;
    default:
      break;
  }

  ChannelDeviceEntry device;
  bool found = false;
  const ProtocolFamily family = GetProtocolFamily(rec.wWebServer);
  switch (family) {
    case FAMILY_CGI:
    case FAMILY_CGI_MULTI:
      if (table.bHostNumber != 0) {
        found = table.HostDevice(channel, table.bHostNumber, device);
        if (found) {
          table.bSelectedDevice = device.bDeviceIndex;
          table.bHostAddress = device.bAddress;
          table.dwSelectedRate = device.dwRate;
        }
      } else {
        // A camera's command line may also contain the host's address (code 0xD), so host 1 is
        // looked up too. If there is none the address stays 0, and the command still goes on if
        // the camera is found.
        ChannelDeviceEntry host;
        if (table.HostDevice(channel, 1, host)) table.bHostAddress = host.bAddress;
        found = table.CameraDevice(channel, table.bCameraNumber, device);
        if (found) {
          table.bSelectedDevice = device.bDeviceIndex;
          table.bCameraAddress = device.bAddress;
          table.dwSelectedRate = device.dwRate;
        }
      }
      break;
    case FAMILY_DVR: {
      // The recorder's device information lists its host (master) and camera
      // (slave) devices, counted from 1 here.
      auto* dvr = dynamic_cast<DvrMediaDataHolder*>(holder);
      const DvrFamilyConfig* cfg = dvr ? dvr->pFamilyConfig.get() : nullptr;
      // Leaving the switch here keeps found false, so a recorder without its device information
      // gets no command.
      if (!cfg) break;
      if (table.bHostNumber != 0) {
        if (table.bHostNumber > kDvrMasterPlaces) break;
        const DvrDeviceEntry& d = cfg->aMaster[table.bHostNumber - 1];
        table.bSelectedDevice = d.bType;
        table.bHostAddress = d.bId;
        table.dwSelectedRate = d.dwBaudRate;
      } else {
        if (table.bCameraNumber > kDvrSlavePlaces) break;
        // Camera commands take the first master as their host. Numbers count from 1, so camera 1
        // is aSlave[0]; zero cannot get here, because exactly one of the two numbers is set.
        table.bHostAddress = cfg->aMaster[0].bId;
        const DvrDeviceEntry& d = cfg->aSlave[table.bCameraNumber - 1];
        table.bSelectedDevice = d.bType;
        table.bCameraAddress = d.bId;
        table.dwSelectedRate = d.dwBaudRate;
      }
      found = true;
      break;
    }
    case FAMILY_SERVER:
    case FAMILY_BINARY: {
      // One serial device hangs on these devices' port: host and camera
      // targets both name it.
      ChannelDeviceEntry one;
      if (family == FAMILY_SERVER) {
        auto* server = dynamic_cast<ServerMediaDataHolder*>(holder);
        const ServerFamilyConfig* cfg = server ? server->pFamilyConfig.get() : nullptr;
        if (!cfg) break;
        one.bDeviceIndex = cfg->bDeviceType;
        one.bAddress = cfg->bDeviceId;
        one.dwRate = cfg->dwBaudRate;
      } else {
        auto* binary = dynamic_cast<BinaryMediaDataHolder*>(holder);
        const BinaryFamilyConfig* cfg = binary ? binary->pFamilyConfig.get() : nullptr;
        if (!cfg) break;
        one.bDeviceIndex = cfg->bSerialDeviceType;
        one.bAddress = cfg->bSerialAddress;
        one.dwRate = cfg->dwBaudRate;
      }
      table.bSelectedDevice = one.bDeviceIndex;
      table.bHostAddress = one.bAddress;
      // The host address is set for both kinds of target, but the camera address just for a
      // camera, so a host command resolves code 0xB to 0.
      if (table.bCameraNumber != 0) table.bCameraAddress = one.bAddress;
      table.dwSelectedRate = one.dwRate;
      found = true;
      break;
    }
    default:
      break;
  }
  if (!found) return 0;

  // The position flags decide the route together with the device type: a position needs one of the
  // three devices that move by position, and commands without these flags are sent as keys.
  const bool position = (table.wCommandFlags & (kCommandPtzMove | kCommandPtzZoom)) != 0;
  if (position &&
      (table.bSelectedDevice == kDevicePtz || table.bSelectedDevice == kDevicePtzSlave ||
       table.bSelectedDevice == kDevicePtzAbsolute)) {
    return SendPtzMove(table, channel, *holder);
  }
  // A position aimed at a device that moves only by keys has no command: sending
  // its first key instead would swing the camera to preset 1.
  if (position) return 0;
  return SendKeyCommand(table, channel, *holder);
}

}  // namespace streamcore
