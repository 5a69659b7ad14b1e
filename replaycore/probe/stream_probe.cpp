/*
 * Scans frame data for MPEG-4 or H.264 start codes and reports picture size, picture type and
 * embedded time stamps. Each probe slides a window over the bytes and looks at the byte that
 * follows 00 00 01. Sizes come from a decoder that is created and deleted within the call. Outputs
 * are written as they are met, so a return of 0 can leave some filled. ProbeMpeg4Frame answers 1
 * on success; the other two return an offset into the data.
 */
#include "replaycore/probe/stream_probe.h"

#include "common/byte_order.h"
#include "decoders/h264/h264_frame_type.h"
#include "decoders/h264/slicedec.h"
#include "decoders/mpeg4/visualdec.h"

namespace replaycore {
namespace {

constexpr size_t kMpeg4MinimumLength = 5;
constexpr size_t kMpeg4TimeMinimumLength = 1024;
constexpr size_t kH264MinimumLength = 64;
constexpr uint8_t kVideoObject = 0x00;
constexpr uint8_t kUserData = 0xB2;
constexpr uint8_t kVop = 0xB6;
constexpr uint16_t kMarkTime = 0x0F01;
constexpr uint16_t kMarkFrameTime = 0x0F06;
constexpr uint16_t kMarkFrameTime2 = 0x0F09;
constexpr uint16_t kMarkTimeWithCode = 0x0F07;
constexpr uint16_t kMarkFrameTime3 = 0x0F0C;

// Accepts 00 00 01 followed by 00 to 0F or B0 to BF: 00 00 01 B6 passes, 00 00 01 20 does not.
bool beginsMpeg4(const uint8_t* d, size_t n) {
  if (n < 4 || d[0] != 0 || d[1] != 0 || d[2] != 1) return false;
  return d[3] <= 0x0F || (d[3] >= 0xB0 && d[3] <= 0xBF);
}

void setTime(uint32_t seconds, uint32_t microseconds, platform::SystemTime* time,
             uint32_t* milliseconds) {
  if (time)
    *time = platform::fromUnixSeconds(seconds, static_cast<uint16_t>(microseconds / 1000 % 1000));
  if (milliseconds) *milliseconds = streamTimeMilliseconds(seconds, microseconds);
}

// Size of a video object layer through a short-lived decoder.
bool mpeg4Size(const uint8_t* from, size_t length, uint16_t* width, uint16_t* height) {
  CMPEG4Ipp5Dec* dec = nullptr;
  if (CMPEG4Ipp5Dec::Create(&dec) != 1) return false;
  const bool got = dec->GetRes(from, static_cast<uint32_t>(length), width, height) == 1;
  CMPEG4Ipp5Dec::Delete(&dec);
  return got;
}

}  // namespace

H264DecoderHolder::~H264DecoderHolder() {
  CH264Ipp5Dec::Delete(&decoder);
}

// Counts the distance from the epoch on either side: 2 s and 500,000 microseconds after it give
// 2500, and so does a seconds value 2 before it. The product wraps in 32 bits beyond 4,294,967 s,
// about 49.7 days, so the result is no absolute time.
uint32_t streamTimeMilliseconds(uint32_t seconds, uint32_t microseconds) {
  const uint32_t span =
      seconds > kStreamTimeEpoch ? seconds - kStreamTimeEpoch : kStreamTimeEpoch - seconds;
  return span * 1000 + microseconds / 1000;
}

int ProbeMpeg4Frame(const uint8_t* data, size_t length, uint16_t* width, uint16_t* height,
                    uint8_t* type, uint8_t* found) {
  if (!data || length < kMpeg4MinimumLength || !beginsMpeg4(data, length)) return 0;
  const bool wantSize = width || height;
  // The scan begins behind the leading start code: data that opens with a
  // picture and no video object is no frame the recorders send.
  uint32_t window = 0xFFFFFFFF;
  for (size_t i = 4; i < length; ++i) {
    // Tested before data[i] enters the window, so on a hit data[i] is the byte behind 00 00 01 and
    // the start code begins at i - 3.
    const bool startCode = (window & 0xFFFFFF) == 0x000001;
    window = (window << 8) | data[i];
    if (!startCode) continue;
    if (data[i] == kVideoObject && wantSize) {
      const bool got = mpeg4Size(data + i - 3, length - (i - 3), width, height);
      // When only the size is wanted the search ends here, without setting found. Otherwise it
      // goes on to the picture for its type.
      if (!type && got) return 1;
      i += 8;
      // Clearing the window after a jump keeps bytes from before and after the gap from joining
      // into a false start code.
      window = 0xFFFFFFFF;
      continue;
    }
    if (data[i] == kVop) {
      if (i + 1 >= length) return 0;
      // The top two bits hold the MPEG-4 coding type, reported plus one: 00 (I) gives 1, 01 (P)
      // gives 2, 10 (B) gives 3. A byte of 0x50 gives 2.
      if (type) *type = static_cast<uint8_t>((data[i + 1] >> 6) + 1);
      if (found) *found = 1;
      return 1;
    }
  }
  return 0;
}

int ProbeMpeg4FrameTime(const uint8_t* data, size_t length, uint16_t* width, uint16_t* height,
                        uint8_t* type, uint32_t* streamWord, uint8_t* pictureFlag,
                        platform::SystemTime* time, uint32_t* milliseconds) {
  if (!data || length < kMpeg4TimeMinimumLength || !beginsMpeg4(data, length)) return 0;
  // Stays at this value unless a frame-time mark is met, so a caller can tell that no word was
  // read.
  if (streamWord) *streamWord = 0xFFFFFFFF;
  const bool wantSize = width || height;
  uint32_t window = 0xFFFFFFFF;
  for (size_t i = 4; i < length; ++i) {
    const bool startCode = (window & 0xFFFFFF) == 0x000001;
    window = (window << 8) | data[i];
    if (!startCode) continue;
    const uint8_t value = data[i];
    if (value == kUserData && i + 3 <= length) {
      const uint16_t mark = common::getBe16(data + i + 1);
      if (mark == kMarkTime && i + 11 <= length) {
        setTime(common::getBe32(data + i + 3), common::getBe32(data + i + 7), time, milliseconds);
        // The mark and two 32-bit numbers take 10 bytes, so i lands on the last of them and the
        // loop steps past it. The scan goes on because the picture is still to come.
        i += 10;
        window = 0xFFFFFFFF;
        continue;
      }
      if ((mark == kMarkFrameTime || mark == kMarkFrameTime2) && i + 15 <= length) {
        // A frame-time mark ends the scan with flag 0 and the offset behind its record; a picture
        // ends it with flag 1.
        if (pictureFlag) *pictureFlag = 0;
        if (streamWord) *streamWord = common::getBe32(data + i + 3);
        setTime(common::getBe32(data + i + 7), common::getBe32(data + i + 11), time, milliseconds);
        return static_cast<int>(i + 15);
      }
    } else if (value == kVideoObject && wantSize) {
      mpeg4Size(data + i - 3, length - (i - 3), width, height);
      i += 8;
      window = 0xFFFFFFFF;
      // The skip can pass the end, so the offset is held to the length: a code at 1020 in 1024
      // bytes gives 1024, not 1028.
      if (!type) return static_cast<int>(i < length ? i : length);
    } else if (value == kVop) {
      if (i + 1 >= length) return 0;
      if (type) *type = static_cast<uint8_t>((data[i + 1] >> 6) + 1);
      if (pictureFlag) *pictureFlag = 1;
      return static_cast<int>(i + 1);
    }
  }
  return 0;
}

int ProbeH264Frame(H264DecoderHolder& holder, const uint8_t* data, size_t length, uint16_t* width,
                   uint16_t* height, uint8_t* type, uint32_t* streamWord, uint8_t* pictureFlag,
                   platform::SystemTime* time, uint32_t* milliseconds, uint16_t* word,
                   uint32_t* offset) {
  if (!data || length < kH264MinimumLength || data[0] != 0 || data[1] != 0 || data[2] != 0 ||
      data[3] != 1)
    return 0;
  if (streamWord) *streamWord = 0xFFFFFFFF;
  if (word) *word = 2;
  size_t pictureStart = 0;
  bool pictureStarted = false;
  const bool wantSize = width || height;
  uint32_t window = 0xFFFFFFFF;
  for (size_t i = 0; i < length; ++i) {
    const bool startCode = (window & 0xFFFFFF) == 0x000001;
    window = (window << 8) | data[i];
    if (!startCode) continue;
    // The low five bits are the NAL unit type: 0x67 gives 7, a sequence parameter set, and 0x65
    // gives 5, an IDR slice. H.264 leaves types 30 and 31 unspecified, and here they carry the
    // time marks.
    const uint8_t nal = data[i] & 0x1F;
    if ((nal == 30 || nal == 31) && i + 3 <= length) {
      const uint16_t mark = common::getBe16(data + i + 1);
      if (mark == kMarkTimeWithCode && i + 16 <= length) {
        // This word is read little-endian, unlike the big-endian mark and times around it.
        if (word) *word = common::getLe16(data + i + 4);
        const uint32_t seconds = common::getBe32(data + i + 8),
                       micro = common::getBe32(data + i + 12);
        if (seconds != 0 && micro != 0) setTime(seconds, micro, time, milliseconds);
        i += 15;
        window = 0xFFFFFFFF;
        continue;
      }
      if ((mark == kMarkFrameTime || mark == kMarkFrameTime3) && i + 16 <= length) {
        if (pictureFlag) *pictureFlag = 0;
        if (streamWord) *streamWord = common::getBe32(data + i + 4);
        const uint32_t seconds = common::getBe32(data + i + 8),
                       micro = common::getBe32(data + i + 12);
        if (seconds != 0 && micro != 0) setTime(seconds, micro, time, milliseconds);
        if (offset) *offset = static_cast<uint32_t>(i + 16);
        return static_cast<int>(i + 16);
      }
      continue;
    }
    // A slice or a sequence parameter set starts the picture data (its start
    // code included).
    if ((nal == 1 || nal == 7) && !pictureStarted) {
      // Includes the extra zero of a four-byte start code: with i at 40, the picture starts at 36
      // if data[36] is 0, otherwise at 37.
      pictureStart = i >= 4 && data[i - 4] == 0 ? i - 4 : i - 3;
      pictureStarted = true;
      if (offset) *offset = static_cast<uint32_t>(pictureStart);
    }
    if (nal == 1 || nal == 5) {
      if (wantSize) {
        // Slicedec learns the size by decoding, so it gets the picture data to
        // the end, not just the parameter sets in front of the slice.
        const size_t from =
            pictureStarted ? pictureStart : (i >= 4 && data[i - 4] == 0 ? i - 4 : i - 3);
        if (CH264Ipp5Dec::Create(&holder.decoder) == 1 && holder.decoder)
          holder.decoder->GetInfo(data + from, static_cast<uint32_t>(length - from), width, height,
                                  nullptr);
        // Deleted after each size query, so the next Create does not meet a decoder left from this
        // frame.
        CH264Ipp5Dec::Delete(&holder.decoder);
      }
      if (type) {
        const size_t from = i >= 4 ? i - 4 : 0;
        uint8_t probed = 0;
        h264scan::GetH264FrameType(data + from, static_cast<uint32_t>(length - from), &probed);
        *type = probed;
      }
      if (pictureFlag) *pictureFlag = 1;
      return static_cast<int>(i + 1);
    }
  }
  return 0;
}

}  // namespace replaycore
