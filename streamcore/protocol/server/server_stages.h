// The stages of the video servers' reader, each in its own file; the reader's
// operations call them. Shared with the two other older families where noted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "streamcore/protocol/base/live_reader.h"
#include "streamcore/protocol/server/server_live_reader.h"

namespace streamcore {

// server_device_info.cpp: the stream-request answer ("KEY=value;" items) into
// the record and the family block.
void ParseServerStreamAnswer(std::string_view answer, MediaDataRec& rec, ServerFamilyConfig& cfg);
// JPEG-Q (a percentage) as the 0-31 scale of the family block.
uint8_t JpegQualityScale(int32_t percent);

// server_stream.cpp: the texts the server reads on its stream and control ports.
// The head every stream and control text begins with.
extern const char kServerRequestHead[];
// Head, Host line with the handheld's address, Content-Length, then the body.
std::string ServerStreamText(std::string_view localAddress, std::string_view body);

// server_receive.cpp: the packet stream of a server (video) and of every older
// family (audio). Results as ComposeImageFrame: 1, 0 (channel to go), -1 (nothing).
int ReceiveServerVideo(ServerLiveReader& reader, MediaDataHolder& holder,
                       const sockaddr_in* udpPeer);
int ReceiveLegacyAudio(ServerLiveReader& reader, MediaDataHolder& holder,
                       const sockaddr_in* udpPeer);

}  // namespace streamcore
