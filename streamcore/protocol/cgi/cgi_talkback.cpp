// Talk-back to a current device: one Audio.cgi request opens the connection,
// which then carries raw G.711 mu-law, 8000 bytes a second, to the device's
// loudspeaker.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/base/socket_api.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"

namespace streamcore {

namespace {

// A channel that is not the one the user talks to keeps its connection busy
// with silence: the device closes an audio connection that falls quiet.
constexpr uint32_t kSilenceBlock = 1000;
// Type 23 plays half-size blocks; a full one would fall behind its clock.
constexpr uint32_t kSilenceBlockType23 = 500;

}  // namespace

int CgiLiveReader::OpenAudioOut(MediaDataHolder& holder) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec || !pCommandTranslator) return 0;
  const std::string_view host = FieldText(rec->chHost);
  char url[512];
  const int n = std::snprintf(url, sizeof url,
                              "http://%.*s:%u/cgi-bin/supervisor/"
                              "Audio.cgi?action=transmit&mode=mono&sample_bits=8&sample_rate=8000",
                              static_cast<int>(host.size()), host.data(), rec->dwPort);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof url) return 0;
  const int result = pCommandTranslator->SendCgiRequest(holder, 0, url, nullptr, nullptr);
  if (result != 1) return result;
  // The answered request's connection becomes the audio connection.
  platform::net::closeSocket(rec->hAudioOutSocket);
  rec->hAudioOutSocket = rec->hCmdSocket;
  rec->hCmdSocket = kNoSocket;
  return 1;
}

int CgiLiveReader::ComposeAudioOutFrame(MediaDataHolder& holder, const uint8_t* data,
                                        uint32_t length) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec || !data || rec->hAudioOutSocket == kNoSocket) return 0;
  uint8_t silence[kSilenceBlock];
  const uint8_t* out = data;
  uint32_t size = length;
  if (rec->bTalkBackOther || length == 0) {
    size = rec->wWebServer == kDeviceTypeHalfSilence ? kSilenceBlockType23 : kSilenceBlock;
    std::memset(silence, rec->bLastTalkBackByte, size);
    out = silence;
  }
  const long sent = platform::net::sendSome(rec->hAudioOutSocket, out, size);
  if (sent < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : 0;
  if (sent == 0) return -1;
  rec->bLastTalkBackByte = out[sent - 1];
  return 1;
}

}  // namespace streamcore
