/*
 * Implements what readers of the different families share: setting up the holder and translator,
 * cancelling, rate figures, frame typing and the hand-over to the recording functions. The state
 * of the stream lives in the MediaDataRec of the holder passed to each call, while the callback
 * and the cancel events belong to the reader. ProbeFrameType stores the frame type that
 * UpdateFrameRate reads, so a picture must be probed before it is rate-limited. The recording
 * calls take a writer state out of the record, work on it and store it back.
 */
#include "streamcore/protocol/base/live_reader.h"

#include <algorithm>
#include <initializer_list>
#include <new>

#include "decoders/h264/h264_frame_type.h"
#include "decoders/mpeg4/mpeg4_frame_type.h"
#include "streamcore/protocol/base/byte_util.h"
#include "streamcore/protocol/base/device_types.h"
#include "streamcore/recfile/recfile.h"

namespace streamcore {

namespace {

// How far past its due time a picture may come before the limiter stops
// catching up and starts its spacing again from that picture.
constexpr uint32_t kLimiterLagMs = 1000;

}  // namespace

LiveReader::LiveReader() = default;
LiveReader::~LiveReader() {
  // The translator refers to the holder's reader; it goes first.
  pCommandTranslator.reset();
  pMediaDataHolder.reset();
}

// Takes ownership of both objects in any case. The members are replaced only after Alloc and
// Prepare have both returned 1; on an earlier return the two arguments are freed and the reader
// keeps what it had. pOwner is set after these calls, so neither may count on it.
int LiveReader::initWith(std::unique_ptr<MediaDataHolder> holder,
                         std::unique_ptr<CommandTranslator> translator) {
  if (!holder || !translator) return 0;
  if (holder->Alloc() != 1) return 0;
  if (translator->Prepare() != 1) return 0;
  holder->pOwner = this;
  translator->pOwner = this;
  pMediaDataHolder = std::move(holder);
  pCommandTranslator = std::move(translator);
  return 1;
}

int LiveReader::Init() {
  return initWith(std::make_unique<MediaDataHolder>(), std::make_unique<CommandTranslator>());
}

int LiveReader::IsFrameStart(const uint8_t* buffer, size_t length) {
  if (!buffer || length < 4) return 0;
  // The first byte lands in the top bits, so the constants below read in stream order.
  uint32_t head = common::getBe32(buffer);
  for (uint32_t jpeg : {0xFFD8FFE0u, 0xFFD8FFDBu, 0xFFD8FFC4u, 0xFFD8FFC0u, 0xFFD8FFFEu}) {
    if (head == jpeg) return 1;
  }
  // Bytes 00 00 01 followed by any byte: a three-byte start code with its type byte. The next test
  // takes the four-byte form 00 00 00 01.
  if (head >= 0x100 && head <= 0x1FF) return 1;
  if (head == 1) return 1;
  // Bits 8 to 11 may hold any value in a legacy head: 0xE301 becomes 0xE001 and matches. The upper
  // 16 bits must be zero.
  uint32_t legacy = head & ~0x0F00u;
  return (legacy == 0xE001 || legacy == 0xD001 || legacy == 0xC001) ? 1 : 0;
}

int LiveReader::SetCallback(ReaderProgressProc callback, uintptr_t user) {
  pfnCallback = callback;
  dwCallbackUser = user;
  return 1;
}

ReaderProgressProc LiveReader::GetCallback() {
  return pfnCallback;
}

int LiveReader::CallCallback(intptr_t a, intptr_t b, intptr_t c) {
  // The callback's own result is dropped, and a reader without a callback also reports 1.
  if (pfnCallback) pfnCallback(a, b, c, dwCallbackUser);
  return 1;
}

// Polls without blocking. Seeing the cancel also sets the done event, which is what CancelAndWait
// waits for, so a long-running worker has to call this regularly. The flag is written only on a
// cancel; the caller must clear it beforehand.
int LiveReader::IsCancelled(int* flag) {
  if (!hCancelEvent.wait(0)) return 0;
  if (flag) *flag = 1;
  hCancelDoneEvent.set();
  return 1;
}

int LiveReader::Cancel(int on) {
  if (on == 1) hCancelEvent.set();
  return 1;
}

// Gives 1 once the worker has noticed the cancel through IsCancelled, 0 when the wait runs out.
// Calling it on the thread that does the polling would only sit out the full wait. Any value of
// `on` but 1 returns at once and does not withdraw an earlier cancel.
int LiveReader::CancelAndWait(int on) {
  if (on != 1) return 1;
  hCancelEvent.set();
  return hCancelDoneEvent.wait(kCancelWaitMs) ? 1 : 0;
}

// 0 covers several cases: another path index, no status record, or a state byte above 4.
int LiveReader::GetRemoteStatus(int pathIndex, MediaDataHolder& holder) {
  if (pathIndex != 2 && pathIndex != 3) return 0;
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec || !rec->pRemoteStatus) return 0;
  switch (rec->pRemoteStatus[0]) {
    case 1:
      return -2;
    case 0:
    case 2:
    case 3:
    case 4:
      return -1;
    default:
      return 0;
  }
}

