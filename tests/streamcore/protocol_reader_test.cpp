// The reader framework: frame starts, the frame-rate limiter, cancellation, the
// media holder's ownership, and the CGI reader's interleave and report packets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtsp/rtsp.h"
#include "platform/time/time.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"

namespace streamcore {
namespace {

using platform::net::kNoSocket;

// The descriptor flags can be read without touching the socket's data, and the call fails with -1
// once the number is closed. The answer is about the number, not the socket: if another descriptor
// is opened after the close, it can take the same number and look open, so ask right after the
// step under test.
bool isOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

TEST(ProtocolReader, FrameStarts) {
  struct Case {
    std::vector<uint8_t> bytes;
    int start;
  };
  // The last row holds just the three bytes 00 00 01 and gives 0, while the same bytes with B6 or
  // 00 behind them give 1: the fourth byte has to be there before a start is reported.
  const Case cases[] = {
      {{0xFF, 0xD8, 0xFF, 0xE0}, 1}, {{0xFF, 0xD8, 0xFF, 0xDB}, 1}, {{0xFF, 0xD8, 0xFF, 0xC4}, 1},
      {{0xFF, 0xD8, 0xFF, 0xC0}, 1}, {{0xFF, 0xD8, 0xFF, 0xFE}, 1}, {{0xFF, 0xD8, 0xFF, 0xE1}, 0},
      {{0x00, 0x00, 0x01, 0xB6}, 1}, {{0x00, 0x00, 0x01, 0x00}, 1}, {{0x00, 0x00, 0x00, 0x01}, 1},
      {{0x00, 0x00, 0xE5, 0x01}, 1}, {{0x00, 0x00, 0xE5, 0x02}, 0}, {{0x00, 0x00, 0xD0, 0x01}, 1},
      {{0x00, 0x00, 0xCF, 0x01}, 1}, {{0x00, 0x00, 0x02, 0x00}, 0}, {{0x00, 0x00, 0x01}, 0},
  };
  LiveReader reader;
  for (const Case& c : cases) {
    EXPECT_EQ(reader.IsFrameStart(c.bytes.data(), c.bytes.size()), c.start)
        << std::hex << int(c.bytes[0]) << " " << int(c.bytes[1]) << " " << int(c.bytes[2]);
  }
}

// A reader with its media record set up by Init. The holder owns the record and rec is a plain
// pointer into it, so code that lets CopyFrom replace the record has to fetch it from holder()
// again, as the handover test does. The constructor uses EXPECT because ASSERT returns from the
// function and does not compile in a constructor.
struct Channel {
  CgiLiveReader reader;
  MediaDataRec* rec = nullptr;
  Channel() {
    EXPECT_EQ(reader.Init(), 1);
    rec = reader.pMediaDataHolder->pMediaDataRec.get();
  }
  MediaDataHolder& holder() { return *reader.pMediaDataHolder; }
};

// The spacing runs on due times, not on the pictures kept. After 1000 the next is due at 1100 and
// 1120 passes; the one after is due at 1200, not 1220, so 1200 passes. The intra frame at 1240
// passes early and moves the due times to 1340, 1440 and 1540, which lets 1360, 1440 and 1560
// through.
TEST(ProtocolReader, FrameRateLimiterKeepsTheSpacing) {
  Channel ch;
  ch.rec->dwFrameRate = 10;
  ch.rec->bStreamFormat = kStreamMpeg4;
  std::vector<uint32_t> kept;
  for (uint32_t t = 1000; t <= 1600; t += 40) {
    ch.rec->dwImageTimeStamp = t;
    ch.rec->bFrameType = (t == 1240) ? 1 : 2;  // one intra frame
    if (ch.reader.UpdateFrameRate(ch.holder())) kept.push_back(t);
  }
  // 100 ms apart; the intra frame passes and the spacing restarts from it.
  EXPECT_EQ(kept, (std::vector<uint32_t>{1000, 1120, 1200, 1240, 1360, 1440, 1560}));
}

// Pictures 40 ms apart (25 a second) from `start`, and the ones a limit of 10
// a second keeps when its spacing starts at the first: two in five.
std::vector<uint32_t> picturesFrom(uint32_t start, uint32_t count) {
  // The sum is unsigned and may wrap. From 0xFFFFFF60, which is 160 below 2^32, the fifth picture
  // gets the time stamp 0, and the wrapping case depends on that.
  std::vector<uint32_t> times;
  for (uint32_t i = 0; i < count; ++i) times.push_back(start + 40 * i);
  return times;
}
std::vector<uint32_t> keptFrom(uint32_t start, uint32_t count) {
  std::vector<uint32_t> kept;
  // With pictures at 0, 40, 80, 120, 160 and 200 and due times at 100 and 200, indexes 3 and 5 are
  // kept. The pattern repeats every 200 ms, or five pictures, hence the remainders 0 and 3.
  for (uint32_t i = 0; i < count; ++i)
    if (i % 5 == 0 || i % 5 == 3) kept.push_back(start + 40 * i);
  return kept;
}
// Joining two kept lists states the expected result of a jump: the second part begins its own
// pattern at its first picture, whatever was due on the old clock.
std::vector<uint32_t> joined(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// In the jump cases the first run ends 160 ms after its start, with its last kept picture at 120
// ms. In the case that steps back a little, 5080 follows a kept 5120 and must still pass and
// restart the spacing. After the stall, 2800 passes and the next kept is 2920: the due times
// missed meanwhile must not let 2840 through as well.
TEST(ProtocolReader, FrameRateLimiterFollowsTheStreamsClockWhenItJumps) {
  constexpr uint32_t kHours8 = 8 * 3600 * 1000;
  struct Case {
    const char* name;
    std::vector<uint32_t> times;
    std::vector<uint32_t> kept;
  };
  const Case cases[] = {
      {"steady", picturesFrom(1000, 15), keptFrom(1000, 15)},
      {"the device clock set hours ahead",
       joined(picturesFrom(1000, 5), picturesFrom(1000 + kHours8, 15)),
       joined(keptFrom(1000, 5), keptFrom(1000 + kHours8, 15))},
      {"the device clock set hours back",
       joined(picturesFrom(1000 + kHours8, 5), picturesFrom(1000, 15)),
       joined(keptFrom(1000 + kHours8, 5), keptFrom(1000, 15))},
      {"a picture earlier than the last one kept",
       joined(picturesFrom(5000, 5), picturesFrom(5080, 15)),
       joined(keptFrom(5000, 5), keptFrom(5080, 15))},
      {"a stream that stalled for a second and a half",
       joined(picturesFrom(1000, 5), picturesFrom(2800, 15)),
       joined(keptFrom(1000, 5), keptFrom(2800, 15))},
      // The millisecond count wraps past zero: that is still forward.
      {"time stamps wrapping", picturesFrom(0xFFFFFF60u, 15), keptFrom(0xFFFFFF60u, 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limiter carries its due time from call to call, so each case needs a new channel. A
    // shared one would start with the clock of the case before.
    Channel ch;
    ch.rec->dwFrameRate = 10;
    // No frame type is set in this test, so between two calls the time stamp is the one input that
    // changes.
    ch.rec->bStreamFormat = kStreamMjpeg;
    std::vector<uint32_t> kept;
    for (uint32_t t : c.times) {
      ch.rec->dwImageTimeStamp = t;
      if (ch.reader.UpdateFrameRate(ch.holder())) kept.push_back(t);
    }
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(ProtocolReader, FrameRateOf28OrMoreIsNotLimited) {
  for (uint32_t rate : {0u, 28u, 30u}) {
    Channel ch;
    ch.rec->dwFrameRate = rate;
    int passed = 0;
    // The time stamps are 1 ms apart, far closer than the roughly 33 ms of 30 pictures a second. A
    // limiter at work here would drop nearly all ten, so a count of 10 shows that none was
    // applied.
    for (uint32_t t = 1; t <= 10; ++t) {
      ch.rec->dwImageTimeStamp = t;
      passed += ch.reader.UpdateFrameRate(ch.holder());
    }
    EXPECT_EQ(passed, 10) << rate;
    // A rate of 0 is replaced in the record by 30, while 28 and 30 stay as they were set.
    EXPECT_EQ(ch.rec->dwFrameRate, rate == 0 ? 30u : rate);
  }
}

TEST(ProtocolReader, CancellationIsAcknowledged) {
  platform::setTimeScale(1000.0);  // the 30-second wait runs in 30 ms
  LiveReader reader;
  int flag = 0;
  EXPECT_EQ(reader.IsCancelled(&flag), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(reader.CancelAndWait(1), 0);  // nobody answered
  // The event set above is still waiting for the worker.
  EXPECT_EQ(reader.IsCancelled(&flag), 1);
  EXPECT_EQ(flag, 1);
  // The worker stands for a reading thread: it polls IsCancelled and ends at the first request it
  // sees. The variable seen is its own, so flag is not shared between the threads.
  std::thread worker([&] {
    int seen = 0;
    while (!reader.IsCancelled(&seen)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // The wait that should succeed runs on real time. At scale 1000 the 30 seconds last 30 ms, and a
  // worker thread that is scheduled late could miss them.
  platform::setTimeScale(1.0);
  EXPECT_EQ(reader.CancelAndWait(1), 1);
  worker.join();
  // The worker has been joined, so no thread is left to answer. With the argument 0 the call is
  // still expected to return 1, where the first CancelAndWait(1) gave 0.
  EXPECT_EQ(reader.CancelAndWait(0), 1);
}

TEST(ProtocolReader, RemoteStatusOfUploads) {
  Channel ch;
  EXPECT_EQ(ch.reader.GetRemoteStatus(2, ch.holder()), 0);  // no status record
  ch.rec->pRemoteStatus.reset(new uint8_t[4]());
  // State 1 gives -2, the states 0, 2 and 4 give -1, and 5 and 255 give 0. The same states asked
  // for with 4 as the first argument give 0 each time, so that argument decides whether the state
  // counts.
  const std::pair<uint8_t, int> cases[] = {{1, -2}, {0, -1}, {2, -1}, {4, -1}, {5, 0}, {255, 0}};
  for (auto [state, result] : cases) {
    ch.rec->pRemoteStatus[0] = state;
    EXPECT_EQ(ch.reader.GetRemoteStatus(3, ch.holder()), result) << int(state);
    EXPECT_EQ(ch.reader.GetRemoteStatus(4, ch.holder()), 0);
  }
}

// A real socket pair makes ownership visible: whichever holder owns pair[0] closes it when it is
// destroyed, and isOpen can see that from outside.
TEST(ProtocolReader, HolderHandsOverEverythingOnce) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  LiveReader login;
  ASSERT_EQ(login.Init(), 1);
  MediaDataHolder& from = *login.pMediaDataHolder;
  EXPECT_FLOAT_EQ(from.pMediaDataRec->ftImgTC_FrameRate, 1.0f);
  ASSERT_TRUE(from.pMediaDataRec->hRemoveEvent);
  ASSERT_EQ(from.AllocVideoBuffer(), 1);
  from.pMediaDataRec->hCmdSocket = pair[0];
  from.pMediaDataRec->wWebServer = 39;
  // The address is kept to show later that the event itself changed hands. An equal copy would sit
  // at another address.
  platform::Event* removeEvent = from.pMediaDataRec->hRemoveEvent.get();

  {
    Channel channel;
    ASSERT_EQ(channel.holder().CopyFrom(from), 1);
    MediaDataRec& rec = *channel.holder().pMediaDataRec;
    EXPECT_EQ(rec.wWebServer, 39);
    EXPECT_EQ(rec.hCmdSocket, pair[0]);
    EXPECT_EQ(rec.hRemoveEvent.get(), removeEvent);
    EXPECT_TRUE(channel.holder().pVideoDataRec);
    EXPECT_FALSE(from.pMediaDataRec);  // the login reader owns nothing now
    EXPECT_FALSE(from.pVideoDataRec);
    // Clearing and closing the emptied holder must leave alone what it gave away. If it still held
    // the socket number, pair[0] would be closed here under the channel that now owns it.
    from.Clear();
    EXPECT_EQ(from.Close(), 0);  // no session, nothing to close
    EXPECT_TRUE(isOpen(pair[0]));
  }
  // The channel's destruction closed the socket it took over.
  EXPECT_FALSE(isOpen(pair[0]));
  // No holder was given this end, so the test closes it. Closing pair[0] here too would be a
  // second close of the same number.
  close(pair[1]);
}

TEST(ProtocolReader, InterleavedPacketKinds) {
  struct Case {
    uint8_t media;
    std::vector<uint8_t> bytes;
    int result;
    uint32_t length;
    uint8_t kind;
  };
  // The length is the big-endian pair after the channel byte: 01 02 gives 0x102, or 258. When the
  // data does not begin with '$', the length is the count of bytes before the next '$', or the
  // whole input if there is none, so both RTSP rows give 4. Channel 6, a zero length and a header
  // of three bytes are refused with 0.
  const Case cases[] = {
      {kMediaVideo, {'$', 0, 0x01, 0x02}, 1, 0x102, kPacketVideo},
      {kMediaVideo, {'$', 1, 0x00, 0x10}, 1, 0x10, kPacketOther},
      {kMediaVideoAudio, {'$', 2, 0x00, 0x08}, 1, 8, kPacketAudio},
      {kMediaVideoAudio, {'$', 3, 0x00, 0x08}, 1, 8, kPacketOther},
      {kMediaAudio, {'$', 0, 0x00, 0x08}, 1, 8, kPacketAudio},
      {kMediaVideo, {'R', 'T', 'S', 'P', '$', 0, 0, 1}, 1, 4, kPacketBeforeMarker},
      {kMediaVideo, {'R', 'T', 'S', 'P'}, 1, 4, kPacketBeforeMarker},
      {kMediaVideo, {'$', 6, 0x00, 0x08}, 0, 0, 0},
      {kMediaVideo, {'$', 0, 0x00, 0x00}, 0, 0, 0},
      {kMediaVideo, {'$', 0, 0x00}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Channel ch;
    ch.rec->bMedia = c.media;
    uint32_t length = 0;
    int result =
        ch.reader.GetAudioId(c.bytes.data(), uint32_t(c.bytes.size()), ch.holder(), &length);
    EXPECT_EQ(result, c.result) << int(c.bytes[1]);
    // A refused packet is checked by its result alone; the zeros in those rows just fill the
    // fields.
    if (result == 1) {
      EXPECT_EQ(length, c.length);
      EXPECT_EQ(ch.rec->bPacketKind, c.kind);
    }
  }
}

TEST(ProtocolReader, InterleavedChannelsOfEveryMediaMode) {
  // Per mode, the kind of channels 0 to 5: V video, A audio, O control; '-' the
  // kind left as it was (a mode the reader does not know).
  struct Mode {
    uint8_t media;
    const char* kinds;
  };
  const Mode modes[] = {
      {kMediaVideo, "VOOOOO"},
      {kMediaVideoAudio, "VOAOOO"},
      {kMediaAudio, "AOOOOO"},
      {7, "------"},
  };
  // The value has to differ from the packet kinds the reader can set, or a kind left alone would
  // look like one that was written.
  constexpr uint8_t kUntouched = 77;
  for (const Mode& m : modes) {
    for (uint8_t channel = 0; channel < 6; ++channel) {
      SCOPED_TRACE(testing::Message() << "mode " << int(m.media) << " channel " << int(channel));
      Channel ch;
      ch.rec->bMedia = m.media;
      ch.rec->bPacketKind = kUntouched;
      // With the three ids at -1, the checks below show both that the right id took the channel
      // number and that the other two were not written.
      ch.rec->nVideoChannelId = ch.rec->nAudioChannelId = ch.rec->nCtrlChannelId = -1;
      const uint8_t bytes[] = {'$', channel, 0x00, 0x08};
      uint32_t length = 0;
      // Mode 7 also returns 1 with the right length, although neither the kind nor an id is set.
      ASSERT_EQ(ch.reader.GetAudioId(bytes, sizeof bytes, ch.holder(), &length), 1);
      EXPECT_EQ(length, 8u);
      const char kind = m.kinds[channel];
      EXPECT_EQ(ch.rec->bPacketKind, kind == 'V'   ? kPacketVideo
                                     : kind == 'A' ? kPacketAudio
                                     : kind == 'O' ? kPacketOther
                                                   : kUntouched);
      EXPECT_EQ(ch.rec->nVideoChannelId, kind == 'V' ? channel : -1);
      EXPECT_EQ(ch.rec->nAudioChannelId, kind == 'A' ? channel : -1);
      EXPECT_EQ(ch.rec->nCtrlChannelId, kind == 'O' ? channel : -1);
    }
  }
}

TEST(ProtocolReader, RateReportUsesTheLastOtherChannel) {
  Channel ch;
  ch.rec->bMedia = kMediaVideoAudio;
  uint32_t length = 0;
  // In video and audio mode, channels 1 and 3 both count as other packets, and each one read
  // replaces the channel remembered before it. The report therefore goes out on channel 3.
  const uint8_t one[] = {'$', 1, 0, 4}, three[] = {'$', 3, 0, 4};
  ch.reader.GetAudioId(one, 4, ch.holder(), &length);
  ch.reader.GetAudioId(three, 4, ch.holder(), &length);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ch.rec->hVideoSocket = pair[0];
  // The fractions are cut off, not rounded: 12.9 is reported as 12 and 345.6 as 345.
  ch.rec->ftImgTC_FrameRate = 12.9f;
  ch.rec->ftImgTC_BitRate = 345.6f;
  ASSERT_EQ(ch.reader.SendRateReport(ch.holder()), 1);
  char got[64];
  ssize_t n = recv(pair[1], got, sizeof got, 0);
  const char text[] = "FR:12;DR:345kbps;";
  // The packet is '$', the channel, two length bytes and the text with its terminating zero: 17
  // characters and the zero make 18, so 22 bytes in total. The first piece needs its explicit size
  // of 3, since it ends in a zero byte that would otherwise be lost.
  std::string expected =
      std::string("$\x03\x00", 3) + char(sizeof text) + std::string(text, sizeof text);
  EXPECT_EQ(std::string(got, n > 0 ? size_t(n) : 0), expected);
  close(pair[1]);
}

TEST(ProtocolReader, SequenceStepWithoutSessionSendsNothing) {
  // One second of the sequence passes in 1 ms at this scale, so the real sleep of 5 ms below is
  // enough to make the step due.
  platform::setTimeScale(1000.0);
  Channel ch;
  ch.rec->wWebServer = 45;
  ch.rec->bSingleSequenceOn = 1;
  ch.rec->nSingleSequenceSeconds = 1;
  EXPECT_EQ(ch.reader.SetVideoChannel(ch.holder()), 1);  // first call starts the watch
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ch.rec->nDevcmdCutMode = 0;
  ch.rec->nMultiSubChannel = 4;
  EXPECT_EQ(ch.reader.SetVideoChannel(ch.holder()), 0);  // due, but no RTSP session
  EXPECT_EQ(ch.rec->nDevcmdCutMode, 0);
  // The scale is shared by the whole process and must go back for later tests. The checks above
  // are EXPECTs, so a failing one does not return before this line.
  platform::setTimeScale(1.0);
}

TEST(ProtocolReader, Mpeg4FrameTypeFromTheVopHeader) {
  Channel ch;
  ch.rec->bStreamFormat = kStreamMpeg4;
  // The frame type is in the top two bits of the byte after 00 00 01 B6: 0x10 begins with 00 for
  // intra, 0x50 with 01 for predicted. In this buffer the code begins at offset 5, behind another
  // start code, so the probe has to search on.
  const uint8_t intra[] = {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB6, 0x10};
  const uint8_t predicted[] = {0, 0, 1, 0xB6, 0x50};
  const uint8_t none[] = {0, 0, 1, 0xB3, 0, 0};
  EXPECT_EQ(LiveReader::ProbeFrameType(intra, sizeof intra, ch.holder()), 1);
  EXPECT_EQ(ch.rec->bFrameType, 1);
  EXPECT_EQ(LiveReader::ProbeFrameType(predicted, sizeof predicted, ch.holder()), 1);
  EXPECT_EQ(ch.rec->bFrameType, 2);
  EXPECT_EQ(LiveReader::ProbeFrameType(none, sizeof none, ch.holder()), 0);
  // A VOP start code in the last four bytes has no header byte to read.
  const uint8_t cut[] = {0, 0, 1, 0xB6};
  EXPECT_EQ(LiveReader::ProbeFrameType(cut, sizeof cut, ch.holder()), 0);
}

// A frame the RTSP session object assembled: taken when it fits the frame area,
// with the key-frame flags the RTP receivers would set for it.
TEST(ProtocolReader, RtspSessionFrameIsAdopted) {
  struct Case {
    uint8_t format;
    std::vector<uint8_t> frame;
    uint32_t length;  // announced length
    uint8_t ready;
    uint8_t key;
  };
  const std::vector<uint8_t> mpeg4Intra = {0, 0, 1, 0xB6, 0x10, 0, 0, 0};
  const std::vector<uint8_t> mpeg4Predicted = {0, 0, 1, 0xB6, 0x50, 0, 0, 0};
  const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xDB, 0, 0, 0, 0};
  const Case cases[] = {
      {kStreamMpeg4, mpeg4Intra, 8, 1, 1},
      {kStreamMpeg4, mpeg4Predicted, 8, 1, 0},
      {kStreamMjpeg, jpeg, 8, 1, 1},
      // A frame that fills the area exactly is still taken; a longer one is not.
      {kStreamMjpeg, jpeg, kVideoFrameArea, 1, 1},
      {kStreamMjpeg, jpeg, kVideoFrameArea + 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.format) << "/" << c.length);
    Channel ch;
    ASSERT_EQ(ch.holder().CreateRtsp(), 1);
    CRtsp& rtsp = *ch.holder().pRtsp;
    std::vector<uint8_t> frame = c.frame;
    // The record takes over this pointer, as the check on pCurrVideoRec shows. The two
    // kVideoFrameArea rows announce far more than the eight bytes held here, so they rely on the
    // frame not being copied.
    rtsp.pFrameData = frame.data();
    rtsp.dwFrameLen = c.length;
    rtsp.dwRecvLen = c.length;
    rtsp.bFrameStart = 1;
    rtsp.bFrameComplete = 1;
    rtsp.bPayloadType = 96;
    ch.rec->bStreamFormat = c.format;
    // The value 7 is neither of the expected results, so a key flag of 0 is seen to be written and
    // not just left over.
    ch.rec->bAudioOn = ch.rec->bVideoFlag = 7;
    // The call returns 1 for the frame that is too long as well. Whether a frame was taken shows
    // in bImageFrameReady, not in the result.
    EXPECT_EQ(ch.reader.LoadRtspFrame(ch.holder()), 1);
    EXPECT_EQ(ch.rec->bImageFrameReady, c.ready);
    if (c.ready) {
      EXPECT_EQ(ch.rec->pCurrVideoRec, frame.data());
      EXPECT_EQ(ch.rec->dwImageStrmLen, c.length);
      EXPECT_EQ(ch.rec->bVideoFlag, c.key);
      EXPECT_EQ(ch.rec->bAudioOn, c.key);
    } else {
      EXPECT_EQ(ch.rec->dwImageCount, 0u);
    }
    // The vector is declared after ch and so is destroyed first. The session must not be left
    // pointing to bytes that are gone.
    rtsp.pFrameData = nullptr;
  }
}

}  // namespace
}  // namespace streamcore
