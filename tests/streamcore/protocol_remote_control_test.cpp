// Remote-control keys and PTZ commands: the serial packets built from the
// command table, and the bytes the device simulator records for them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol_devsim.h"
#include "streamcore/protocol/base/command_table.h"
#include "streamcore/protocol/base/remote_control.h"
#include "streamcore/protocol/binary/binary_live_reader.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"
#include "streamcore/protocol/dvr/dvr_live_reader.h"
#include "streamcore/protocol/server/server_live_reader.h"

namespace streamcore {
namespace {

using Bytes = std::vector<uint8_t>;
using protocol_test::DevSim;
using protocol_test::pointAt;
using protocol_test::RecordedRequest;

// Built-in device indexes.
constexpr uint8_t kCamera = 0;
constexpr uint8_t kPtzSlave = 11;
constexpr uint8_t kPtzPelco = 18;
constexpr uint8_t kTsb624 = 19;
constexpr uint8_t kTsb621 = 22;
constexpr uint8_t kTsb628 = 23;
constexpr uint8_t kPtzPelcoD = 25;
constexpr uint8_t kPtzAbsolute = 26;
constexpr uint8_t k560Dvr = 27;

// Finds a key by its section name, counted from the first key section, so tests do not depend on
// the order of the keys. An unknown name fails the test but still returns 0, a valid index, so the
// caller does not read outside the key array.
int keyIndex(const char* section) {
  for (int i = 0; i < kKeySections; ++i) {
    if (std::strcmp(kCtrlSectionNames[kSectionFirstKey + i], section) == 0) return i;
  }
  ADD_FAILURE() << section;
  return 0;
}

// The loaded command table most tests start from, with its devices matched. The addresses, the
// message choice and the flags are fields of t that stay set between calls, so a test has to set
// or reset them before each packet. The reference from key() points into the table and lives no
// longer than it does.
struct Table {
  DeviceCommandTable t{nullptr};
  Table() {
    EXPECT_EQ(t.LoadCtrlFile(), 1);
    t.MatchDevices();
  }
  const CommandEntry& key(uint8_t device, const char* section) {
    return t.RecordOf(device)->aKeys[keyIndex(section)];
  }
};

// The count is the caller's and may run past the packet, which lets a test check the zeros behind
// the terminator as well.
Bytes packetBytes(const SerialPacket& p, size_t count) {
  return Bytes(p, p + count);
}

TEST(RemoteControlRequest, SixteenLittleEndianBytes) {
  // The record the live front library builds for a recorder key: host 1, key 47.
  const uint8_t wire[16] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 47, 0, 0, 0, 0, 0};
  // Byte 3 holds the host number and byte 2 the camera number. From byte 4 on come 16-bit fields,
  // low byte first: key 47 is at bytes 10 and 11.
  RemoteControlRequest r = ReadRemoteControlRequest(wire);
  EXPECT_EQ(r.bHostNumber, 1);
  EXPECT_EQ(r.bCameraNumber, 0);
  EXPECT_EQ(r.wAction, kActionKey);
  EXPECT_EQ(r.wKeyIndex, 47);
  // A position: camera 3, mode 1, action 1, x 200 and y 100.
  const uint8_t position[16] = {0, 0, 3, 0, 1, 0, 1, 0, 100, 0, 200, 0, 5, 0, 50, 0};
  // For a position the key index field carries x: 200 from bytes 10 and 11, with y in bytes 8 and
  // 9. The key value and z take the last four bytes.
  r = ReadRemoteControlRequest(position);
  EXPECT_EQ(r.bCameraNumber, 3);
  EXPECT_EQ(r.wPtzMode, 1);
  EXPECT_EQ(r.wAction, kActionPtzPosition);
  EXPECT_EQ(r.wPtzY, 100);
  EXPECT_EQ(r.wKeyIndex, 200);
  EXPECT_EQ(r.wKeyValue, 5);
  EXPECT_EQ(r.wPtzZ, 50);
  uint8_t back[16];
  WriteRemoteControlRequest(r, back);
  EXPECT_EQ(std::memcmp(back, position, 16), 0);
}

// Packets of the four forms, worked out by hand.
TEST(SerialPacket, GoldenPacketsOfEachForm) {
  // A packet is a count byte, that many message bytes, a value byte and a terminator, and the
  // return value equals the count. The first one returns 6 and fills nine bytes: 06, the six of
  // the message, the value 01 and 0x23. SerialDataText leaves the last two out.
  Table tb;
  SerialPacket p;

  tb.t.bHostAddress = 1;
  ASSERT_EQ(ComposeSerialPacket(tb.t, 0, tb.key(16, "[CH1]"), 1, p), 6);  // 526Z
  EXPECT_EQ(packetBytes(p, 10), (Bytes{0x06, 0xFF, 0xC0, 0x01, 0x00, 0x31, 0x7F, 0x01, 0x23, 0}));
  EXPECT_EQ(SerialDataText(p), "06 ff c0 01 00 31 7f");

  tb.t.bCameraAddress = 2;
  // The camera address 2 is the second message byte. The last is the sum of those between FF and
  // itself: 02 + 00 + 08 + 20 + 20 = 4A.
  ASSERT_EQ(ComposeSerialPacket(tb.t, 0, tb.key(kPtzPelcoD, "[JOYSTICK_UP]"), 1, p), 7);
  EXPECT_EQ(packetBytes(p, 10), (Bytes{7, 0xFF, 0x02, 0x00, 0x08, 0x20, 0x20, 0x4A, 0x01, 0x23}));

  // Two messages: the first (go to preset 1) goes, with the terminator 0x32.
  ASSERT_EQ(ComposeSerialPacket(tb.t, 0, tb.key(kPtzPelcoD, "[CH1]"), 1, p), 7);
  EXPECT_EQ(packetBytes(p, 11),
            (Bytes{7, 0xFF, 0x02, 0x00, 0x07, 0x00, 0x01, 0x0A, 0x01, 0x32, 0x00}));
  tb.t.bMessageSelect = 1;  // the second (set preset 1)
  ASSERT_EQ(ComposeSerialPacket(tb.t, 0, tb.key(kPtzPelcoD, "[CH1]"), 1, p), 7);
  EXPECT_EQ(packetBytes(p, 10), (Bytes{7, 0xFF, 0x02, 0x00, 0x03, 0x00, 0x01, 0x06, 0x01, 0x32}));
  // The choice stays in the table until it is changed, so it goes back to the first message before
  // the next key is composed.
  tb.t.bMessageSelect = 0;

  // The counted form brings its own value and terminator.
  tb.t.bCameraAddress = 3;
  // The 9 passed in does not appear in the packet: the value byte is 0x14 from the key's own form.
  // The sum here is 03 + 00 + 20 + 20 + 20 = 63.
  ASSERT_EQ(ComposeSerialPacket(tb.t, 0, tb.key(kPtzPelco, "[ZOOM_IN_MAX]"), 9, p), 7);
  EXPECT_EQ(packetBytes(p, 11),
            (Bytes{7, 0xFF, 0x03, 0x00, 0x20, 0x20, 0x20, 0x63, 0x14, 0x32, 0x00}));

  // The running sum counts the placeholders emitted before it.
  tb.t.bCameraAddress = 5;
  // Of the first argument 0x102 the low byte goes into the packet, as the 02 after the address 05.
  // The sum includes the leading D0: D0 + 05 + 02 + 50 + 02 + 00 = 0x129, of which 0x29 is sent.
  ASSERT_EQ(ComposeSerialPacket(tb.t, 0x102, tb.key(kPtzSlave, "[CH3]"), 4, p), 7);
  EXPECT_EQ(packetBytes(p, 10), (Bytes{7, 0xD0, 0x05, 0x02, 0x50, 0x02, 0x00, 0x29, 0x04, 0x23}));

  // An empty key builds nothing.
  EXPECT_EQ(ComposeSerialPacket(tb.t, 0, tb.key(kPtzSlave, "[PLAY]"), 1, p), 0);
  EXPECT_EQ(packetBytes(p, 4), (Bytes{0, 0, 0, 0}));
}

TEST(SerialPacket, ParameterBytesAndTheAlternativeForm) {
  DeviceCommandTable t(nullptr);
  ASSERT_EQ(t.LoadCtrlText("[DEVICE NUMBER]\n1\n[DEVICE NAME]\nX\n[PARAMETER]\n%9=0x5A\n"
                           "[CH1]\n0x03 0x11 0x%9 0x%2\n"
                           "[CH2]\n0x07 0x%A 0x02 0x01 0x02 0x%A 0x01 0x%D\n"
                           "[CH3]\n0x05 0x%A 0x04 0x01 0x02 0x03\n"  // no second message
                           "[EOF]\nEND\n"),
            1);
  // The value 0x44 does not occur in the text above, so a 0x44 in a packet can only be the host
  // address put in for %A.
  t.bHostAddress = 0x44;
  SerialPacket p;
  // %9 becomes the 5A of the parameter section and %2 the sum of the message bytes before it: 11 +
  // 5A = 6B.
  ASSERT_EQ(ComposeSerialPacket(t, 0, t.pDevices[0].aKeys[0], 1, p), 3);
  EXPECT_EQ(packetBytes(p, 6), (Bytes{3, 0x11, 0x5A, 0x6B, 0x01, 0x23}));
  ASSERT_EQ(ComposeSerialPacket(t, 0, t.pDevices[0].aKeys[1], 2, p), 1);
  EXPECT_EQ(packetBytes(p, 5), (Bytes{1, 0x44, 0x02, 0x23, 0}));
  // The result is 0, not a fallback to some other message, when the form asked for is incomplete.
  EXPECT_EQ(ComposeSerialPacket(t, 0, t.pDevices[0].aKeys[2], 1, p), 0);
}

// Initialises `reader` for a device of `type` on the simulator at `port`, as the
// key senders get it; the reader's record.
MediaDataRec& aim(LiveReader& reader, uint16_t port, uint16_t type) {
  // A function that returns a reference cannot use ASSERT, so a failed Init is reported here
  // without stopping the test. The reference belongs to the reader's holder and is valid as long
  // as the holder keeps that record.
  EXPECT_EQ(reader.Init(), 1);
  MediaDataRec& rec = *reader.pMediaDataHolder->pMediaDataRec;
  pointAt(rec, port, "admin", "1234");
  rec.wWebServer = type;
  return rec;
}

// A CGI-family reader for a device on the simulator.
struct CgiDevice {
  // The reader must stay declared before rec: members are initialised in the order of declaration,
  // and rec is made by a call that uses the reader.
  CgiLiveReader reader;
  MediaDataRec* rec;
  explicit CgiDevice(uint16_t port, uint16_t type = 17) : rec(&aim(reader, port, type)) {}
};

std::vector<RecordedRequest> serialRecords(const DevSim& sim) {
  // The simulator logs a serial packet as an entry of its own with the method SERIAL, next to the
  // HTTP request that brought it. The log grows over the simulator's life, so callers compare the
  // count with an earlier one instead of expecting 1.
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : sim.requests()) {
    if (r.method == "SERIAL") out.push_back(r);
  }
  return out;
}

