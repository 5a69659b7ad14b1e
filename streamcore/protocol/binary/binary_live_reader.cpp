// A binary device's login (a type-0 request with the account in its parameter
// text, a binary answer with the session token and the attached serial
// device) and its stream, which the recorders' record receive reads.
#include "streamcore/protocol/binary/binary_live_reader.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "streamcore/protocol/base/byte_util.h"
#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/base/socket_api.h"
#include "streamcore/protocol/dvr/record_receive.h"

namespace streamcore {

namespace {

constexpr uint32_t kLoginAnswer = 4096;
constexpr uint32_t kTimeoutSec = 15;
constexpr int kStreamConnectSec = 10;
constexpr int kStreamSendSec = 15;
constexpr char kClientVersion[] = "1.0.0.1";
constexpr uint32_t kDefaultBaudRate = 2400;

// The answer: the token (15 bytes), then from byte 16 the text "level;a;b;c;d;"
// with the device's type, and 28 bytes at the end that hold the lifetime and
// the video system in the last byte.
constexpr uint32_t kTokenBytes = 15;
// Byte 15, between the token and the text, is not read.
constexpr uint32_t kTextAt = 16;
constexpr uint32_t kTailBytes = 28;
// 16 + 28 = 44 bytes: with at least that many, the tail, which is read backwards from the end,
// cannot reach into the token.
constexpr uint32_t kMinLoginAnswer = kTextAt + kTailBytes;
constexpr size_t kMaxText = 127;

// Null when the holder belongs to another device family; Login and ParseDeviceInfo then give 0
// instead of writing into a foreign block.
BinaryFamilyConfig* familyConfig(MediaDataHolder& holder) {
  auto* binary = dynamic_cast<BinaryMediaDataHolder*>(&holder);
  return binary ? binary->pFamilyConfig.get() : nullptr;
}

// 1 to 3 pass unchanged, 0 becomes 1, and everything above 3 becomes 2.
int qualityDigit(uint8_t quality) {
  return quality >= 1 && quality <= 3 ? quality : quality == 0 ? 1 : 2;
}

// 1 asks for the large picture, 2 for the small one.
int resolutionDigit(uint8_t resolution) {
  return resolution == 1 || resolution == 3 ? 1 : 2;
}

// Plain function that ReceiveRecordFrame can take as a pointer. The static_cast is unchecked and
// holds because ComposeImageFrame passes its own object along with it; the virtual call still
// reaches an override in a derived reader.
int parseHeader2(LiveReader& reader, const uint8_t* data, uint32_t length,
                 MediaDataHolder& holder) {
  return static_cast<BinaryLiveReader&>(reader).ParseHeader2(data, length, holder);
}

}  // namespace

int ParseBinaryLoginAnswer(const uint8_t* body, uint32_t length, MediaDataRec& rec,
                           BinaryFamilyConfig& cfg) {
  if (!body || length < kMinLoginAnswer) return 0;
  // Searched in the whole body, not just in the text part. Only an answer with this word must end
  // in a valid video system letter.
  const bool named = memmem(body, length, "TYPE", 4) != nullptr;

  // Cleared first so that no byte of an earlier, longer token stays behind the 15 new ones; the
  // stream request copies 16 bytes from this field.
  std::memset(rec.chSessionId, 0, sizeof rec.chSessionId);
  std::memcpy(rec.chSessionId, body, kTokenBytes);

  char text[kMaxText + 1] = {};
  // At most 127 of the buffer's 128 zeroed bytes are filled, so sscanf finds a terminating zero.
  // In a short answer the copy also takes in tail bytes: with 60 bytes in all, 44 are copied and
  // the last 28 of them are the tail.
  std::memcpy(text, body + kTextAt, std::min<size_t>(length - kTextAt, kMaxText));
  int level = 0, v1 = 0, v2 = 0, v3 = 0, v4 = 0;
  // sscanf stops at the first part that is not a number, and only the fields read so far are
  // stored. The text "3;1;0;5;" gives 4: level 3, device type 1, second value 0, address 5, while
  // bLoginValue4 keeps its former value.
  const int fields = std::sscanf(text, "%d;%d;%d;%d;%d;", &level, &v1, &v2, &v3, &v4);
  if (fields >= 1) rec.dwLegacyUserLevel = static_cast<uint32_t>(level);
  if (fields >= 2) cfg.bSerialDeviceType = static_cast<uint8_t>(v1);
  if (fields >= 3) cfg.bLoginValue2 = static_cast<uint8_t>(v2);
  if (fields >= 4) cfg.bSerialAddress = static_cast<uint8_t>(v3);
  if (fields >= 5) cfg.bLoginValue4 = static_cast<uint8_t>(v4);
  // The answer's fields do not supply a baud rate, so each login sets both rates back to the
  // default.
  cfg.dwBaudRate = kDefaultBaudRate;
  cfg.dwBaudRate2 = kDefaultBaudRate;

  const uint8_t* end = body + length;
  // The tail is addressed from the end because the text before it varies in length. Its first 7
  // bytes are kept raw; the lifetime follows at 20 bytes before the end, little-endian and signed.
  std::memcpy(cfg.baLoginTail, end - 28, sizeof cfg.baLoginTail);
  const auto lifetime = static_cast<int32_t>(common::getLe32(end - 20));
  cfg.wTailValue1 = end[-11];
  cfg.wTailValue2 = end[-10];
  cfg.bTailValue3 = end[-8];
  // A failure here comes after the token, the text values and the tail were stored, so a caller
  // that gets 0 must not take the record and the family block as unchanged.
  if (named) {
    if (end[-1] == 'N') {
      rec.bVideoSystem = 0;
    } else if (end[-1] == 'P') {
      rec.bVideoSystem = 1;
    } else {
      return 0;
    }
  }
  // -1 means no limit and must skip the multiplication, which would make it -60.
  if (lifetime == -1) {
    cfg.nLifeTimeSeconds = -1;
  } else {
    // Minutes to seconds, in 64 bits because the product can exceed 32: 1440 gives 86400, while
    // anything from 35791395 minutes up is held at INT32_MAX.
    const int64_t seconds = int64_t{lifetime} * 60;
    cfg.nLifeTimeSeconds = seconds > INT32_MAX   ? INT32_MAX
                           : seconds < INT32_MIN ? INT32_MIN
                                                 : static_cast<int32_t>(seconds);
  }
  return 1;
}

// The holder type matters: familyConfig finds the family block only in a BinaryMediaDataHolder,
// and without it Login fails.
int BinaryLiveReader::Init() {
  return initWith(std::make_unique<BinaryMediaDataHolder>(),
                  std::make_unique<BinaryCommandTranslator>());
}

int BinaryLiveReader::Login(MediaDataHolder& holder) {
  if (!holder.pMediaDataRec || !familyConfig(holder)) return 0;
  MediaDataRec& rec = *holder.pMediaDataRec;
  char params[kBinaryParamBytes];
  // The fixed parts (version, five semicolons, three digits) take 15 characters. With 63 usable
  // ones, user and password together may have 48; longer ones fail the login rather than being
  // cut. The std::string copies give %s its terminating zero and live until the call ends.
  const int n = std::snprintf(params, sizeof params, "%s;%s;%s;%d;%d;%d", kClientVersion,
                              std::string(FieldText(rec.chUser)).c_str(),
                              std::string(FieldText(rec.chPassword)).c_str(), 1,
                              qualityDigit(rec.bQuality), resolutionDigit(rec.bResolution));
  // The text and its terminating zero must fit the request's parameter bytes.
  if (n < 0 || static_cast<size_t>(n) >= sizeof params) return 0;

  uint8_t request[kBinaryRequestSize];
  // No session exists yet, so the token bytes go out as zeros. The length includes the text's
  // terminating zero.
  BuildBinaryRequest(kBinaryLogin, nullptr, reinterpret_cast<const uint8_t*>(params),
                     static_cast<size_t>(n) + 1, request);
  std::unique_ptr<char[]> answer(new (std::nothrow) char[kLoginAnswer]);
  if (!answer) return 0;
  uint32_t length = 0;
  if (RequestAndRespondCmd(holder, reinterpret_cast<const char*>(request), kBinaryRequestSize,
                           nullptr, 0, answer.get(), kLoginAnswer, &length, kTimeoutSec,
                           kTimeoutSec, 0) != 1)
    return 0;
  // Must come before StartStream, which sends the token that this call stores in the record.
  if (ParseDeviceInfo(answer.get(), length, holder) != 1) return 0;
  return StartStream(holder);
}

int BinaryLiveReader::ParseDeviceInfo(const char* answer, uint32_t length,
                                      MediaDataHolder& holder) {
  BinaryFamilyConfig* cfg = familyConfig(holder);
  if (!holder.pMediaDataRec || !cfg || !answer) return 0;
  return ParseBinaryLoginAnswer(reinterpret_cast<const uint8_t*>(answer), length,
                                *holder.pMediaDataRec, *cfg);
}

int BinaryLiveReader::StartStream(MediaDataHolder& holder) {
  if (!holder.pMediaDataRec) return 0;
  MediaDataRec& rec = *holder.pMediaDataRec;
  SocketAPI api;
  // A copy, because bind writes the looked-up address back into it; sendto then uses that address
  // and the record keeps the configured host.
  std::string host(FieldText(rec.chHost));
  uint16_t localPort = 0;
  const int type = rec.bTransport == kTransportTcp ? kSocketTcp : kSocketUdp;
  // Local port 0 lets bind pick a random one. For TCP this call also connects, for UDP it only
  // prepares the socket, and the first packet is the request below.
  if (api.bind(rec.hVideoSocket, "", localPort, host, static_cast<uint16_t>(rec.dwPort), type,
               kStreamConnectSec, rec.nIsNATConn) != 1 ||
      !platform::net::setNonBlocking(rec.hVideoSocket)) {
    platform::net::closeSocket(rec.hVideoSocket);
    platform::net::closeSocket(rec.hAudioSocket);
    return 0;
  }
  uint8_t request[kBinaryRequestSize];
  BuildBinaryRequest(kBinaryStreamStart, reinterpret_cast<const uint8_t*>(rec.chSessionId), nullptr,
                     0, request);
  // A stream request that never left would leave a channel that waits for
  // pictures that cannot come: the login fails instead.
  const int sent = type == kSocketTcp
                       ? api.send(rec.hVideoSocket, request, kBinaryRequestSize, kStreamSendSec)
                       : api.sendto(rec.hVideoSocket, request, kBinaryRequestSize, host,
                                    static_cast<uint16_t>(rec.dwPort));
  // Anything but the full 96 bytes counts as failure; send gives the whole length or 0, and sendto
  // reports the bytes it sent.
  if (sent != static_cast<int>(kBinaryRequestSize)) {
    platform::net::closeSocket(rec.hVideoSocket);
    return 0;
  }
  return 1;
}

// Receiving is left to the shared record receive; this reader supplies only the parser for its own
// 32-byte picture header.
int BinaryLiveReader::ComposeImageFrame(MediaDataHolder& holder) {
  return ReceiveRecordFrame(*this, holder, &parseHeader2);
}

int BinaryLiveReader::ParseHeader2(const uint8_t* data, uint32_t length, MediaDataHolder& holder) {
  if (!holder.pMediaDataRec) return 0;
  return ParseBinaryPictureHeader(data, length, *holder.pMediaDataRec);
}

}  // namespace streamcore
