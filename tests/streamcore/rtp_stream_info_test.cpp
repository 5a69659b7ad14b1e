// The stream information items of the RTP header extension: decoding and the copy
// into the channel's media record.
#include "streamcore/protocol/cgi/rtp_stream_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "streamcore/protocol/base/live_reader.h"

namespace {

using namespace streamcore;
using Bytes = std::vector<uint8_t>;

Bytes item(uint16_t tag, const Bytes& value) {
  const uint16_t n = static_cast<uint16_t>(value.size() + 4);
  Bytes b = {0xFF,
             0xFE,
             static_cast<uint8_t>(n >> 8),
             static_cast<uint8_t>(n),
             static_cast<uint8_t>(tag >> 8),
             static_cast<uint8_t>(tag)};
  b.insert(b.end(), value.begin(), value.end());
  return b;
}
Bytes textItem(uint16_t tag, const std::string& text) {
  return item(tag, Bytes(text.begin(), text.end()));
}
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
Bytes picture(uint16_t w, uint16_t h, std::initializer_list<uint8_t> extra = {}) {
  Bytes v = {7,
             static_cast<uint8_t>(w >> 8),
             static_cast<uint8_t>(w),
             static_cast<uint8_t>(h >> 8),
             static_cast<uint8_t>(h),
             20};
  v.insert(v.end(), extra.begin(), extra.end());
  return item(0x0F00, v);
}

StreamInfoRecord parse(const Bytes& b, int expect = 1) {
  StreamInfoRecord r;
  EXPECT_EQ(ParseStreamInfo(b.data(), static_cast<uint32_t>(b.size()), r), expect);
  return r;
}

TEST(StreamInfo, PictureItem) {
  StreamInfoRecord r = parse(picture(640, 480));
  EXPECT_EQ(r.wWidth, 640);
  EXPECT_EQ(r.wHeight, 480);
  EXPECT_EQ(r.bStreamKind, 7);
  EXPECT_EQ(r.bQuality, 20);
  EXPECT_EQ(r.bDeviceTimeValid, 1);  // six value bytes: valid

  r = parse(picture(640, 480, {0, 0xA1, 0xA2, 1, 3, 0x04}));
  EXPECT_EQ(r.bDeviceTimeValid, 0);
  EXPECT_EQ(r.bStatus, 0xA1);
  EXPECT_EQ(r.bStatus2, 0xA2);
  EXPECT_EQ(r.nFieldMode, 1);
  EXPECT_EQ(r.nChannel, 3);
  EXPECT_EQ(r.bStreamFlag, 1);
  EXPECT_EQ(parse(picture(640, 480, {1, 0, 0, 0, 0, 0x08})).bStreamFlag, 0);

  struct Size {
    uint16_t w, h;
    int result;
  } sizes[] = {{1280, 1024, 1}, {1281, 720, 0}, {1920, 1080, 0}, {640, 1025, 0}};
  for (const Size& s : sizes) {
    SCOPED_TRACE(s.w);
    parse(join({textItem(0x0F03, "cam"), picture(s.w, s.h)}), s.result);
  }
  // Five value bytes cannot hold a picture item: the parse ends quietly.
  Bytes shortPicture = item(0x0F00, {1, 2, 3, 4, 5});
  EXPECT_EQ(parse(join({shortPicture, textItem(0x0F03, "x")})).bText0F03, 0);
}

TEST(StreamInfo, TimeItems) {
  const uint32_t seconds = 1198368000 + 86400 + 3661;  // 2007-12-24 01:01:01 UTC
  StreamInfoRecord r = parse(item(0x0F01, join({be32(seconds), be32(250000)})));
  EXPECT_EQ(r.bTimePresent, 1);
  EXPECT_EQ(r.dwTimeStampMs, (86400u + 3661u) * 1000u + 250u);
  EXPECT_EQ(r.stDeviceTime.wYear, 2007);
  EXPECT_EQ(r.stDeviceTime.wMonth, 12);
  EXPECT_EQ(r.stDeviceTime.wDay, 24);
  EXPECT_EQ(r.stDeviceTime.wHour, 1);
  EXPECT_EQ(r.stDeviceTime.wMinute, 1);
  EXPECT_EQ(r.stDeviceTime.wSecond, 1);
  EXPECT_EQ(r.stDeviceTime.wMilliseconds, 250);
  // Before the epoch the distance counts.
  EXPECT_EQ(parse(item(0x0F01, join({be32(1198368000 - 10), be32(0)}))).dwTimeStampMs, 10000u);
  // A zero seconds value ends the whole parse.
  r = parse(join({item(0x0F01, join({be32(0), be32(0)})), picture(320, 240)}));
  EXPECT_EQ(r.bTimePresent, 0);
  EXPECT_EQ(r.wWidth, 0);

  // Time with a code: code little-endian; zero seconds skip only the time.
  r = parse(
      join({item(0x0F07, join({{0, 0x34, 0x12, 0, 0}, be32(0), be32(0)})), picture(320, 240)}));
  EXPECT_EQ(r.wCode, 0x1234);
  EXPECT_EQ(r.bTimePresent, 0);
  EXPECT_EQ(r.nEventKind, 0);
  EXPECT_EQ(r.wWidth, 320);
  r = parse(item(0x0F07, join({{0, 1, 0, 0, 0}, be32(seconds), be32(0)})));
  EXPECT_EQ(r.nEventKind, 8);
  EXPECT_EQ(r.bTimePresent, 1);
}

TEST(StreamInfo, EventTextEntries) {
  struct Case {
    const char* text;
    uint8_t alarm, motion, vloss;
    const char* alarmText;
    const char* channel;
  } cases[] = {
      {"ALARM:0001;MOTION:1000", 1, 1, 0, "0001", ""},
      {";;;;", 0, 0, 0, "", ""},
      {"ALARM:0001;alarm:1", 0, 0, 0, "0001", ""},  // small letters: recognised, value not read
      {"ALARM:", 0, 0, 0, "", ""},
      {"ALARMX1;VLOSS:11", 0, 0, 1, "", ""},
      {"CHANNEL:1,2,3;channel:9", 0, 0, 0, "", "1,2,3"},
      {"UNKNOWN:1;MOTION:1", 0, 1, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const StreamInfoRecord r = parse(textItem(0x0F02, c.text));
    EXPECT_EQ(r.bAlarm, c.alarm);
    EXPECT_EQ(r.bMotion, c.motion);
    EXPECT_EQ(r.bVLoss, c.vloss);
    EXPECT_STREQ(r.chAlarm, c.alarmText);
    EXPECT_STREQ(r.chChannel, c.channel);
  }
  // A value longer than its field is cut, never written past it.
  const StreamInfoRecord r = parse(textItem(0x0F02, "MOTION:" + std::string(100, '1')));
  EXPECT_EQ(std::strlen(r.chMotion), sizeof r.chMotion - 1);
}

TEST(StreamInfo, ItemFramingAndLimits) {
  // First item without the marker: nothing.
  Bytes noMarker = picture(320, 240);
  noMarker[1] = 0xFD;
  EXPECT_EQ(parse(noMarker).wWidth, 0);
  // Unknown tags are passed over by their length.
  EXPECT_EQ(parse(join({item(0x0F0E, {0xFF, 0xFE, 0, 8, 0x0F, 0x00}), picture(320, 240)})).wWidth,
            320);
  // An item whose length runs past the data ends the parse.
  Bytes overlong = textItem(0x0F03, "abc");
  overlong[3] = 40;
  EXPECT_EQ(parse(overlong).bText0F03, 0);
  // Lengths below the item's own header end it too (no endless loop).
  EXPECT_EQ(parse(join({item(0x0F03, {}), Bytes{0xFF, 0xFE, 0, 2, 0x0F, 0x03}})).bText0F03, 1);
  // A limit of 40 stops at offset 40.
  Bytes limits = item(0x0F0B, join({{0, 40}, be32(0xCAFEBABE)}));  // 12 bytes
  Bytes pad = textItem(0x0F04, std::string(22, 'p'));              // 28 bytes: ends at 40
  StreamInfoRecord r = parse(join({limits, pad, picture(320, 240)}));
  EXPECT_EQ(r.dwLimitValue, 0xCAFEBABE);
  EXPECT_EQ(r.bText0F04, 1);
  EXPECT_EQ(r.wWidth, 0);
  // Texts: cleared, copied, cut.
  r = parse(join({textItem(0x0F08, std::string(200, 'x')), textItem(0x0F0A, "title")}));
  EXPECT_EQ(std::strlen(r.chText0F08), sizeof r.chText0F08 - 1);
  EXPECT_STREQ(r.chText0F0A, "title");
  EXPECT_EQ(parse(item(0x0F06, {})).nEventKind, 7);
  EXPECT_EQ(parse(item(0x0F0D, {0x02, 0x01})).wCode, 0x0102);
}

TEST(StreamInfo, ChannelList) {
  auto type16 = [](uint8_t channel) {
    return Bytes{16, channel, 0xA, 0xB, 0, 1, 0, 2, 0, 3, 0, 4};
  };
  auto type17 = [](uint8_t index) {
    return join({{17, 0}, be32(0x80000000u | (uint32_t{index} << 27) | 5), be32(6)});
  };
  // count 3: (16 ch2 + 17 idx4) as one step, 16 ch17 (skipped), 16 ch16, then a
  // type 18 that would end the list anyway.
  Bytes list = join({{3}, type16(2), type17(4), type16(17), type16(16), {18, 0, 0}});
  StreamInfoRecord r = parse(item(0x0F0F, list));
  EXPECT_EQ(r.channelList.bCount, 3);
  EXPECT_EQ(r.channelList.wChannelMask, (1u << 1) | (1u << 15));
  EXPECT_EQ(r.channelList.wIndexMask, 1u << 4);
  EXPECT_EQ(r.channelList.abChannel[1][1], 2);
  EXPECT_EQ(r.channelList.abIndex[4][0], 5);
  // A list cut inside an element stops there.
  Bytes cut = join({{2}, type16(1)});
  cut.resize(cut.size() - 3);
  EXPECT_EQ(parse(item(0x0F0F, cut)).channelList.wChannelMask, 0);

  MediaDataRec rec{};
  ApplyStreamInfo(r, rec);
  EXPECT_EQ(rec.bChannelListFlag, 1);
  ChannelListBlock copy;
  std::memcpy(&copy, rec.baChannelListBlock, sizeof copy);
  EXPECT_EQ(copy.wChannelMask, r.channelList.wChannelMask);
  ApplyStreamInfo(parse(picture(320, 240)), rec);
  EXPECT_EQ(rec.bChannelListFlag, 1);  // never cleared here
}

TEST(StreamInfo, CopyIntoTheMediaRecord) {
  struct Quality {
    uint8_t code, stored;
  } qualities[] = {{10, 3}, {20, 2}, {30, 1}, {40, 0}, {50, 9}};
  for (const Quality& q : qualities) {
    MediaDataRec rec{};
    rec.bQuality = 9;
    Bytes p = picture(352, 288, {1, 0, 0, 1});
    p[11] = q.code;
    ApplyStreamInfo(parse(p), rec);
    EXPECT_EQ(rec.bQuality, q.stored) << int(q.code);
    EXPECT_EQ(rec.wVideoWidth, 352);
    EXPECT_EQ(rec.nIsNeedCompose2Field, 1);
  }

  // Video loss counts only when every channel of the device has it.
  struct Loss {
    int sources;
    const char* text;
    uint8_t valid;
    uint16_t mask;
  } losses[] = {
      {4, "0000000000001111", 1, 0x000F},
      {4, "0000000000000111", 0, 0x0007},
      {1, "1", 0, 0x8000},
      {1, "0000000000000001", 1, 0x0001},
      {16, "1111111111111111", 1, 0xFFFF},
      {2, "0000000000000011", 0, 0x0003},
  };
  for (const Loss& l : losses) {
    SCOPED_TRACE(l.text);
    MediaDataRec rec{};
    rec.nVideoSources = l.sources;
    ApplyStreamInfo(parse(textItem(0x0F02, std::string("VLOSS:") + l.text)), rec);
    EXPECT_EQ(rec.bVLossValid, l.valid);
    EXPECT_EQ(rec.wVLossMask, l.mask);
  }

  MediaDataRec rec{};
  rec.wVideoWidth = 111;
  rec.wVideoHeight = 222;
  const uint32_t seconds = 1198368000 + 5;
  ApplyStreamInfo(parse(join({picture(0, 240), item(0x0F01, join({be32(seconds), be32(0)})),
                              textItem(0x0F02, "MOTION:0000000000000101;CHANNEL:1,2,3"),
                              textItem(0x0F05, "five")})),
                  rec);
  EXPECT_EQ(rec.wVideoWidth, 111);  // both sizes or neither
  EXPECT_EQ(rec.wVideoHeight, 222);
  EXPECT_EQ(rec.dwImageCurrTimeStamp, 5000u);
  EXPECT_EQ(rec.stDeviceTime.wYear, 2007);
  EXPECT_EQ(rec.bStatusMaskAValid, 1);
  EXPECT_EQ(rec.wStatusMaskA, 0x0005);
  EXPECT_EQ(rec.baChannelList[0], 1);
  EXPECT_EQ(rec.baChannelList[2], 3);
  EXPECT_EQ(rec.bText0F05Valid, 1);
  EXPECT_STREQ(rec.chText0F05, "five");
}

}  // namespace