std::string hexOf(const SerialPacket& p, size_t count) {
  std::string out;
  // Room for two hex digits and the terminating zero that snprintf writes. Lower case is needed to
  // match the simulator's text.
  char two[3];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(two, sizeof two, "%02x", p[i]);
    out += two;
  }
  return out;
}

// Every key of every fully specified device, through Serial.cgi of a current
// device: a key with bytes reaches the simulator as exactly its packet (count
// and message), an empty key answers 0 and sends nothing.
TEST(RemoteControlCgi, EveryKeyOfTheCompleteSectionsReachesTheDevice) {
  DevSim sim;
  ASSERT_NE(sim.port(), 0);
  Table tb;
  ChannelDeviceEntry host;
  ChannelDeviceEntry cameras[kChannelDevices];
  struct Target {
    uint8_t device;
    bool camera;
  };
  const Target targets[] = {{kTsb624, false},   {kTsb621, false},  {kTsb628, false},
                            {k560Dvr, false},   {kPtzSlave, true}, {kPtzPelco, true},
                            {kPtzPelcoD, true}, {kCamera, true}};
  // The number of packets logged so far. It moves on after each key that sends, so a key that
  // should send nothing is caught by a count that changed.
  size_t records = 0;
  for (const Target& target : targets) {
    // Both rows start clean for each target. A camera target is reached through a recorder as
    // host, while a recorder target is the host itself.
    host = {};
    host.bDeviceIndex = target.camera ? k560Dvr : target.device;
    host.bAddress = 7;
    // Row 1 belongs to camera number 2, as the requests count cameras from 1. The addresses 7 and
    // 0x21 differ so that a packet built with the wrong one cannot match.
    cameras[1] = {};
    cameras[1].bDeviceIndex = target.device;
    cameras[1].bAddress = 0x21;
    tb.t.SetChannelDevices(3, 1, host, kChannelDevices, cameras);
    for (int key = 0; key < kKeySections; ++key) {
      SCOPED_TRACE(std::to_string(target.device) + " key " + std::to_string(key));
      // A new reader for each key keeps whatever one request leaves in the record out of the next.
      CgiDevice dev(sim.port());
      dev.rec->dwLegacyUserLevel = 1;
      RemoteControlRequest request;
      request.bHostNumber = target.camera ? 0 : 1;
      request.bCameraNumber = target.camera ? 2 : 0;
      request.wKeyIndex = static_cast<uint16_t>(key);

      const CommandEntry& entry = tb.t.RecordOf(target.device)->aKeys[key];
      SerialPacket expected;
      // The expected packet is built from the same table before the request runs, with the
      // addresses the channel rows should lead to. A recorder key has no camera, so its camera
      // address is 0. The first argument of the composer, 1, is the user level set in the record
      // above.
      tb.t.bHostAddress = 7;
      tb.t.bCameraAddress = target.camera ? 0x21 : 0;
      tb.t.bMessageSelect = 0;
      const int n = ComposeSerialPacket(tb.t, 1, entry, 1, expected);

      const int result = RunRemoteControl(tb.t, 3, dev.reader, request);
      std::vector<RecordedRequest> got = serialRecords(sim);
      if (n == 0) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(got.size(), records);
        continue;
      }
      EXPECT_EQ(result, 1);
      ASSERT_EQ(got.size(), records + 1);
      records = got.size();
      EXPECT_EQ(got.back().device, target.camera ? "SLAVE" : "MASTER");
      EXPECT_EQ(got.back().channel, target.camera ? "2" : "");
      // Serial.cgi gets the count byte and the message, so 1 + expected[0] bytes are compared. The
      // value and the terminator are not sent on this path.
      EXPECT_EQ(got.back().bytes, hexOf(expected, 1 + expected[0]));
    }
  }
  // Every complete section sends something: the sweep was not empty.
  EXPECT_GT(records, 150u);
}

