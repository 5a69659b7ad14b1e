// Remote-control keys and PTZ moves aimed at a serial device of a channel: the
// request record, the serial packet built from the device command table, and
// the senders ("Serial.cgi" for current devices, "/RS485Cmd.cgi" for the older
// families, grid and absolute PTZ positions).
//
// The senders work on a temporary reader that holds a copy of the channel's
// state (CopyCommandState); the live channel's own sockets, events and decoders
// are never touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "streamcore/protocol/base/command_table.h"
#include "streamcore/protocol/base/live_reader.h"

namespace streamcore {

// The 16-byte remote-control record (QMX_RemoCtrlDev, the family-2 translator).
// Little-endian on the wire; read and written with the helpers below.
struct RemoteControlRequest {
  uint16_t wReserved = 0;
  uint8_t bCameraNumber = 0;  // 1 = the channel's first camera (slave) device; 0 none
  uint8_t bHostNumber = 0;    // 1 = its first host (master) device; 0 none
  uint16_t wPtzMode = 0;      // 1 or 2
  uint16_t wAction = 0;       // kAction*
  uint16_t wPtzY = 0;
  uint16_t wKeyIndex = 0;  // the key index, or PTZ x
  uint16_t wKeyValue = 0;  // action kActionKeyValue only
  uint16_t wPtzZ = 0;
};
static_assert(sizeof(RemoteControlRequest) == 16);
static_assert(offsetof(RemoteControlRequest, bCameraNumber) == 2);
static_assert(offsetof(RemoteControlRequest, bHostNumber) == 3);
static_assert(offsetof(RemoteControlRequest, wPtzMode) == 4);
static_assert(offsetof(RemoteControlRequest, wAction) == 6);
static_assert(offsetof(RemoteControlRequest, wPtzY) == 8);
static_assert(offsetof(RemoteControlRequest, wKeyIndex) == 10);
static_assert(offsetof(RemoteControlRequest, wKeyValue) == 12);
static_assert(offsetof(RemoteControlRequest, wPtzZ) == 14);

inline constexpr uint16_t kActionKey = 0;
inline constexpr uint16_t kActionPtzPosition = 1;
inline constexpr uint16_t kActionKeyValue = 3;
inline constexpr uint16_t kActionMoveKey = 4;

RemoteControlRequest ReadRemoteControlRequest(const uint8_t* bytes);
void WriteRemoteControlRequest(const RemoteControlRequest& request, uint8_t* bytes);

// The serial command packet: n, n message bytes, a value byte and a terminator,
// in a zeroed 64-byte area.
inline constexpr size_t kSerialPacketArea = 64;
using SerialPacket = uint8_t[kSerialPacketArea];
inline constexpr uint8_t kTerminatorPlain = 0x23;
inline constexpr uint8_t kTerminatorTwoMessage = 0x32;

// Fills `packet` from a command entry, its placeholders taken from the table's
// command state and `legacyUserLevel`. The message length n, or 0 when the
// entry has no bytes or its layout runs past them.
int ComposeSerialPacket(const DeviceCommandTable& table, uint32_t legacyUserLevel,
                        const CommandEntry& entry, uint8_t value, SerialPacket& packet);
// The length byte and the n message bytes as two-digit lower-case hex separated
// by blanks ("06 ff c0 01 00 31 7f"), as "Serial.cgi" takes them.
std::string SerialDataText(const SerialPacket& packet);

// Copies what the key senders read of a channel's holder (host, port, type,
// credentials, NAT flag, session, legacy user level, information flags,
// picture size) into a temporary reader's holder. Sockets, events, buffers and
// decoders stay with the channel.
void CopyCommandState(const MediaDataRec& from, MediaDataRec& to);

// A temporary reader of the channel's family holding that copy and the
// family's configuration block; nullptr when none can be made.
std::unique_ptr<LiveReader> CommandReaderFor(const MediaDataHolder& channel);

// Runs a request on a temporary reader of the channel's family: clears and
// fills the table's command state, finds the addressed serial device and sends
// the key or PTZ command. The caller holds table.commandLock. 1 when the
// command was sent and acknowledged, else 0.
int RunRemoteControl(DeviceCommandTable& table, int channel, LiveReader& reader,
                     const RemoteControlRequest& request);

// The stages, for the tests. All take the table's current command state.
int SendKeyCommand(DeviceCommandTable& table, int channel, MediaDataHolder& holder);
int BuildSerialPacket(DeviceCommandTable& table, int channel, MediaDataHolder& holder,
                      const CommandEntry& entry, uint8_t value);
int SendSerialCgi(DeviceCommandTable& table, MediaDataHolder& holder, LiveReader& device,
                  const SerialPacket& packet);
int SendRs485Cmd(DeviceCommandTable& table, MediaDataHolder& holder, LiveReader& device,
                 const SerialPacket& packet);
int SendPtzMove(DeviceCommandTable& table, int channel, MediaDataHolder& holder);

}  // namespace streamcore
