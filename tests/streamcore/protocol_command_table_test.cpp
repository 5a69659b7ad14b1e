// The device command table: the embedded command file, its grammar, the
// binding of the built-in devices and the per-channel serial devices.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "streamcore/protocol/base/command_table.h"

namespace streamcore {
namespace {

using Bytes = std::vector<uint8_t>;

// Key indexes by section name, as the file orders them.
int keyIndex(const std::string& section) {
  // The section name table also holds names that are not keys, so the search starts at the first
  // key and the result is the offset into aKeys.
  for (int i = kSectionFirstKey; i < kSectionFirstKey + kKeySections; ++i) {
    if (section == kCtrlSectionNames[i]) return i - kSectionFirstKey;
  }
  // An unknown name is recorded as a failure, and index 0 keeps the caller inside the array.
  ADD_FAILURE() << "no key section " << section;
  return 0;
}

Bytes bytesOf(const CommandEntry& e) {
  // An empty entry gives an empty vector without a look at pData.
  return e.bLength ? Bytes(e.pData.get(), e.pData.get() + e.bLength) : Bytes{};
}

// Loads the embedded file and binds the built-in devices in this order, since binding looks for
// records that loading creates. The constructor uses EXPECT because the ASSERT macros return from
// the function, which a constructor does not allow.
struct Loaded {
  DeviceCommandTable table{nullptr};
  Loaded() {
    EXPECT_EQ(table.LoadCtrlFile(), 1);
    EXPECT_EQ(table.MatchDevices(), 1);
  }
  const DeviceRecord& device(const char* name) {
    // Records are found by their exact name. If none matches, the failure is recorded and the
    // first record returned, so the caller always gets a valid reference.
    for (int i = 0; i < table.nDeviceCount; ++i) {
      if (std::string(table.pDevices[i].szName) == name) return table.pDevices[i];
    }
    ADD_FAILURE() << "no device " << name;
    return table.pDevices[0];
  }
};

TEST(CommandTable, EmbeddedFileLoadsWholeAndBindsEveryBuiltInDevice) {
  Loaded t;
  EXPECT_EQ(t.table.RejectedLines(), 0);
  ASSERT_EQ(t.table.nDeviceCount, 30);
  // The name is compared exactly, so the spelling here has to stay the one in the command file.
  EXPECT_STREQ(t.table.pDevices[9].szName, "16CH MUTLIPLEXER");
  EXPECT_STREQ(t.table.pDevices[29].szName, "560 DVR");
  for (int i = 0; i < kBuiltInDevices; ++i) {
    SCOPED_TRACE(i);
    const BuiltInDevice& d = t.table.aBuiltInDevices[i];
    // A device's number is its place in the table, which is why RecordOf can be asked by number
    // below.
    EXPECT_EQ(d.wId, i);
    ASSERT_NE(d.pRecord, nullptr);
    EXPECT_STREQ(d.pRecord->szName, d.pszName);
  }
  // Both PTZ entries share the file's one PTZ section.
  EXPECT_EQ(t.table.RecordOf(8), t.table.RecordOf(26));
  // A number without a built-in device gives null.
  EXPECT_EQ(t.table.RecordOf(28), nullptr);
  // The first twelve sections show their display flag.
  EXPECT_EQ(t.table.pDevices[11].bDisplay, 1);
  EXPECT_EQ(t.table.pDevices[12].bDisplay, 0);
}

TEST(CommandTable, CameraPowerHasTheHostAddressPlaceholder) {
  Loaded t;
  const DeviceRecord& camera = t.device("CAMERA");
  EXPECT_EQ(bytesOf(camera.Power), (Bytes{0xFF, 0xC0, 0x0D, 0x57, 0x7F}));
  // Bit n of the mask marks byte n of the command, so 0x4 is bit 2 and marks the third byte, 0x0D.
  EXPECT_EQ(camera.Power.dwPlaceholderMask, 0x4u);
  // The entry points back to the record that holds it, so the record must stay where it is while
  // its entries are in use.
  EXPECT_EQ(camera.Power.pRecord, &camera);
  for (const CommandEntry& key : camera.aKeys) EXPECT_EQ(key.bLength, 0);
}

// Every key of the fully specified sections: the listed ones with their bytes,
// every other key empty.
TEST(CommandTable, CompleteSectionsHoldExactlyTheirKeys) {
  // Maps a device name to its sections and their bytes. A section that is not listed is expected
  // to be empty.
  std::map<std::string, std::map<std::string, Bytes>> expected;
  for (const char* name : {"TSB 624 DVR", "TSB 621 DVR", "TSB 628 DVR"}) {
    auto& keys = expected[name];
    for (int c = 0; c < 16; ++c) {
      // One code per channel, counted up from 0x37: CH1 is 0x37 and CH16 is 0x46.
      keys["[CH" + std::to_string(c + 1) + "]"] = {static_cast<uint8_t>(0x37 + c)};
    }
    const std::map<std::string, uint8_t> one = {
        {"[4CUT]", 0x1A},          {"[9CUT]", 0x19},          {"[16CUT]", 0x10},
        {"[PLUS]", 0x16},          {"[MINUS]", 0x17},         {"[ESCAPE]", 0x0F},
        {"[SEARCH]", 0x1F},        {"[STOP]", 0x14},          {"[JOYSTICK_RIGHT]", 0x03},
        {"[SET]", 0x15},           {"[RECORD]", 0x1B},        {"[REW]", 0x02},
        {"[FAST]", 0x03},          {"[PAUSE]", 0x1C},         {"[SLOW]", 0x1D},
        {"[PLAY]", 0x13},          {"[JOYSTICK_LEFT]", 0x02}, {"[JOYSTICK_UP]", 0x00},
        {"[JOYSTICK_MENU]", 0x18}, {"[JOYSTICK_DOWN]", 0x01}, {"[DIGITAL_ZOOM]", 0x27},
        {"[SEQUENCE]", 0x25}};
    for (const auto& [k, b] : one) keys[k] = {b};
    // Among these three sections, ENTER is the one key that differs.
    keys["[ENTER]"] = {static_cast<uint8_t>(std::string(name) == "TSB 621 DVR" ? 0x04 : 0x48)};
  }
  {
    auto& keys = expected["PTZ SLAVE"];
    for (int c = 0; c < 16; ++c) {
      // The channel byte counts from 0 here: CH1 sends 0x00 and CH16 sends 0x0F.
      keys["[CH" + std::to_string(c + 1) + "]"] = {0xD0, 0x0B, 0x01, 0x50, static_cast<uint8_t>(c),
                                                   0x00, 0x02};
    }
    // The pair forms the fifth and sixth byte. Each key clears a single bit of 0xFF 0xFF, for
    // example ZOOM_IN gives 0xFE 0xFF.
    const std::map<std::string, std::pair<uint8_t, uint8_t>> moves = {
        {"[AUTO]", {0xFF, 0xEF}},          {"[ZOOM_IN]", {0xFE, 0xFF}},
        {"[ZOOM_OUT]", {0xFD, 0xFF}},      {"[FOCUS_IN]", {0xF7, 0xFF}},
        {"[FOCUS_OUT]", {0xFB, 0xFF}},     {"[ENTER]", {0xFF, 0x7F}},
        {"[JOYSTICK_LEFT]", {0xBF, 0xFF}}, {"[JOYSTICK_UP]", {0xEF, 0xFF}},
        {"[JOYSTICK_MENU]", {0xFF, 0xBF}}, {"[JOYSTICK_DOWN]", {0xDF, 0xFF}},
        {"[JOYSTICK_RIGHT]", {0x7F, 0xFF}}};
    for (const auto& [k, b] : moves) keys[k] = {0xD0, 0x0B, 0x01, 0x4B, b.first, b.second, 0x02};
    // The seven bytes after 0x03 0x07 are the ZOOM_IN command from above, with further bytes
    // behind it; 0x07 equals its length.
    keys["[ZOOM_IN_MAX]"] = {0x03, 0x07, 0xD0, 0x0B, 0x01, 0x4B, 0xFE,
                             0xFF, 0x02, 0x04, 0x14, 0x05, 0x32};
    keys["[ZOOM_OUT_MAX]"] = {0x03, 0x07, 0xD0, 0x0B, 0x01, 0x4B, 0xFD,
                              0xFF, 0x02, 0x04, 0x14, 0x05, 0x32};
  }
  {
    auto& keys = expected["PTZ PELCO"];
    // This section counts channels from 1, unlike the one before. Each key holds two groups of
    // nine bytes that differ in one place, 0x07 against 0x03.
    for (uint8_t c = 1; c <= 16; ++c) {
      keys["[CH" + std::to_string(c) + "]"] = {0x07, 0x07, 0xFF, 0x0B, 0x00, 0x07, 0x00, c, 0x06,
                                               0x07, 0x07, 0xFF, 0x0B, 0x00, 0x03, 0x00, c, 0x06};
    }
    // These are the four middle bytes; the loop below puts 0xFF 0x0B in front and 0x06 behind, so
    // AUTO becomes FF 0B 90 00 00 00 06.
    const std::map<std::string, Bytes> moves = {{"[AUTO]", {0x90, 0, 0, 0}},
                                                {"[ZOOM_IN]", {0, 0x20, 0, 0}},
                                                {"[ZOOM_OUT]", {0, 0x40, 0, 0}},
                                                {"[FOCUS_IN]", {0x01, 0, 0, 0}},
                                                {"[FOCUS_OUT]", {0, 0x80, 0, 0}},
                                                {"[STOP]", {0, 0, 0, 0}},
                                                {"[JOYSTICK_LEFT]", {0, 0x04, 0x20, 0x20}},
                                                {"[JOYSTICK_UP]", {0, 0x08, 0x20, 0x20}},
                                                {"[JOYSTICK_DOWN]", {0, 0x10, 0x20, 0x20}},
                                                {"[JOYSTICK_RIGHT]", {0, 0x02, 0x20, 0x20}}};
    for (const auto& [k, b] : moves) {
      Bytes line = {0xFF, 0x0B};
      line.insert(line.end(), b.begin(), b.end());
      line.push_back(0x06);
      keys[k] = line;
    }
    // The command inside is not quite ZOOM_IN: its last two operand bytes are 0x20 where ZOOM_IN
    // has 0.
    keys["[ZOOM_IN_MAX]"] = {0x03, 0x07, 0xFF, 0x0B, 0x00, 0x20, 0x20,
                             0x20, 0x06, 0x04, 0x14, 0x05, 0x32};
    keys["[ZOOM_OUT_MAX]"] = {0x03, 0x07, 0xFF, 0x0B, 0x00, 0x40, 0x20,
                              0x20, 0x06, 0x04, 0x14, 0x05, 0x32};
  }

  Loaded t;
  for (const auto& [device, keys] : expected) {
    const DeviceRecord& r = t.device(device.c_str());
    // The loop runs over the table's key sections and not over the expected map, so a key that is
    // present but unexpected fails as well.
    for (int k = 0; k < kKeySections; ++k) {
      const std::string section = kCtrlSectionNames[kSectionFirstKey + k];
      SCOPED_TRACE(device + " " + section);
      auto it = keys.find(section);
      EXPECT_EQ(bytesOf(r.aKeys[k]), it == keys.end() ? Bytes{} : it->second);
    }
    EXPECT_EQ(r.Power.bLength, 0);
  }
}

// The lines the other sections are known by.
TEST(CommandTable, TellingLinesOfTheOtherSections) {
  Loaded t;
  const DeviceRecord& pelcoD = t.device("PTZ PELCO D");
  EXPECT_EQ(bytesOf(pelcoD.aKeys[keyIndex("[JOYSTICK_LEFT]")]),
            (Bytes{0xFF, 0x0B, 0x00, 0x04, 0x20, 0x20, 0x06}));
  // 0x42 is bits 1 and 6, which marks the second byte, 0x0B, and the last one, 0x06.
  EXPECT_EQ(pelcoD.aKeys[keyIndex("[JOYSTICK_LEFT]")].dwPlaceholderMask, 0x42u);
  EXPECT_EQ(bytesOf(pelcoD.aKeys[keyIndex("[FOCUS_IN]")]),
            (Bytes{0xFF, 0x0B, 0x01, 0x00, 0x00, 0x00, 0x06}));
  EXPECT_EQ(pelcoD.aKeys[keyIndex("[CH5]")].bLength, 18);
  // The 18 bytes are two groups of nine, and the mask repeats with them: bits 0, 3 and 8 are
  // 0x109, the same moved up by nine is 0x21200, and together they give 0x21309.
  EXPECT_EQ(pelcoD.aKeys[keyIndex("[CH5]")].dwPlaceholderMask, 0x21309u);
  // Differs from the key of the same name in PTZ PELCO in one byte, 0x28 where that one has 0x14.
  EXPECT_EQ(bytesOf(pelcoD.aKeys[keyIndex("[ZOOM_IN_MAX]")]),
            (Bytes{0x03, 0x07, 0xFF, 0x0B, 0x00, 0x20, 0x20, 0x20, 0x06, 0x04, 0x28, 0x05, 0x32}));

  const DeviceRecord& dvr560 = t.device("560 DVR");
  // The codes match those of the TSB sections, 0x37 + 15 = 0x46 for CH16, but a zero byte follows
  // each.
  EXPECT_EQ(bytesOf(dvr560.aKeys[keyIndex("[CH16]")]), (Bytes{0x46, 0x00}));
  EXPECT_EQ(bytesOf(dvr560.aKeys[keyIndex("[4CUT]")]), (Bytes{0x1A, 0x00}));
  EXPECT_EQ(bytesOf(dvr560.aKeys[keyIndex("[PLUS]")]), (Bytes{0x16, 0x00}));
  EXPECT_EQ(dvr560.aKeys[keyIndex("[MINUS]")].bLength, 0);

  const DeviceRecord& z526 = t.device("526Z");
  EXPECT_EQ(bytesOf(z526.aKeys[keyIndex("[CH4]")]), (Bytes{0xFF, 0xC0, 0x0D, 0x01, 0x34, 0x7F}));
  // 0xC is bits 2 and 3, so the bytes 0x0D and 0x01 are placeholders.
  EXPECT_EQ(z526.aKeys[keyIndex("[CH4]")].dwPlaceholderMask, 0xCu);
  EXPECT_EQ(z526.aKeys[keyIndex("[CH5]")].bLength, 0);
}

// The grammar on small files of our own.
TEST(CommandTable, GrammarOfTheCommandFile) {
  // Small and capital letters are mixed in the section names on purpose, as they must not matter.
  // A command line starts with the number of bytes that follow, and the text behind that many
  // bytes is not read.
  const std::string text =
      "; comment\n"
      "[parameter]\n"
      "%1=0x22\n"  // before the first device: ignored
      "[Device Number]\n"
      "\t2\n"
      "[CH1]\n"
      "0x01 0x55\n"  // before the first device: ignored
      "[Device Name]\n"
      "first\tone\n"
      "[PARAMETER]\n"
      "%3=0x7f\n"
      "%x=0x10\n"  // not a parameter line
      "[ch1]\n"
      "0x0     0xFF\n"
      "[ch2]\n"
      "0x03 0x10 0x%b 0x20 trailing 0x99 ignored\n"
      "[CH3]\n"
      "0x03 0x10 0x20\n"  // one byte short
      "[CH4]\n"
      "0x3E 0x00\n"  // longer than a packet holds
      "[CH5]\n"
      "0x5 0x1\n"  // a digit followed by a blank reads as that digit and 0
      "[UNKNOWN]\n"
      "0x01 0x01\n"  // no section: ignored
      "[DISPLAY]\n"
      "1\n"
      "[DEVICE NAME]\n"
      "SECOND\n"
      "[DEVICE NAME]\n"
      "THIRD\n"  // beyond the count
      "[POWER]\n"
      "0x01 0x66\n"  // belongs to nobody
      "[EOF]\n"
      "END\n"
      "[DEVICE NAME]\n"
      "AFTER\n";
  DeviceCommandTable table(nullptr);
  ASSERT_EQ(table.LoadCtrlText(text), 1);
  // The count in the file limits the records: THIRD is not kept, and AFTER comes behind the end.
  ASSERT_EQ(table.nDeviceCount, 2);
  const DeviceRecord& first = table.pDevices[0];
  // The tab inside the name is dropped, not turned into a blank, and the letters become capitals.
  EXPECT_STREQ(first.szName, "FIRSTONE");
  EXPECT_EQ(first.baParameters[1], 0);
  EXPECT_EQ(first.baParameters[3], 0x7F);
  EXPECT_EQ(first.aKeys[0].bLength, 0);
  // The count 3 takes 0x10, 0x%b and 0x20. The placeholder is stored as 0x0B, and as it is byte 1
  // it sets mask bit 1, which is 0x2.
  EXPECT_EQ(bytesOf(first.aKeys[1]), (Bytes{0x10, 0x0B, 0x20}));
  EXPECT_EQ(first.aKeys[1].dwPlaceholderMask, 0x2u);
  EXPECT_EQ(first.aKeys[2].bLength, 0);
  EXPECT_EQ(first.aKeys[3].bLength, 0);
  EXPECT_EQ(first.aKeys[4].bLength, 0);  // count "5 " reads 0x50: more than a packet holds
  EXPECT_EQ(first.bDisplay, 1);
  EXPECT_STREQ(table.pDevices[1].szName, "SECOND");
  // The power line stands under THIRD, which has no record, and must not fall to the device before
  // it.
  EXPECT_EQ(table.pDevices[1].Power.bLength, 0);
  EXPECT_EQ(table.RejectedLines(), 4);

  DeviceCommandTable unfinished(nullptr);
  // The line after [EOF] has to be END; with anything else the whole load gives 0, even though the
  // device before it was complete.
  EXPECT_EQ(unfinished.LoadCtrlText("[DEVICE NUMBER]\n1\n[DEVICE NAME]\nX\n[EOF]\nNOT END\n"), 0);
  DeviceCommandTable huge(nullptr);
  // An oversized device count does not make the load fail, but no device is kept.
  EXPECT_EQ(huge.LoadCtrlText("[DEVICE NUMBER]\n99999999\n[EOF]\nEND\n"), 1);
  EXPECT_EQ(huge.nDeviceCount, 0);
}

TEST(CommandTable, PlaceholdersPastTheMaskAreRefused) {
  // Lines reach the parser cleaned and upper-cased.
  std::string line = "0X21";
  // 0x21 announces 33 bytes: the 32 zeros added here and one more that each call appends. That
  // last byte has index 32, one past the bits 0 to 31 of the mask.
  for (int i = 0; i < 32; ++i) line += " 0X00";
  CommandEntry entry;
  // A plain byte in that place needs no mask bit and is accepted.
  EXPECT_TRUE(ParseCommandLine(line + " 0X01", entry));
  EXPECT_EQ(entry.bLength, 33);
  EXPECT_FALSE(ParseCommandLine(line + " 0X%2", entry));
  // The entry still held the 33 bytes of the first call, so a refused line also empties what was
  // there before.
  EXPECT_EQ(entry.bLength, 0);
  EXPECT_FALSE(ParseCommandLine("no tokens", entry));
}

TEST(CommandTable, RememberedSerialDevicesOfAChannel) {
  DeviceCommandTable table(nullptr);
  ChannelDeviceEntry host;
  host.bDeviceIndex = 27;
  ChannelDeviceEntry cameras[kChannelDevices];
  table.SetChannelDevices(2, 1, host, kChannelDevices, cameras);

  struct Case {
    const char* request;
    int result;
  };
  const char* base = "http://10.0.0.5/cgi-bin/user/Config.cgi?action=set&";
  const Case cases[] = {
      {"DVR.Device.CH3.Protocol=P-D", 1},
      {"DVR.Device.CH3.ID=261", 1},  // the low byte
      {"DVR.Device.CH3.Rate=4800", 1},
      {"DVR.Device.CH4.DeviceType=camera", 1},
      {"DVR.Device.CH5.DeviceType=Ptz", 1},
      {"DVR.Device.CH6.Protocol=NORMAL", 1},
      {"DVR.Device.CH7.Protocol=SOMETHING", 1},  // changes nothing
      {"DVR.Device.CH8.Title=Yard", 0},
      {"DVR.Device.CHx.ID=1", 0},
      {"DVR.Device.CH17.ID=1", 0},
      {"DVR.Misc.Interface.HostID=9", 1},
      {"DVR.Misc.Interface.BaudRate=19200", 1},
  };
  // The array counts from 0 and the requests from 1, so these are channels 4 and 7. With 18 as the
  // start value, the change of CH4 to 0 shows, and so does CH7 staying as it was.
  cameras[3].bDeviceIndex = 18;
  cameras[6].bDeviceIndex = 18;
  table.SetChannelDevices(2, 1, host, kChannelDevices, cameras);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // The requests go to one table in turn and add up: CH3 receives its protocol, address and rate
    // from three of them. A result of 1 means the text was accepted, not that something changed.
    EXPECT_EQ(table.RememberChannelDevice(2, (base + std::string(c.request)).c_str()), c.result);
  }
  ChannelDeviceEntry e;
  ASSERT_TRUE(table.CameraDevice(2, 3, e));
  EXPECT_EQ(e.bDeviceIndex, 18);
  // 261 is 0x105, and its low byte is 5.
  EXPECT_EQ(e.bAddress, 5);
  EXPECT_EQ(e.dwRate, 4800u);
  ASSERT_TRUE(table.CameraDevice(2, 4, e));
  EXPECT_EQ(e.bDeviceIndex, 0);
  ASSERT_TRUE(table.CameraDevice(2, 5, e));
  // The type "Ptz" and the protocol NORMAL on channel 6 lead to the same device, 11, and the case
  // of the letters does not matter.
  EXPECT_EQ(e.bDeviceIndex, 11);
  ASSERT_TRUE(table.CameraDevice(2, 6, e));
  EXPECT_EQ(e.bDeviceIndex, 11);
  ASSERT_TRUE(table.CameraDevice(2, 7, e));
  EXPECT_EQ(e.bDeviceIndex, 18);
  ASSERT_TRUE(table.HostDevice(2, 1, e));
  // The host requests change address and rate but leave the device set at the start.
  EXPECT_EQ(e.bDeviceIndex, 27);
  EXPECT_EQ(e.bAddress, 9);
  EXPECT_EQ(e.dwRate, 19200u);

  // Texts that set nothing, and channels without rows.
  EXPECT_EQ(table.RememberChannelDevice(2,
                                        "http://h/cgi-bin/user/Config.cgi?action=get&"
                                        "DVR.Device.CH3.ID=1"),
            1);
  EXPECT_EQ(table.RememberChannelDevice(9, (base + std::string("DVR.Device.CH3.ID=77")).c_str()),
            1);
  EXPECT_EQ(table.RememberChannelDevice(0, (base + std::string("DVR.Device.CH3.ID")).c_str()), 0);
  // Reads the address once more after the three requests: neither 1 nor 77 has replaced the 5.
  ASSERT_TRUE(table.CameraDevice(2, 3, e));
  EXPECT_EQ(e.bAddress, 5);
  // Asking for rows that were never set gives false, so the caller has to check the result before
  // using the entry.
  EXPECT_FALSE(table.CameraDevice(5, 1, e));
  EXPECT_FALSE(table.HostDevice(1, 17, e));
}

}  // namespace
}  // namespace streamcore
