// The reader of family-2 recorders (device types 2, 7-9 and 14-16). After the
// generic login has named the type, it logs in a second time with the recorder's
// device-information request, learns the serial devices on its bus, opens one
// connection for video and one for audio, and assembles frames from the
// recorder's framed byte stream.
#pragma once

#include <cstdint>
#include <memory>

#include "streamcore/protocol/base/live_reader.h"
#include "streamcore/protocol/dvr/dvr_holder.h"
#include "streamcore/protocol/dvr/dvr_translator.h"
#include "streamcore/protocol/server/server_live_reader.h"

namespace streamcore {

// Login result when a configuration block the login needs cannot be read.
inline constexpr int kDvrLoginBlockFailed = -14;
// The video receive is the older recorders' record receive (record_receive.h);
// the audio receive, the family-1 packet header (which newer firmware of the
// first models puts on its video too), the keep-alive and the close come from
// the video servers' reader.
class DvrLiveReader : public ServerLiveReader {
 public:
  // A DvrMediaDataHolder and a DvrCommandTranslator.
  int Init() override;
  // Reads the INF and SYSTEM blocks where the model has them, asks for the
  // device information and opens the streams: 1, 0 on failure, or
  // kDvrLoginBlockFailed.
  int Login(MediaDataHolder& holder) override;
  // The network thread's receive of the video connection: 1 data taken, -1
  // nothing read and no socket error, 0 failure (socket closed, channel marked
  // for removal).
  int ComposeImageFrame(MediaDataHolder& holder) override;

  int ParseDeviceInfo(const char* text, uint32_t length, MediaDataHolder& holder) override;
  int StartStream(MediaDataHolder& holder) override;
  // The recorder's own frame header at `buffer` (`length` bytes held): 1, -1
  // more bytes needed, 0 invalid.
  virtual int ParseHeader2(const uint8_t* buffer, uint32_t length, MediaDataHolder& holder);

  DvrCommandTranslator* translator() const;
  DvrMediaDataHolder* holder() const;

  // A reader of its own for requests on an open channel: a copy of what the
  // requests read (address, account, session, identity, picture settings, the
  // blocks read at login, the event callback), never the channel's connections,
  // buffers or decoders.
  static std::unique_ptr<DvrLiveReader> RequestCopy(const MediaDataHolder& channel);
};

}  // namespace streamcore
