// The reader of family-2 recorders (device types 2, 7-9 and 14-16). After the
// generic login has named the type, it logs in a second time with the recorder's
// device-information request, learns the serial devices on its bus, opens one
// connection for video and one for audio, and assembles frames from the
// recorder's framed byte stream.
#pragma once

#include <cstdint>
#include <memory>

#include "streamcore/protocol/dvr_holder.h"
#include "streamcore/protocol/dvr_translator.h"
#include "streamcore/protocol/live_reader.h"

namespace streamcore {

// Login result when a configuration block the login needs cannot be read.
inline constexpr int kDvrLoginBlockFailed = -14;
// Video records are read this many bytes at a time; bytes past a record are
// kept for the next one, which must begin within them.
inline constexpr uint32_t kDvrReadSize = 2000;
// The header is parsed once this many bytes are held (its longest form fits).
inline constexpr uint32_t kDvrHeaderWindow = 63;

class DvrLiveReader : public LiveReader {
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

  virtual int ParseDeviceInfo(const char* text, uint32_t length, MediaDataHolder& holder);
  virtual int StartStream(MediaDataHolder& holder);
  // The recorder's own frame header at `buffer` (`length` bytes held).
  virtual int ParseHeader2(const uint8_t* buffer, uint32_t length, MediaDataHolder& holder);

  DvrCommandTranslator* translator() const;
  DvrMediaDataHolder* holder() const;

  // A reader of its own for requests on an open channel: a copy of what the
  // requests read (address, account, session, identity, picture settings, the
  // blocks read at login, the event callback), never the channel's connections,
  // buffers or decoders.
  static std::unique_ptr<DvrLiveReader> RequestCopy(const MediaDataHolder& channel);

 private:
  int failVideo(MediaDataRec& rec);
};

}  // namespace streamcore
