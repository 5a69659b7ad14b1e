// The interleaved RTSP stream reader: bytes written to a socket pair in chunks,
// read by the CGI reader as the network thread would call it.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "platform/rtsp/rtsp_interleave.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 60000) return 0;
  const uint8_t formats[] = {streamcore::kStreamMpeg4, streamcore::kStreamMjpeg,
                             streamcore::kStreamH264};
  streamcore::CgiLiveReader reader;
  if (reader.Init() != 1) return 0;
  streamcore::MediaDataHolder& holder = *reader.pMediaDataHolder;
  streamcore::MediaDataRec& rec = *holder.pMediaDataRec;
  rec.bStreamFormat = formats[data[0] % 3];
  rec.bMedia = data[1] % 3;
  holder.AllocVideoBuffer();
  holder.AllocAudioBuffer();
  const size_t chunk = 1 + data[2] * 16;
  data += 3;
  size -= 3;

  platform::rtsp::InterleaveTracker tracker;
  tracker.feed(data, size);

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  fcntl(sv[0], F_SETFL, O_NONBLOCK);
  fcntl(sv[1], F_SETFL, O_NONBLOCK);
  rec.hVideoSocket = sv[0];
  size_t at = 0;
  int result = 1;
  int idle = 0;
  for (int calls = 0; result == 1 && calls < 4000 && idle < 8; ++calls) {
    if (at < size) {
      const size_t n = size - at < chunk ? size - at : chunk;
      const ssize_t w = write(sv[1], data + at, n);
      if (w > 0) at += static_cast<size_t>(w);
    } else {
      ++idle;  // everything written: a few more calls take what is left
    }
    result = reader.ReceiveRtsp(holder);
  }
  close(sv[1]);
  if (rec.hVideoSocket >= 0) close(rec.hVideoSocket);
  rec.hVideoSocket = -1;
  return 0;
}
