#include "punchlink/packets.h"

#include <cstdlib>
#include <cstring>

#include "punchlink/wire_bytes.h"

namespace punchlink {

using namespace wire;

size_t packetSizeForType(int32_t type) {
  switch (type) {
    case PACKET_TYPE_SERVER_INFO_MAIN:
    case PACKET_TYPE_SERVER_INFO_HOLE:
    case PACKET_TYPE_TCP_DIRECT_CONNECT:
      return 108;
    case PACKET_TYPE_REGISTER:
      return 204;
    case PACKET_TYPE_REGISTER_RESULT:
      return 40;
    case PACKET_TYPE_REQ_CONN_CLIENT:
    case PACKET_TYPE_REQ_CONN_RESULT:
      return 76;
    case PACKET_TYPE_SERVER_REQUEST_MAKE_HOLE:
      return 172;
    case PACKET_TYPE_ABOUT_TO_MAKE_HOLE:
    case PACKET_TYPE_HOLE_LISTEN_READY:
      return 80;
    case PACKET_TYPE_CONNECTED_TO_TARGET_OK:
      return 12;
    case PACKET_TYPE_REQUEST_SWAP_AB_POSITION:
      return 148;
    case PACKET_TYPE_CLIENT_KEEP_ALIVE:
      return 12;
    case PACKET_TYPE_VIRTUAL_SERVER_HANDSHAKE:
      return 20;
    case PACKET_TYPE_CANCEL_CONNECTION_REQUEST:
      return 8;
    default:
      return 0;
  }
}

void encode(const ServerInfoPkt& p, uint8_t* o) {
  putI32(o, p.ePacketType);
  putText(o + 4, p.szPublicAddr);
  putU32(o + 36, p.nPublicPort);
  putU32(o + 40, p.dwSerial);
  putText(o + 44, p.szName);
}

void encode(const RegisterPkt& p, uint8_t* o) {
  putI32(o, p.ePacketType);
  putText(o + 4, p.szLocalAddr);
  putU32(o + 36, p.nLocalPort);
  putText(o + 40, p.szRegName);
  putText(o + 72, p.szClientId);
  putText(o + 136, p.szPassword);
  putText(o + 168, p.szVersion);
  putU32(o + 200, p.dwVersion);
}

void encode(const RegisterResultPkt& p, uint8_t* o) {
  putI32(o, p.ePacketType);
  putI32(o + 4, p.nResult);
  putText(o + 8, p.szRedirectAddr);
}

void encode(const ReqConnClientPkt& p, uint8_t* o) {
  putI32(o, p.ePacketType);
  putU32(o + 4, p.dwMainSerial);
  putU32(o + 8, p.dwTimeoutMs);
  putText(o + 12, p.szTargetHost);
}

void encode(const ReqConnClientResultPkt& p, uint8_t* o) {
  putI32(o, p.ePacketType);
  putI32(o + 4, p.nResult);
  putU32(o + 8, p.dwUnused);
  putText(o + 12, p.szTargetHost);
}

void encode(const ServerRequestMakeHolePkt& p, uint8_t* o) {
  putI32(o, p.ePacketType);
  putU32(o + 4, p.dwSerial1);
  putU32(o + 8, p.dwPeerSerial);
  putU32(o + 12, p.dwSerial3);
  putText(o + 16, p.szPeerPublicAddr);
  putU32(o + 48, p.nPeerPublicPort);
  putText(o + 52, p.szPeerLocalAddr);
  putU32(o + 84, p.nPeerLocalPort);
  putText(o + 88, p.szPeerName);
  putU32(o + 168, p.dwWaitTimeoutMs);
}

void encode(const HoleNoticePkt& p, uint8_t* o) {
  putI32(o, p.ePacketType);
  putU32(o + 4, p.dwSerial1);
  putU32(o + 8, p.dwPeerSerial);
  putU32(o + 12, p.dwSerial3);
  putText(o + 16, p.szPeerName);
}

void encode(const TcpDirectConnectPkt& p, uint8_t* o) {
  putI32(o, p.ePacketType);
  putU32(o + 4, p.dwTargetSerial);
  putText(o + 8, p.szTargetAddr);
  putU32(o + 40, p.nTargetPort);
  putText(o + 44, p.szTargetName);
}

void encode(const ConnectedToTargetOkPkt& p, uint8_t* o) {
  putI32(o, p.ePacketType);
  putU32(o + 4, p.dwMainSerial);
  putU32(o + 8, p.dwHoleSerial);
}

void encode(const RequestSwapABPositionPkt& p, uint8_t* o) {
  putI32(o, p.ePacketType);
  putU32(o + 4, p.dwMainSerial);
  putU32(o + 8, p.dwHoleSerial);
  putU32(o + 12, p.dwZero);
  putU32(o + 16, p.dwTargetSerial);
  putText(o + 20, p.szRequesterId);
  putText(o + 84, p.szTargetHost);
}

void encode(const ClientKeepAlivePkt& p, uint8_t* o) {
  putI32(o, p.ePacketType);
  putU32(o + 4, p.dwMainSerial);
  putU32(o + 8, p.dwIdle);
}

void encode(const VirtualServerHandshakePkt& p, uint8_t* o) {
  putI32(o, p.ePacketType);
  putU32(o + 4, p.nTargetDVRPort);
  putI32(o + 8, p.sockConnectToGF);
  putU32(o + 12, p.dwSocketGFSN);
  putU32(o + 16, p.dwSocketDVRSN);
}

void encode(const CancelConnectionRequestPkt& p, uint8_t* o) {
  putI32(o, p.ePacketType);
  putU32(o + 4, p.dwZero);
}

bool decode(std::span<const uint8_t> in, ServerInfoPkt& p) {
  if (in.size() < sizeof(p)) return false;
  const uint8_t* i = in.data();
  p.ePacketType = getI32(i);
  getText(p.szPublicAddr, i + 4);
  p.nPublicPort = getU32(i + 36);
  p.dwSerial = getU32(i + 40);
  getText(p.szName, i + 44);
  return true;
}

bool decode(std::span<const uint8_t> in, RegisterPkt& p) {
  if (in.size() < sizeof(p)) return false;
  const uint8_t* i = in.data();
  p.ePacketType = getI32(i);
  getText(p.szLocalAddr, i + 4);
  p.nLocalPort = getU32(i + 36);
  getText(p.szRegName, i + 40);
  getText(p.szClientId, i + 72);
  getText(p.szPassword, i + 136);
  getText(p.szVersion, i + 168);
  p.dwVersion = getU32(i + 200);
  return true;
}

bool decode(std::span<const uint8_t> in, RegisterResultPkt& p) {
  if (in.size() < sizeof(p)) return false;
  const uint8_t* i = in.data();
  p.ePacketType = getI32(i);
  p.nResult = getI32(i + 4);
  getText(p.szRedirectAddr, i + 8);
  return true;
}

bool decode(std::span<const uint8_t> in, ReqConnClientPkt& p) {
  if (in.size() < sizeof(p)) return false;
  const uint8_t* i = in.data();
  p.ePacketType = getI32(i);
  p.dwMainSerial = getU32(i + 4);
  p.dwTimeoutMs = getU32(i + 8);
  getText(p.szTargetHost, i + 12);
  return true;
}

bool decode(std::span<const uint8_t> in, ReqConnClientResultPkt& p) {
  if (in.size() < sizeof(p)) return false;
  const uint8_t* i = in.data();
  p.ePacketType = getI32(i);
  p.nResult = getI32(i + 4);
  p.dwUnused = getU32(i + 8);
  getText(p.szTargetHost, i + 12);
  return true;
}

bool decode(std::span<const uint8_t> in, ServerRequestMakeHolePkt& p) {
  if (in.size() < sizeof(p)) return false;
  const uint8_t* i = in.data();
  p.ePacketType = getI32(i);
  p.dwSerial1 = getU32(i + 4);
  p.dwPeerSerial = getU32(i + 8);
  p.dwSerial3 = getU32(i + 12);
  getText(p.szPeerPublicAddr, i + 16);
  p.nPeerPublicPort = getU32(i + 48);
  getText(p.szPeerLocalAddr, i + 52);
  p.nPeerLocalPort = getU32(i + 84);
  getText(p.szPeerName, i + 88);
  p.dwWaitTimeoutMs = getU32(i + 168);
  return true;
}

bool decode(std::span<const uint8_t> in, HoleNoticePkt& p) {
  if (in.size() < sizeof(p)) return false;
  const uint8_t* i = in.data();
  p.ePacketType = getI32(i);
  p.dwSerial1 = getU32(i + 4);
  p.dwPeerSerial = getU32(i + 8);
  p.dwSerial3 = getU32(i + 12);
  getText(p.szPeerName, i + 16);
  return true;
}

bool decode(std::span<const uint8_t> in, TcpDirectConnectPkt& p) {
  if (in.size() < sizeof(p)) return false;
  const uint8_t* i = in.data();
  p.ePacketType = getI32(i);
  p.dwTargetSerial = getU32(i + 4);
  getText(p.szTargetAddr, i + 8);
  p.nTargetPort = getU32(i + 40);
  getText(p.szTargetName, i + 44);
  return true;
}

bool decode(std::span<const uint8_t> in, RequestSwapABPositionPkt& p) {
  if (in.size() < sizeof(p)) return false;
  const uint8_t* i = in.data();
  p.ePacketType = getI32(i);
  p.dwMainSerial = getU32(i + 4);
  p.dwHoleSerial = getU32(i + 8);
  p.dwZero = getU32(i + 12);
  p.dwTargetSerial = getU32(i + 16);
  getText(p.szRequesterId, i + 20);
  getText(p.szTargetHost, i + 84);
  return true;
}

bool decode(std::span<const uint8_t> in, ClientKeepAlivePkt& p) {
  if (in.size() < sizeof(p)) return false;
  const uint8_t* i = in.data();
  p.ePacketType = getI32(i);
  p.dwMainSerial = getU32(i + 4);
  p.dwIdle = getU32(i + 8);
  return true;
}

bool decode(std::span<const uint8_t> in, VirtualServerHandshakePkt& p) {
  if (in.size() < sizeof(p)) return false;
  const uint8_t* i = in.data();
  p.ePacketType = getI32(i);
  p.nTargetDVRPort = getU32(i + 4);
  p.sockConnectToGF = getI32(i + 8);
  p.dwSocketGFSN = getU32(i + 12);
  p.dwSocketDVRSN = getU32(i + 16);
  return true;
}

uint32_t versionTextToNumber(const char* text) {
  if (!text || text[0] != 'v') return 0;
  uint32_t fields[3];
  const char* p = text + 1;
  for (int n = 0; n < 3; ++n) {
    if (*p < '0' || *p > '9') return 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(p, &end, 10);
    fields[n] = static_cast<uint32_t>(v);
    p = end;
    if (n < 2) {
      if (*p != '.') return 0;
      ++p;
    }
  }
  return fields[0] * 10000000u + fields[1] * 10000u + fields[2];
}

FrameShape classifyFrame(const BridgedFrameHeader& h) {
  switch (h.nSize) {
    case PACKET_TAG_CORRESPONDING_VIRTUAL_SERVER_SOCKET_CLOSED:
      return {FrameKind::Closed, 4};
    case PACKET_TAG_VIRTUAL_SERVER_HANDSHAKE:
      return {FrameKind::Handshake, 20};
    case PACKET_TAG_KEEP_ALIVE:
      return {FrameKind::KeepAlive, 0};
    default:
      break;
  }
  if (h.nSize <= static_cast<int32_t>(kRelayHeaderSize) ||
      h.nSize > static_cast<int32_t>(kRelayBufferSize))
    return {FrameKind::Invalid, 0};
  return {FrameKind::Data, static_cast<size_t>(h.nSize) - kRelayHeaderSize};
}

BridgedFrameHeader decodeFrameHeader(const uint8_t* in) {
  return {getI32(in), getU32(in + 4)};
}

void encodeFrameHeader(const BridgedFrameHeader& h, uint8_t* out) {
  putI32(out, h.nSize);
  putU32(out + 4, h.dwSerial);
}

}  // namespace punchlink
