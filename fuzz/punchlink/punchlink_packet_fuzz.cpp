// Server packets as they arrive: the type picks the record, the record must decode
// without reading past the input, and every text comes back terminated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "punchlink/packets.h"
#include "punchlink/wire_bytes.h"

using namespace punchlink;

namespace {

template <size_t N>
void checkText(const char (&text)[N]) {
  if (strnlen(text, N) >= N) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  std::span<const uint8_t> in(data, size);
  size_t want = packetSizeForType(common::getLeI32(data));
  if (want == 0 || size < want) return 0;
  switch (common::getLeI32(data)) {
    case PACKET_TYPE_SERVER_INFO_MAIN:
    case PACKET_TYPE_SERVER_INFO_HOLE: {
      ServerInfoPkt p{};
      decode(in, p);
      checkText(p.szPublicAddr);
      checkText(p.szName);
      break;
    }
    case PACKET_TYPE_REGISTER_RESULT: {
      RegisterResultPkt p{};
      decode(in, p);
      checkText(p.szRedirectAddr);
      break;
    }
    case PACKET_TYPE_REQ_CONN_RESULT: {
      ReqConnClientResultPkt p{};
      decode(in, p);
      checkText(p.szTargetHost);
      break;
    }
    case PACKET_TYPE_SERVER_REQUEST_MAKE_HOLE: {
      ServerRequestMakeHolePkt p{};
      decode(in, p);
      checkText(p.szPeerPublicAddr);
      checkText(p.szPeerLocalAddr);
      checkText(p.szPeerName);
      // A record written back from what was read is read back the same.
      uint8_t again[sizeof(p)];
      encode(p, again);
      ServerRequestMakeHolePkt q{};
      decode(std::span<const uint8_t>(again, sizeof(again)), q);
      if (std::memcmp(&p, &q, sizeof(p)) != 0) __builtin_trap();
      break;
    }
    case PACKET_TYPE_TCP_DIRECT_CONNECT: {
      TcpDirectConnectPkt p{};
      decode(in, p);
      checkText(p.szTargetAddr);
      checkText(p.szTargetName);
      break;
    }
    case PACKET_TYPE_REQUEST_SWAP_AB_POSITION: {
      RequestSwapABPositionPkt p{};
      decode(in, p);
      checkText(p.szRequesterId);
      checkText(p.szTargetHost);
      break;
    }
    case PACKET_TYPE_REGISTER: {
      RegisterPkt p{};
      decode(in, p);
      checkText(p.szClientId);
      checkText(p.szPassword);
      break;
    }
    default:
      break;
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  versionTextToNumber(text.c_str());
  return 0;
}
