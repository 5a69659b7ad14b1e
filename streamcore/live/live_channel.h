// What the session manager sees of one open channel: its record (the reader's
// MediaDataRec, which the network loop, the ring and the exports read and write
// under the session list lock) and the few operations a network pass asks of the
// channel's protocol reader.
#pragma once

#include <cstdint>

#include "streamcore/live/socket_set.h"
#include "streamcore/protocol/base/live_reader.h"

namespace live {

// A video frame the ring carries is at most the frame area the receivers
// assemble in; an audio frame likewise.
inline constexpr uint32_t kMaxVideoFrame = streamcore::kVideoFrameArea;
inline constexpr uint32_t kMaxAudioFrame = streamcore::kAudioFrameArea;

// One open channel. The session manager owns it through its list.
class LiveChannel {
 public:
  virtual ~LiveChannel() = default;

  virtual streamcore::MediaDataRec& rec() = 0;

  // Adds the sockets this pass should watch. `wantRateReport` is true when the
  // two-second report interval is due (the TCP connection goes in the write set).
  virtual void collectSockets(SocketSet& read, SocketSet& write, bool wantRateReport) = 0;
  // Reads what the ready sockets hold and assembles frames into the record (its
  // ready flags, frame pointers and lengths). Returns the received flag: true
  // when data for the channel arrived. A broken connection sets the record's
  // bRemoveFlag and bRenderError itself.
  virtual bool receive(const SocketSet& readable, const SocketSet& writable) = 0;
  virtual void updateBitRate() {}
  // Sends a talk-back block on the channel's audio-out connection (its reader's
  // ComposeAudioOutFrame); 0 for channels that have none.
  virtual int sendAudioOut(const uint8_t* /*data*/, uint32_t /*length*/) { return 0; }
  // The per-pass step of the family (the video-channel sequence of the CGI family).
  virtual void perPass() {}
  // Sets the device clock from the handheld's clock; 1 on success.
  virtual int syncDeviceClock() { return 1; }

  // Links of the channel list.
  int nListNumber = 0;
  LiveChannel* pPrev = nullptr;
  LiveChannel* pNext = nullptr;
};

}  // namespace live