TEST(RemoteControlCgi, ExactSerialCgiRequests) {
  DevSim sim;
  Table tb;
  ChannelDeviceEntry host;
  host.bDeviceIndex = k560Dvr;
  ChannelDeviceEntry cameras[kChannelDevices];
  // Row 0 is camera 1. Its address 2 comes back as the second message byte of the second request,
  // and its number as channel=1.
  cameras[0].bDeviceIndex = kPtzPelco;
  cameras[0].bAddress = 2;
  tb.t.SetChannelDevices(1, 1, host, kChannelDevices, cameras);
  CgiDevice dev(sim.port());

  RemoteControlRequest key;
  key.bHostNumber = 1;
  key.wKeyIndex = static_cast<uint16_t>(keyIndex("[4CUT]"));
  ASSERT_EQ(RunRemoteControl(tb.t, 1, dev.reader, key), 1);
  RemoteControlRequest up;
  up.bCameraNumber = 1;
  up.wKeyIndex = static_cast<uint16_t>(keyIndex("[JOYSTICK_UP]"));
  ASSERT_EQ(RunRemoteControl(tb.t, 1, dev.reader, up), 1);

  auto requests = sim.requests();
  std::vector<std::string> bodies;
  for (const RecordedRequest& r : requests) {
    // The log also holds the serial entries, so the POSTs are picked out to compare the path and
    // body as they were sent.
    if (r.method == "POST") bodies.push_back(r.path + "?" + r.body);
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], "/cgi-bin/user/Serial.cgi?action=write&device=MASTER&data=02 1a 00");
  EXPECT_EQ(bodies[1],
            "/cgi-bin/user/Serial.cgi?action=write&device=SLAVE&channel=1&data=07 ff 02 00 08 20 "
            "20 4a");
}

