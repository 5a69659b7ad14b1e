// Opening a video server's stream, and the datagrams that keep its session
// alive and end it. The server reads the same browser-like head on its stream
// port and on its control port; the body says what is wanted.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/net/net.h"
#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/base/socket_api.h"
#include "streamcore/protocol/server/server_stages.h"

namespace streamcore {

const char kServerRequestHead[] =
    "GET / HTTP/1.1 \r\nAccept: */* \r\nAccept-Language: zh-tw\r\nAccept-Encoding: gzip, "
    "deflate\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR "
    "1.1.4322)\r\n";
static_assert(sizeof kServerRequestHead - 1 == 175);

namespace {

constexpr int kStreamTimeoutSec = 15;

std::string session(const MediaDataRec& rec) {
  return std::string(FieldText(rec.chSessionId));
}

void closeStreams(MediaDataRec& rec) {
  platform::net::closeSocket(rec.hVideoSocket);
  platform::net::closeSocket(rec.hAudioSocket);
}

// The control datagram to the server's HTTP port, with the session and, at the
// end, the close line. 1 when it went out.
int sendControl(MediaDataRec& rec, const std::string& local, bool closing) {
  if (HasLineBreak(FieldText(rec.chSessionId))) return 0;
  std::string body = "Session: " + session(rec) + "\r\n";
  if (closing) body += "Connection: Close\r\n";
  const std::string text = ServerStreamText(local, body);
  std::string host(FieldText(rec.chHost));
  SocketAPI api;
  return api.sendto(rec.hCtrlSocket, text.data(), static_cast<int>(text.size()), host,
                    static_cast<uint16_t>(rec.dwPort)) > 0
             ? 1
             : 0;
}

std::string localAddressText() {
  SocketAPI api;
  std::string local;
  api.GetLocalIP(local);
  return local;
}

}  // namespace

std::string ServerStreamText(std::string_view localAddress, std::string_view body) {
  std::string text(kServerRequestHead);
  char line[192];
  std::snprintf(
      line, sizeof line, "Host: %.*s\r\nConnection: Keep-Alive\r\nContent-Length: %d\r\n\r\n",
      static_cast<int>(localAddress.size()), localAddress.data(), static_cast<int>(body.size()));
  text += line;
  text.append(body);
  return text;
}

int ServerLiveReader::StartStream(MediaDataHolder& holder) {
  auto* server = dynamic_cast<ServerMediaDataHolder*>(&holder);
  if (!server || !server->pFamilyConfig || !holder.pMediaDataRec) return 0;
  MediaDataRec& rec = *holder.pMediaDataRec;
  const ServerFamilyConfig& cfg = *server->pFamilyConfig;

  // The server asks for nothing else than MPEG-4 or JPEG; a session text with a
  // line break would end the head early.
  const char* command = rec.bStreamFormat == kStreamMpeg4   ? "Mpeg4"
                        : rec.bStreamFormat == kStreamMjpeg ? "Jpeg"
                                                            : nullptr;
  if (!command || HasLineBreak(FieldText(rec.chSessionId))) return 0;

  const std::string local = localAddressText();
  const bool video = rec.bMedia == kMediaVideo || rec.bMedia == kMediaVideoAudio;
  const bool audio = rec.bMedia == kMediaVideoAudio || rec.bMedia == kMediaAudio;
  const int type = rec.bTransport != kTransportTcp ? kSocketUdp : kSocketTcp;
  std::string host(FieldText(rec.chHost));
  SocketAPI api;
  auto open = [&](Socket& s) {
    uint16_t localPort = 0;
    if (api.bind(s, "", localPort, host, cfg.wStreamPort, type, kStreamTimeoutSec,
                 rec.nIsNATConn) != 1)
      return false;
    // The network thread reads only what select says is there; a datagram socket
    // must not block it either.
    return platform::net::setNonBlocking(s);
  };
  if ((video && !open(rec.hVideoSocket)) || (audio && !open(rec.hAudioSocket))) {
    closeStreams(rec);
    return 0;
  }
  deviceAddressKnown_ = platform::net::parseIPv4(host, 0, deviceAddress_);

  auto request = [&](Socket s, const char* what) {
    const std::string body =
        "Session: " + session(rec) + "\r\nCommand: " + what + "\r\nCommand: Start Play\r\n";
    const std::string text = ServerStreamText(local, body);
    const int n = static_cast<int>(text.size());
    const int sent = type == kSocketUdp ? api.sendto(s, text.data(), n, host, cfg.wStreamPort)
                                        : api.send(s, text.data(), n, kStreamTimeoutSec);
    return sent > 0;
  };
  if ((video && !request(rec.hVideoSocket, command)) ||
      (audio && !request(rec.hAudioSocket, "Audio"))) {
    closeStreams(rec);
    return 0;
  }
  localAddress_ = local;
  return 1;
}

int ServerLiveReader::SendKeepAlive(MediaDataHolder& holder) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec) return 0;
  if (rec->hCtrlSocket == kNoSocket) {
    rec->hCtrlSocket = platform::net::openSocket(platform::net::Kind::Udp);
    if (rec->hCtrlSocket == kNoSocket) return 0;
    platform::net::setNonBlocking(rec->hCtrlSocket);
  }
  if (localAddress_.empty()) localAddress_ = localAddressText();
  sendControl(*rec, localAddress_, false);
  return 1;
}

int ServerLiveReader::Close(MediaDataHolder& holder) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec || rec->hCtrlSocket == kNoSocket) return 1;
  if (localAddress_.empty()) localAddress_ = localAddressText();
  sendControl(*rec, localAddress_, true);
  return 1;
}

}  // namespace streamcore
