// The reader of the older single-camera video servers (device types 1 and 4-6):
// it reads and adjusts the server's encoder configuration, asks for the stream
// with the server's session identifier, opens one socket for video and one for
// audio (TCP or UDP), keeps the session alive with datagrams and reassembles
// frames from the server's packet stream.
//
// The readers of the two other older families derive from it and keep its audio
// receive, its packet header parser, its keep-alive and its close.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "streamcore/protocol/base/family_holder.h"
#include "streamcore/protocol/base/live_reader.h"

namespace streamcore {

// The family block of a video server's channel, filled from its stream-request
// answer.
struct ServerFamilyConfig {
  int32_t nLifeTime;
  uint8_t bDeviceId;    // address of the serial device attached to the server
  uint8_t bDeviceType;  // device-table index of that serial device
  uint32_t dwBaudRate;
  uint16_t wStreamPort;
  uint16_t wMpeg4Width, wMpeg4Height;
  uint8_t bMpeg4Qp;
  uint16_t wJpegWidth, wJpegHeight;
  uint8_t bJpegQScale;      // 0 (best) - 31
  uint8_t bExtraOperation;  // the login's family-1 option byte; the server's mode
  // The 72 bytes of picture information of the last frame start that carried
  // them, then the marker byte 'S'; all zero when it carried none.
  uint8_t baPictureInfo[73];
};

class ServerMediaDataHolder : public FamilyMediaDataHolder<ServerFamilyConfig> {};

// The server's two configuration records that the login reads and writes whole.
inline constexpr uint32_t kServerInfRecord = 56;
inline constexpr uint32_t kServerPentaRecord = 168;
inline constexpr int kServerCategoryInf = 1;
inline constexpr int kServerCategoryDns = 4;
inline constexpr int kServerCategoryPenta = 14;
inline constexpr int kServerCategoryOnlineUsers = 20;
inline constexpr int kServerCategoryCount = 21;

// Configuration requests of a video server, by category index (see the .cpp for
// the names).
class ServerCommandTranslator : public CommandTranslator {
 public:
  // Reads one record into `record` (capacity *size). A record category answers
  // with exactly the record's size: an answer of another length fails and
  // changes nothing, so a short answer is never written back later padded with
  // zeros. The online-user list (index 20) may be shorter. 1 or 0.
  int SendRequest(MediaDataHolder& holder, int index, void* record, uint32_t* size) override;
  // Writes one record: the record goes as the request body. 1 or 0.
  int ParseAnswer(MediaDataHolder& holder, int index, const void* record, uint32_t size) override;

  uint8_t baInf[kServerInfRecord] = {};
  uint8_t baPenta[kServerPentaRecord] = {};
};

class ServerLiveReader : public LiveReader {
 public:
  ~ServerLiveReader() override;

  int Init() override;
  int Login(MediaDataHolder& holder) override;
  int ComposeImageFrame(MediaDataHolder& holder) override;
  int ComposeAudioFrame(MediaDataHolder& holder) override;
  int ParsePacketHeader(MediaDataHolder& holder, const uint8_t* data, uint32_t length) override;

  // Reads the INF and PENTA records, checks that this is a server of our own
  // maker, chooses the encoder mode for the wanted stream and writes PENTA back.
  virtual int CheckReply(MediaDataHolder& holder);
  // Reads the stream-request answer ("KEY=value;" items). Always 1.
  virtual int ParseDeviceInfo(const char* answer, uint32_t length, MediaDataHolder& holder);
  virtual int StartStream(MediaDataHolder& holder);
  virtual int SendKeepAlive(MediaDataHolder& holder);
  // Tells the server the session ends, when a control socket exists.
  virtual int Close(MediaDataHolder& holder);

 protected:
  // The device's address, once the stream sockets are open: UDP media is taken
  // from that address only.
  sockaddr_in deviceAddress_{};
  bool deviceAddressKnown_ = false;
  // The handheld's address, the Host of every stream and control text.
  std::string localAddress_;
};

}  // namespace streamcore