int LiveReader::UsesRtsp(const MediaDataHolder& holder) {
  return holder.pMediaDataRec && holder.pMediaDataRec->bUseRtsp == 1 ? 1 : 0;
}

// Returns 1 when the picture is to be delivered and 0 when the limiter holds it back or there is
// no record. Limits of 28 and more skip the spacing and only count pictures.
int LiveReader::UpdateFrameRate(MediaDataHolder& holder) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec) return 0;
  // Zero means no limit was set. Replacing it also keeps the division for the period below from
  // dividing by zero.
  if (rec->dwFrameRate == 0) rec->dwFrameRate = 30;
  if (rec->dwFrameRate < 28) {
    if (rec->dwLastKeptTime == 0) {
      rec->dwLastKeptTime = rec->dwImageTimeStamp;
    } else {
      uint32_t period = 1000 / rec->dwFrameRate;
      uint32_t distance = rec->dwImageTimeStamp - rec->dwLastKeptTime;
      // These frames pass even before their due time and restart the spacing. Other formats, such
      // as MJPEG, have no such exception and go by time alone.
      bool keyFrame =
          (rec->bStreamFormat == kStreamH264 && (rec->bFrameType == 1 || rec->bFrameType == 3)) ||
          (rec->bStreamFormat == kStreamMpeg4 && rec->bFrameType == 1);
      // A device whose clock is set (the engine's own clock dialogue at login,
      // a time server) moves its stream times by hours. Counting on by one
      // period from the last kept time would then pass every picture for hours
      // after a jump forward, and for good after a jump back, where the
      // unsigned distance is huge. A picture that runs backward, or comes a
      // second or more past its due time, starts the spacing again; a time
      // stamp that wraps past zero still runs forward.
      const bool backward = distance > UINT32_MAX / 2;
      // With a limit of 10 the period is 100 ms, so a distance of 1100 ms or more restarts the
      // spacing.
      const bool farBehind = !backward && distance >= period + kLimiterLagMs;
      if (keyFrame || backward || farBehind) {
        rec->dwLastKeptTime = rec->dwImageTimeStamp;
      } else if (distance >= period) {
        // Advancing by the period, not to the picture's own time, holds the average rate. With a
        // limit of 10, pictures 40 ms apart and the last kept at 1000, the picture at 1120 is kept
        // and 1100 stored, so 1200 is kept next. Storing 1120 would delay that to 1240.
        rec->dwLastKeptTime += period;
      } else {
        return 0;
      }
    }
  }
  // Held pictures have returned already, so this counts delivered ones only.
  rec->ftFrameCount += 1.0f;
  if (!rec->swFrameRate.started()) {
    rec->swFrameRate.Elapsed(1);
    return 1;
  }
  uint32_t elapsed = rec->swFrameRate.Elapsed(0);
  if (elapsed < 1000) return 1;
  // The window is at least 1000 ms long, so the divisor is never zero: 15 pictures in 1050 ms give
  // about 14.3.
  rec->ftFrameRate = rec->ftFrameCount * 1000.0f / static_cast<float>(elapsed);
  rec->ftFrameCount = 0;
  rec->swFrameRate.Elapsed(1);
  return 1;
}