TEST(RemoteControlCgi, RequestsThatSendNothing) {
  DevSim sim;
  Table tb;
  ChannelDeviceEntry host;
  host.bDeviceIndex = k560Dvr;
  ChannelDeviceEntry cameras[kChannelDevices];
  cameras[0].bDeviceIndex = kPtzPelco;
  tb.t.SetChannelDevices(1, 1, host, kChannelDevices, cameras);
  CgiDevice dev(sim.port());

  RemoteControlRequest both;  // two targets
  both.bHostNumber = 1;
  both.bCameraNumber = 1;
  EXPECT_EQ(RunRemoteControl(tb.t, 1, dev.reader, both), 0);
  RemoteControlRequest none;  // no target
  EXPECT_EQ(RunRemoteControl(tb.t, 1, dev.reader, none), 0);
  RemoteControlRequest beyond;  // a key past the table
  beyond.bHostNumber = 1;
  beyond.wKeyIndex = 80;
  EXPECT_EQ(RunRemoteControl(tb.t, 1, dev.reader, beyond), 0);
  RemoteControlRequest noRow;  // a channel without device rows
  noRow.bHostNumber = 1;
  EXPECT_EQ(RunRemoteControl(tb.t, 5, dev.reader, noRow), 0);
  RemoteControlRequest input17;  // a camera input past 16
  input17.bCameraNumber = 17;
  EXPECT_EQ(RunRemoteControl(tb.t, 1, dev.reader, input17), 0);
  // A position for a camera that moves only by keys: no preset is recalled.
  RemoteControlRequest position;
  position.bCameraNumber = 1;
  position.wAction = kActionPtzPosition;
  position.wPtzMode = 1;
  position.wKeyIndex = 100;
  position.wPtzY = 100;
  EXPECT_EQ(RunRemoteControl(tb.t, 1, dev.reader, position), 0);
  EXPECT_TRUE(serialRecords(sim).empty());
  // The requests above share one simulator, so an empty log at the end covers them together: each
  // was turned down before anything was sent to the device, not just without a serial packet.
  EXPECT_TRUE(sim.requests().empty());
}

