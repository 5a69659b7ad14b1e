// The binary devices' requests: the 96-byte request record, the picture
// adjustment in the devices' units, and the command translator that sends them.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "streamcore/protocol/base/byte_util.h"
#include "streamcore/protocol/binary/binary_live_reader.h"

namespace streamcore {

namespace {

constexpr uint32_t kWorkBuffer = 25000;
constexpr uint32_t kQueryTimeoutSec = 15;
constexpr uint32_t kSetTimeoutSec = 10;
constexpr uint32_t kPictureAnswerBytes = 3;
constexpr uint32_t kPictureRecordBytes = 4;

// The device's ranges of the three picture values; bytes 0, 1 and 3 of a record.
constexpr int kHueMin = -90, kHueMax = 90, kHueSpan = 180;
constexpr int kSaturationMax = 192;
constexpr int kBrightnessMin = 27, kBrightnessMax = 227, kBrightnessSpan = 200;

// Sends one request with the session token of the last login and waits for the answer. The record
// is used unchecked, so callers must test holder.pMediaDataRec first. `timeoutSec` is passed for
// both of the dialogue's time-outs.
int exchange(MediaDataHolder& holder, uint32_t type, const uint8_t* params, size_t paramLength,
             char* answer, uint32_t answerCap, uint32_t* answerLen, uint32_t timeoutSec) {
  uint8_t request[kBinaryRequestSize];
  BuildBinaryRequest(type, reinterpret_cast<const uint8_t*>(holder.pMediaDataRec->chSessionId),
                     params, paramLength, request);
  // A local reader, needed only because the request dialogue is a member of LiveReader.
  LiveReader requester;
  return requester.RequestAndRespondCmd(holder, reinterpret_cast<const char*>(request),
                                        kBinaryRequestSize, nullptr, 0, answer, answerCap,
                                        answerLen, timeoutSec, timeoutSec, 0);
}

}  // namespace

void BuildBinaryRequest(uint32_t type, const uint8_t* session, const uint8_t* params,
                        size_t paramLength, uint8_t (&out)[kBinaryRequestSize]) {
  // Clearing first makes a missing session, missing parameters and the unused rest go out as zeros
  // instead of stack contents.
  std::memset(out, 0, sizeof out);
  // sizeof counts the literal's terminating zero, so exactly the 12 bytes of baMagic are written.
  std::memcpy(out + offsetof(BinaryRequest, baMagic), kBinaryRequestMagic,
              sizeof kBinaryRequestMagic);
  common::putLe32(out + offsetof(BinaryRequest, baType), type);
  // A session given here must have 16 readable bytes, whatever the token's own length.
  if (session) std::memcpy(out + offsetof(BinaryRequest, baSession), session, 16);
  if (params)
    std::memcpy(out + offsetof(BinaryRequest, baParams), params,
                std::min<size_t>(paramLength, kBinaryParamBytes));
}

// Converts in place and leaves byte 2 alone. 50 percent each gives hue 50 * 180 / 100 - 90 = 0,
// saturation 96 and brightness 127. Input above 100 is held at the range's end: a hue of 200 would
// give 270 and becomes 90.
void PictureAdjustToDevice(uint8_t* record) {
  const int hue = std::clamp(record[0] * kHueSpan / 100 + kHueMin, kHueMin, kHueMax);
  const int saturation = std::clamp(record[1] * kSaturationMax / 100, 0, kSaturationMax);
  const int brightness = std::clamp(record[3] * kBrightnessSpan / 100 + kBrightnessMin,
                                    kBrightnessMin, kBrightnessMax);
  // Negative hues are stored in two's complement: 0 percent is -90 and goes out as byte 166.
  record[0] = static_cast<uint8_t>(static_cast<int8_t>(hue));
  record[1] = static_cast<uint8_t>(saturation);
  record[3] = static_cast<uint8_t>(brightness);
}

// The reverse conversion, with the hue read as a signed byte. Both directions drop fractions, so a
// value may come back one lower: saturation 33 becomes 63 for the device and 32 on return.
void PictureAdjustFromDevice(const uint8_t* answer, uint8_t* record) {
  const int hue = static_cast<int8_t>(answer[0]);
  record[0] = static_cast<uint8_t>((hue - kHueMin) * 100 / kHueSpan);
  record[1] = static_cast<uint8_t>(answer[1] * 100 / kSaturationMax);
  record[3] = static_cast<uint8_t>((answer[2] - kBrightnessMin) * 100 / kBrightnessSpan);
}

int BinaryCommandTranslator::SendRequest(MediaDataHolder& holder, int type, void* record,
                                         uint32_t* size) {
  if (!holder.pMediaDataRec || !record || !size || type < 0) return 0;
  std::unique_ptr<char[]> work(new (std::nothrow) char[kWorkBuffer]);
  if (!work) return 0;
  uint32_t got = 0;
  const int result = exchange(holder, static_cast<uint32_t>(type), nullptr, 0, work.get(),
                              kWorkBuffer, &got, kQueryTimeoutSec);
  // An exchange that succeeds but brings no bytes counts as a failure too.
  if (result != 1 || got == 0) return 0;
  auto* answer = reinterpret_cast<uint8_t*>(work.get());
  auto* out = static_cast<uint8_t*>(record);

  if (static_cast<uint32_t>(type) == kBinaryQueryPicture) {
    // Three values, converted into bytes 0, 1 and 3; byte 2 and the size stay.
    if (got < kPictureAnswerBytes || *size < kPictureRecordBytes) return 0;
    PictureAdjustFromDevice(answer, out);
    return 1;
  }
  if (static_cast<uint32_t>(type) == kBinaryScrambledQuery) {
    // XOR with the same key undoes the scrambling in place, before anything is copied to the
    // caller.
    for (uint32_t i = 0; i < got; ++i) answer[i] ^= kBinaryAnswerKey;
  }
  // `size` comes in as the room in the record and goes out as the bytes copied; an answer is
  // copied whole or not at all.
  if (got <= *size) {
    std::memcpy(out, answer, got);
    *size = got;
  }
  return 1;
}

int BinaryCommandTranslator::ParseAnswer(MediaDataHolder& holder, int type, const void* record,
                                         uint32_t size) {
  // Tested before the arguments, so other types succeed even with a null record.
  if (static_cast<uint32_t>(type) != kBinarySetPicture) return 1;
  if (!holder.pMediaDataRec || !record || size < kPictureRecordBytes) return 0;
  uint8_t values[kPictureRecordBytes];
  // The conversion works in place and the caller's record is const, so it runs on a copy.
  std::memcpy(values, record, sizeof values);
  PictureAdjustToDevice(values);
  // On the wire the three values stand together without the record's byte 2. The fourth is derived
  // from the converted brightness: 127 gives 90, and the maximum of 227 gives 160, which still
  // fits a byte.
  const uint8_t params[4] = {values[0], values[1], values[3],
                             static_cast<uint8_t>(values[3] * 90 / 127)};
  std::unique_ptr<char[]> work(new (std::nothrow) char[kWorkBuffer]);
  if (!work) return 0;
  uint32_t got = 0;
  // Only the dialogue's result counts; the answer's content and length are not looked at.
  return exchange(holder, kBinarySetPicture, params, sizeof params, work.get(), kWorkBuffer, &got,
                  kSetTimeoutSec) == 1
             ? 1
             : 0;
}

}  // namespace streamcore
