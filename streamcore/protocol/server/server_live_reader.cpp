/*
 * Logs in to a video server and passes its media on to the frame receivers. Login reads, adjusts
 * and writes back the encoder record unless told to keep it, then requests the stream, parses the
 * answer and starts the stream; the first failing step ends it with 0. The steps share the
 * channel's record and family block, so what the encoder choice stores there is in place when the
 * stream answer is interpreted.
 */
#include "streamcore/protocol/server/server_live_reader.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "streamcore/protocol/base/command_builder.h"
#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/server/legacy_packet_header.h"
#include "streamcore/protocol/server/server_encoder_config.h"
#include "streamcore/protocol/server/server_stages.h"

namespace streamcore {

namespace {

constexpr uint32_t kLoginAnswer = 4096;
constexpr uint32_t kTimeoutSec = 15;
constexpr int kPathRequestStream = 1;
constexpr size_t kInfMakerAt = 4;
constexpr int kPentaProfileByte = 8;
constexpr uint8_t kPentaProfileMax = 4;

// Returns a borrowed pointer, still owned by the holder; null when the holder is of another type
// or has no block, which the callers treat as failure.
ServerFamilyConfig* familyConfig(MediaDataHolder& holder) {
  auto* server = dynamic_cast<ServerMediaDataHolder*>(&holder);
  return server ? server->pFamilyConfig.get() : nullptr;
}

}  // namespace

// Any derived part is already gone here, so this runs the class's own Close, not an override
// further down.
ServerLiveReader::~ServerLiveReader() {
  if (pMediaDataHolder) Close(*pMediaDataHolder);
}

int ServerLiveReader::Init() {
  return initWith(std::make_unique<ServerMediaDataHolder>(),
                  std::make_unique<ServerCommandTranslator>());
}

int ServerLiveReader::Login(MediaDataHolder& holder) {
  if (!holder.pMediaDataRec || !familyConfig(holder)) return 0;
  MediaDataRec& rec = *holder.pMediaDataRec;
  std::unique_ptr<char[]> answer(new (std::nothrow) char[kLoginAnswer]);
  if (!answer) return 0;
  // With bKeepDeviceConfig at 1 the server's records are neither read nor written, and the maker
  // check is skipped with them.
  if (rec.bKeepDeviceConfig != 1 && CheckReply(holder) != 1) return 0;

  CgiCommandBuilder request;
  request.SetPath(kPathRequestStream);
  request.AddParam("SessionID", std::string(FieldText(rec.chSessionId)).c_str());
  uint32_t length = 0;
  if (RequestAndRespondCmd(holder, request.text(), static_cast<uint32_t>(request.length()), nullptr,
                           0, answer.get(), kLoginAnswer, &length, kTimeoutSec, kTimeoutSec,
                           0) != 1)
    return 0;
  if (ParseDeviceInfo(answer.get(), length, holder) != 1) return 0;
  return StartStream(holder);
}

int ServerLiveReader::CheckReply(MediaDataHolder& holder) {
  ServerFamilyConfig* cfg = familyConfig(holder);
  auto* translator = dynamic_cast<ServerCommandTranslator*>(pCommandTranslator.get());
  if (!holder.pMediaDataRec || !cfg || !translator) return 0;
  MediaDataRec& rec = *holder.pMediaDataRec;

  uint32_t size = kServerInfRecord;
  if (translator->SendRequest(holder, kServerCategoryInf, translator->baInf, &size) != 1) return 0;
  // PENTA goes back to the server below: it must have been read whole.
  size = kServerPentaRecord;
  if (translator->SendRequest(holder, kServerCategoryPenta, translator->baPenta, &size) != 1)
    return 0;

  // Only our own maker's servers are configured: the INF record names it.
  const char* maker = reinterpret_cast<const char*>(translator->baInf + kInfMakerAt);
  // The name may fill the rest of the record without a terminating zero, so the scan stops after
  // 56 - 4 = 52 bytes.
  const std::string_view word(maker, strnlen(maker, kServerInfRecord - kInfMakerAt));
  if (word != MakerServerWord() || translator->baPenta[kPentaProfileByte] > kPentaProfileMax)
    return 0;

  EncoderChoice choice{rec.bStreamFormat, rec.bResolution,      rec.bQuality,
                       rec.bVideoSystem,  cfg->bExtraOperation, rec.bFieldMode};
  // For a format other than MPEG-4 or MJPEG no mode is chosen: only the video system may change,
  // and PENTA goes back as it was read.
  ApplyEncoderMode(translator->baPenta, choice);
  rec.bVideoSystem = choice.bVideoSystem;
  // MJPEG forces this to 0. ParseServerStreamAnswer switches the stream to MPEG-4 when it finds 1
  // here, unless the answer brings its own value.
  cfg->bExtraOperation = choice.bExtraOperation;
  rec.bFieldMode = choice.bFieldMode;
  return translator->ParseAnswer(holder, kServerCategoryPenta, translator->baPenta,
                                 kServerPentaRecord);
}

int ServerLiveReader::ParseDeviceInfo(const char* answer, uint32_t length,
                                      MediaDataHolder& holder) {
  ServerFamilyConfig* cfg = familyConfig(holder);
  if (!holder.pMediaDataRec || !cfg) return 0;
  ParseServerStreamAnswer(std::string_view(answer ? answer : "", answer ? length : 0),
                          *holder.pMediaDataRec, *cfg);
  return 1;
}

int ServerLiveReader::ComposeImageFrame(MediaDataHolder& holder) {
  const bool udp = holder.pMediaDataRec && holder.pMediaDataRec->bTransport != kTransportTcp;
  // The sender's address is passed only for UDP and once it is known; over TCP, or with no record,
  // the receiver gets null.
  return ReceiveServerVideo(*this, holder, udp && deviceAddressKnown_ ? &deviceAddress_ : nullptr);
}

int ServerLiveReader::ComposeAudioFrame(MediaDataHolder& holder) {
  const bool udp = holder.pMediaDataRec && holder.pMediaDataRec->bTransport != kTransportTcp;
  return ReceiveLegacyAudio(*this, holder, udp && deviceAddressKnown_ ? &deviceAddress_ : nullptr);
}

int ServerLiveReader::ParsePacketHeader(MediaDataHolder& holder, const uint8_t* data,
                                        uint32_t length) {
  // Invalid rather than incomplete: without a record, more bytes would not help.
  if (!holder.pMediaDataRec) return kHeaderInvalid;
  return ParseLegacyPacketHeader(data, length, *holder.pMediaDataRec);
}

}  // namespace streamcore