TEST(RemoteControlCgi, KeyValueReplacesTheValueByte) {
  DevSim sim;
  Table tb;
  ChannelDeviceEntry host;
  host.bDeviceIndex = kTsb624;
  host.bAddress = 1;
  // This channel has a host and no cameras, so the row count is 0 and no row array is passed.
  tb.t.SetChannelDevices(1, 1, host, 0, nullptr);
  LiveReader legacy;
  MediaDataRec& rec = aim(legacy, sim.port(), 2);
  std::snprintf(rec.chSessionId, sizeof rec.chSessionId, "ABC");
  // The older families have no device rows in the table; the packet is sent
  // directly with the family's legacy sender.
  tb.t.bHostNumber = 1;
  tb.t.wCommandFlags = kCommandKeyValue;
  // One byte is sent for the value, so 0x1FE goes out as FE. The packet 01 13 FE 23 is the count,
  // the message 13, the value and the terminator.
  tb.t.dwKeyValue = 0x1FE;
  tb.t.bSelectedDevice = kTsb624;
  tb.t.bKeyIndex = static_cast<uint8_t>(keyIndex("[PLAY]"));
  ASSERT_EQ(SendKeyCommand(tb.t, 1, *legacy.pMediaDataHolder), 1);
  auto serial = serialRecords(sim);
  ASSERT_EQ(serial.size(), 1u);
  EXPECT_EQ(serial[0].bytes, "0113fe23");
}

// The legacy sender: parameters by device type, the packet's n + 3 bytes as the body.
TEST(RemoteControlLegacy, Rs485CommandsByDeviceType) {
  struct Case {
    uint16_t type;
    bool camera;
    uint16_t flags;
    const char* target;
  };
  // Types 1 and 5 put the whole packet as hex into Command, and the move flag adds Action=Move.
  // Types 2 and 14 send a fixed Control text and name the target with MASTER, plus CH for a
  // camera. Type 16 has no parameters. In each row the packet itself is also the body.
  const Case cases[] = {
      {1, false, 0, "/RS485Cmd.cgi?Command=011a0123&SessionID=S1"},
      {5, true, kCommandMoveKey, "/RS485Cmd.cgi?Command=011a0123&Action=Move&SessionID=S1"},
      {2, false, 0, "/RS485Cmd.cgi?Control=521K&MASTER=1&Cookie=S1"},
      {14, true, 0, "/RS485Cmd.cgi?Control=521K&CH=0&MASTER=0&Cookie=S1"},
      {16, false, 0, "/RS485Cmd.cgi"},
  };
  Table tb;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // A new simulator for each type starts with an empty log, so the request can be checked at
    // index 0.
    DevSim sim;
    LiveReader legacy;
    MediaDataRec& rec = aim(legacy, sim.port(), c.type);
    std::snprintf(rec.chSessionId, sizeof rec.chSessionId, "S1");
    tb.t.bCameraNumber = c.camera ? 1 : 0;
    tb.t.wCommandFlags = c.flags;
    SerialPacket p;
    // This key has a one-byte message, so the body is 1 + 3 = 4 bytes: the count 01, the message
    // 1A, the value 01 and the terminator 23.
    ASSERT_EQ(ComposeSerialPacket(tb.t, 0, tb.key(kTsb624, "[4CUT]"), 1, p), 1);
    EXPECT_EQ(SendRs485Cmd(tb.t, *legacy.pMediaDataHolder, legacy, p), 1);
    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 2u);  // the GET, then its serial record
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, c.target);
    EXPECT_EQ(requests[0].body, std::string("\x01\x1a\x01\x23", 4));
  }
  // The binary family's own request is not composed here: nothing goes out.
  LiveReader binary;
  ASSERT_EQ(binary.Init(), 1);
  binary.pMediaDataHolder->pMediaDataRec->wWebServer = 3;
  SerialPacket p;
  ComposeSerialPacket(tb.t, 0, tb.key(kTsb624, "[4CUT]"), 1, p);
  EXPECT_EQ(SendRs485Cmd(tb.t, *binary.pMediaDataHolder, binary, p), 0);
}