int LiveReader::UpdateBitRate(MediaDataHolder& holder) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec) return 0;
  if (!rec->swBitRate.started()) {
    rec->swBitRate.Elapsed(1);
    return 1;
  }
  uint32_t elapsed = rec->swBitRate.Elapsed(0);
  if (elapsed < 1000) return 1;
  // The division is done in integers before the conversion, so fractions are cut off: 25 images in
  // 1040 ms give 24. Likewise 250000 bytes in 1000 ms give 1953 kbit/s.
  rec->ftImgTC_FrameRate = static_cast<float>(rec->dwImageCount * 1000u / elapsed);
  rec->ftImgTC_BitRate = static_cast<float>(((rec->dwByteCount * 1000u / elapsed) * 8u) / 1024u);
  rec->dwImageCount = 0;
  rec->dwByteCount = 0;
  rec->swBitRate.Elapsed(1);
  return 1;
}

// When the scan finds no type, the result is 0 and bFrameType keeps the value of an earlier frame.
int LiveReader::ProbeFrameType(const uint8_t* frame, uint32_t length, MediaDataHolder& holder) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec || !frame) return 0;
  if (rec->bStreamFormat == kStreamMpeg4) {
    uint8_t type = 0;
    if (!mpeg4scan::GetMpeg4FrameType(frame, length, &type)) return 0;
    rec->bFrameType = type;
    return 1;
  }
  if (rec->bStreamFormat == kStreamH264) {
    uint8_t type = 0;
    if (!h264scan::GetH264FrameType(frame, length, &type)) return 0;
    rec->bFrameType = type;
    // Only the first parameter sets are kept; later ones do not replace them. If the allocation
    // fails the pointer stays null, so the next such frame tries again, and the probe still
    // succeeds.
    if (type == 3 && !rec->pParamSetFrame && length > 0) {
      rec->pParamSetFrame.reset(new (std::nothrow) uint8_t[length]);
      if (rec->pParamSetFrame) {
        std::copy(frame, frame + length, rec->pParamSetFrame.get());
        rec->dwParamSetLen = length;
      }
    }
    return 1;
  }
  // Other formats are accepted without touching bFrameType.
  return 1;
}

int LiveReader::RecordWrite(int, int streamFile, int indexFile, int groupFile,
                            MediaDataHolder& holder) {
  if (!holder.pMediaDataRec) return 0;
  MediaDataRec& rec = *holder.pMediaDataRec;
  recfile::RecordWriterState state = recfile::recordStateOf(rec);
  const recfile::RecordFrameSource frame =
      recfile::recordSourceOf(rec, static_cast<int>(GetProtocolFamily(rec.wWebServer)));
  const int result = recfile::recordWrite(streamFile, indexFile, groupFile, state, frame);
  // A failed write leaves the record's writer state as it was before the call.
  if (result) recfile::storeRecordState(rec, state);
  return result;
}

int LiveReader::RecordSwitch(int groupFile, MediaDataHolder& holder) {
  if (!holder.pMediaDataRec) return 0;
  MediaDataRec& rec = *holder.pMediaDataRec;
  recfile::RecordWriterState state = recfile::recordStateOf(rec);
  const int result = recfile::recordSwitch(groupFile, state);
  // Unlike in RecordWrite and RecordEnd, the state is stored whatever the result, so changes made
  // by a failed switch stay in the record.
  recfile::storeRecordState(rec, state);
  return result;
}

int LiveReader::RecordEnd(int streamFile, int groupFile, MediaDataHolder& holder) {
  if (!holder.pMediaDataRec) return 0;
  MediaDataRec& rec = *holder.pMediaDataRec;
  recfile::RecordWriterState state = recfile::recordStateOf(rec);
  // The time stamp of the record's current picture is passed along as the closing time.
  const int result = recfile::recordEnd(streamFile, groupFile, state, rec.dwImageTimeStamp);
  if (result) recfile::storeRecordState(rec, state);
  return result;
}

}  // namespace streamcore