TEST(RemoteControlLegacy, GridMoveOfTheTouchedCell) {
  DevSim sim;
  Table tb;
  LiveReader server;
  MediaDataRec& rec = aim(server, sim.port(), 1);
  // The user level goes into the packet as the byte after the camera address, 03 here.
  rec.dwLegacyUserLevel = 3;
  rec.wVideoWidth = 320;
  rec.wVideoHeight = 240;
  tb.t.bSelectedDevice = kPtzSlave;
  tb.t.bCameraAddress = 2;
  tb.t.wCommandFlags = kCommandPtzMove;
  // The picture is divided into 16 columns and 12 rows: 300 * 16 / 320 = 15 and 100 * 12 / 240 =
  // 8.3 * 0.6 = 5. The call writes the cell back over the point, so wPtzX and wPtzY hold pixels
  // before it and cells after it. In the packet the cell is one byte, row first: 5F.
  tb.t.wPtzX = 300;
  tb.t.wPtzY = 100;
  ASSERT_EQ(SendPtzMove(tb.t, 1, *server.pMediaDataHolder), 1);
  EXPECT_EQ(tb.t.wPtzX, 15);
  EXPECT_EQ(tb.t.wPtzY, 5);
  // D0 02 03 52 5F 00, their sum 0x86, the value 1 and the terminator.
  auto serial = serialRecords(sim);
  ASSERT_EQ(serial.size(), 1u);
  EXPECT_EQ(serial[0].bytes, "07d00203525f00860132");
  EXPECT_EQ(sim.requests()[0].target, "/RS485Cmd.cgi?Command=07d00203525f00860132");

  // A picture whose size is not known has no grid: nothing is sent.
  rec.wVideoWidth = 0;
  tb.t.bSelectedDevice = kPtzSlave;
  EXPECT_EQ(SendPtzMove(tb.t, 1, *server.pMediaDataHolder), 0);
  rec.wVideoWidth = 320;
  // Eleven lines are fewer than the twelve rows of the grid, so a row would be less than one pixel
  // high. This is refused like a width of 0.
  rec.wVideoHeight = 11;
  EXPECT_EQ(SendPtzMove(tb.t, 1, *server.pMediaDataHolder), 0);
  EXPECT_EQ(serialRecords(sim).size(), 1u);
}

TEST(RemoteControlLegacy, AbsolutePositionFromTheTouchedPoint) {
  DevSim sim({R"(camera_info={"pan":17384,"tilt":33068,"zoom":33024,"focus":77})"});
  Table tb;
  LiveReader server;
  MediaDataRec& rec = aim(server, sim.port(), 4);  // geometry 0
  rec.wVideoWidth = 320;
  rec.wVideoHeight = 240;
  std::snprintf(rec.chSessionId, sizeof rec.chSessionId, "S9");
  tb.t.bSelectedDevice = kPtzAbsolute;
  tb.t.wCommandFlags = kCommandPtzMove;
  // The centre of a 320 by 240 picture. The position is read from the device first and the new one
  // computed from it, so the answer set above, 1000 steps of pan and 300 of tilt into the geometry
  // 0 window, should come back nearly unchanged.
  tb.t.wPtzX = 160;
  tb.t.wPtzY = 120;
  ASSERT_EQ(SendPtzMove(tb.t, 1, *server.pMediaDataHolder), 1);
  auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/GetCameraInfo.cgi?Information=Location&SessionID=S9");
  // The centre keeps the position (up to a step of rounding).
  int pan = 0, tilt = 0, zoom = 0, focus = 0, mode = 0;
  char session[8] = {};
  // A result of 6 means that the names stand in this order and each has a value. The width in %7s
  // leaves room for the terminating zero in session.
  ASSERT_EQ(std::sscanf(requests[1].target.c_str(),
                        "/SetCameraInfo.cgi?LocationP=%d&LocationT=%d&LocationZ=%d&LocationF=%d"
                        "&Mode=%d&SessionID=%7s",
                        &pan, &tilt, &zoom, &focus, &mode, session),
            6)
      << requests[1].target;
  EXPECT_NEAR(pan, 17384, 1);
  EXPECT_NEAR(tilt, 33068, 1);
  EXPECT_EQ(zoom, 33024);
  EXPECT_EQ(focus, 77);
  EXPECT_EQ(mode, 1);
  EXPECT_STREQ(session, "S9");
}

TEST(RemoteControlLegacy, AbsolutePositionNeedsAllFourValues) {
  // The simulated answer leaves out focus. The one request in the log is the question for the
  // position: with a value missing, no SetCameraInfo may follow, or the camera would be sent to a
  // position that was partly made up.
  DevSim sim({R"(camera_info={"pan":1,"tilt":2,"zoom":3,"omit":["focus"]})"});
  Table tb;
  LiveReader server;
  aim(server, sim.port(), 5);
  tb.t.bSelectedDevice = kPtzAbsolute;
  tb.t.wCommandFlags = kCommandPtzMove;
  EXPECT_EQ(SendPtzMove(tb.t, 1, *server.pMediaDataHolder), 0);
  auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/GetCameraInfo.cgi");
}

// Every key of a recorder and its camera on the older families: the packet, from
// its length byte to its terminator, is the body of the RS485Cmd request.
TEST(RemoteControlLegacy, EveryKeyOfARecorderAndItsCameraOverRs485) {
  DevSim sim({"dvr2.fps=10"});
  ASSERT_NE(sim.port(), 0);
  Table tb;
  DvrLiveReader reader;
  MediaDataRec& rec = aim(reader, sim.port(), 7);
  // The level 2 has to agree with the first argument given to the composer below, since it can end
  // up as a byte of the packet.
  rec.dwLegacyUserLevel = 2;
  std::snprintf(rec.chSessionId, sizeof rec.chSessionId, "5A3C9E01");
  DvrFamilyConfig& cfg = *reader.holder()->pFamilyConfig;
  // The recorder is entry 0 of the masters and camera 3 is entry 2 of the slaves. Their addresses
  // 1 and 4 are the ones the expected packets are built with.
  cfg.aMaster[0] = {kTsb628, 1, 9600};
  cfg.aSlave[2] = {kPtzSlave, 4, 2400};

  size_t sent = 0;
  for (bool camera : {false, true}) {
    const uint8_t device = camera ? kPtzSlave : kTsb628;
    for (int key = 0; key < kKeySections; ++key) {
      SCOPED_TRACE(std::string(camera ? "camera " : "recorder ") + std::to_string(key));
      RemoteControlRequest request;
      request.bHostNumber = camera ? 0 : 1;
      request.bCameraNumber = camera ? 3 : 0;
      request.wKeyIndex = static_cast<uint16_t>(key);
      tb.t.bHostAddress = 1;
      tb.t.bCameraAddress = camera ? 4 : 0;
      SerialPacket expected;
      const int n = ComposeSerialPacket(tb.t, 2, tb.t.RecordOf(device)->aKeys[key], 1, expected);
      const int result = RunRemoteControl(tb.t, 1, reader, request);
      // The count is taken over the HTTP requests for this path, leaving out the serial entries.
      // Like the log it keeps growing, so an empty key must leave it at sent.
      std::vector<RecordedRequest> gets;
      for (const RecordedRequest& r : sim.requests()) {
        if (r.path == "/RS485Cmd.cgi") gets.push_back(r);
      }
      if (n == 0) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(gets.size(), sent);
        continue;
      }
      EXPECT_EQ(result, 1);
      ASSERT_EQ(gets.size(), sent + 1);
      sent = gets.size();
      // CH stays 0 although the request names camera 3, so the URL does not tell which camera is
      // meant.
      EXPECT_EQ(gets.back().target, camera
                                        ? "/RS485Cmd.cgi?Control=521K&CH=0&MASTER=0&Cookie=5A3C9E01"
                                        : "/RS485Cmd.cgi?Control=521K&MASTER=1&Cookie=5A3C9E01");
      // The count byte, the message, the value and the terminator make expected[0] + 3 bytes. The
      // size is given because a packet may contain zero bytes, where a plain C string would end.
      EXPECT_EQ(gets.back().body,
                std::string(reinterpret_cast<const char*>(expected), expected[0] + 3u));
    }
  }
  // Guards against a sweep that passes because the keys turned out empty and nothing was compared.
  EXPECT_GT(sent, 60u);
}

TEST(RemoteControlLegacy, ServerPtzCameraKeysAndPosition) {
  DevSim sim;
  Table tb;
  ServerLiveReader reader;
  MediaDataRec& rec = aim(reader, sim.port(), 1);
  // The grid move at the end needs the picture size: without it there are no cells to convert the
  // point into.
  rec.wVideoWidth = 352;
  rec.wVideoHeight = 240;
  auto& cfg = *static_cast<ServerMediaDataHolder&>(*reader.pMediaDataHolder).pFamilyConfig;
  cfg.bDeviceType = kPtzPelco;
  // The device id serves as the camera address, so it appears as the 03 after FF here and after D0
  // in the grid move.
  cfg.bDeviceId = 3;

  // Focus in on the Pelco camera: FF 03 01 00 00 00 and its sum 04, value, '#'.
  RemoteControlRequest focus;
  focus.bCameraNumber = 1;
  focus.wKeyIndex = static_cast<uint16_t>(keyIndex("[FOCUS_IN]"));
  // The move action makes the legacy sender add Action=Move to the URL. The serial bytes do not
  // depend on it: 03 + 01 + 00 + 00 + 00 = 04 is the usual sum.
  focus.wAction = kActionMoveKey;
  ASSERT_EQ(RunRemoteControl(tb.t, 1, reader, focus), 1);
  auto serial = serialRecords(sim);
  ASSERT_EQ(serial.size(), 1u);
  EXPECT_EQ(serial[0].bytes,
            "07ff030100000004"
            "0123");
  EXPECT_EQ(sim.requests()[0].target, "/RS485Cmd.cgi?Command=07ff0301000000040123&Action=Move");

  // A position on a slave PTZ becomes a grid move.
  cfg.bDeviceType = kPtzSlave;
  RemoteControlRequest point;
  point.bCameraNumber = 1;
  point.wAction = kActionPtzPosition;
  point.wPtzMode = 1;
  point.wKeyIndex = 176;  // x: column 8 of 16
  point.wPtzY = 60;       // y: row 3 of 12
  // The point is turned into a cell as in the grid test: 176 * 16 / 352 = 8 and 60 * 12 / 240 = 3,
  // sent as 0x38. No user level was set, so the byte after the address is 0. The sum D0 + 03 + 00
  // + 52 + 38 + 00 = 0x15D is cut to 5D.
  ASSERT_EQ(RunRemoteControl(tb.t, 1, reader, point), 1);
  serial = serialRecords(sim);
  ASSERT_EQ(serial.size(), 2u);
  // D0 03 00 52 38 00 and their sum 0x5D.
  EXPECT_EQ(serial[1].bytes, "07d003005238005d0132");
}

// The binary family sends the packet in a serial-command request of its own; a
// peer on loopback takes it and answers with a binary reply head.
TEST(RemoteControlLegacy, BinaryDeviceGetsTheSerialCommandRequest) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still 0, so the system picks a free one, and getsockname reads it
  // back for the reader.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  // Listening starts before the thread does, so the reader can connect even if accept has not been
  // reached yet.
  ASSERT_EQ(listen(listener, 1), 0);
  std::string got;
  std::thread peer([&] {
    const int s = accept(listener, nullptr, nullptr);
    char buf[256];
    // TCP may deliver the request in pieces, so the peer reads on to the full 96 bytes: a head of
    // 32 and a block of 64. It stops early if the connection ends, and the size check after the
    // join then fails.
    while (got.size() < 96) {
      const ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    const char reply[14] = {'Q', 'M', 'X', '8', '4', '7', 'B', 0, 0, 0, 0, 0, 0, 0};
    // MSG_NOSIGNAL turns a connection already closed by the reader into an error return. The
    // signal sent otherwise would end the whole test program.
    send(s, reply, sizeof reply, MSG_NOSIGNAL);
    close(s);
  });

  Table tb;
  BinaryLiveReader reader;
  MediaDataRec& rec = aim(reader, ntohs(a.sin_port), 10);
  // The session id fills its 16 bytes in the request without a terminating zero, so it is copied
  // as raw bytes.
  std::memcpy(rec.chSessionId, "0123456789abcdef", 16);
  auto& cfg = *static_cast<BinaryMediaDataHolder&>(*reader.pMediaDataHolder).pFamilyConfig;
  cfg.bSerialDeviceType = kTsb624;
  cfg.bSerialAddress = 1;
  RemoteControlRequest key;
  key.bHostNumber = 1;
  key.wKeyIndex = static_cast<uint16_t>(keyIndex("[STOP]"));
  EXPECT_EQ(RunRemoteControl(tb.t, 1, reader, key), 1);
  // The thread writes to got, so it must have ended before the checks below read it.
  peer.join();
  close(listener);
  ASSERT_EQ(got.size(), 96u);
  EXPECT_EQ(got.substr(0, 12), std::string("QMX847B-CMD\0", 12));
  // The number at offset 12 is four bytes, low byte first. The session id follows at 16 and the
  // packet at 32.
  EXPECT_EQ(got.substr(12, 4), std::string("\x0b\0\0\0", 4));
  EXPECT_EQ(got.substr(16, 16), "0123456789abcdef");
  // The packet from its length byte, then zeros to the 64 bytes.
  EXPECT_EQ(got.substr(32, 4), std::string("\x01\x14\x01\x23", 4));
  EXPECT_EQ(got.substr(36), std::string(60, '\0'));
}

}  // namespace
}  // namespace streamcore
