/*
 * Turns the rendezvous records and the relay's frame headers into bytes and back, and answers
 * questions about them: how long a packet of a given type is, what kind of frame a header
 * announces, and how a version text compares as a number. Each record has one layout constant that
 * both its encode and its decode go through, so the two directions cannot drift apart. For relay
 * traffic, a header read by decodeFrameHeader is what classifyFrame judges. Nothing here keeps
 * state between calls.
 */
#include "punchlink/packets.h"

#include <cstdlib>
#include <cstring>

#include "punchlink/wire_bytes.h"

namespace punchlink {

namespace {

// Whole packet sizes by type; every size is its record's.
struct PacketSize {
  int32_t type;
  size_t size;
};
// A type may share its record with another, as the two server info types and the two hole notices
// do, but each type needs its own row to be found by packetSizeForType.
constexpr PacketSize kPacketSizes[] = {
    {PACKET_TYPE_SERVER_INFO_MAIN, sizeof(ServerInfoPkt)},
    {PACKET_TYPE_SERVER_INFO_HOLE, sizeof(ServerInfoPkt)},
    {PACKET_TYPE_REGISTER, sizeof(RegisterPkt)},
    {PACKET_TYPE_REGISTER_RESULT, sizeof(RegisterResultPkt)},
    {PACKET_TYPE_REQ_CONN_CLIENT, sizeof(ReqConnClientPkt)},
    {PACKET_TYPE_REQ_CONN_RESULT, sizeof(ReqConnClientResultPkt)},
    {PACKET_TYPE_SERVER_REQUEST_MAKE_HOLE, sizeof(ServerRequestMakeHolePkt)},
    {PACKET_TYPE_ABOUT_TO_MAKE_HOLE, sizeof(HoleNoticePkt)},
    {PACKET_TYPE_HOLE_LISTEN_READY, sizeof(HoleNoticePkt)},
    {PACKET_TYPE_TCP_DIRECT_CONNECT, sizeof(TcpDirectConnectPkt)},
    {PACKET_TYPE_CONNECTED_TO_TARGET_OK, sizeof(ConnectedToTargetOkPkt)},
    {PACKET_TYPE_REQUEST_SWAP_AB_POSITION, sizeof(RequestSwapABPositionPkt)},
    {PACKET_TYPE_CLIENT_KEEP_ALIVE, sizeof(ClientKeepAlivePkt)},
    {PACKET_TYPE_VIRTUAL_SERVER_HANDSHAKE, sizeof(VirtualServerHandshakePkt)},
    {PACKET_TYPE_CANCEL_CONNECTION_REQUEST, sizeof(CancelConnectionRequestPkt)},
};
constexpr size_t largestPacket() {
  size_t largest = 0;
  for (const PacketSize& p : kPacketSizes) largest = p.size > largest ? p.size : largest;
  return largest;
}
// The match must be exact: a larger new record, or a constant left too big after the largest
// record shrinks, stops the build.
static_assert(largestPacket() == kMaxPacketSize);

}  // namespace

// Returns 0 for a type that has no row, which callers must tell apart from a length.
size_t packetSizeForType(int32_t type) {
  for (const PacketSize& p : kPacketSizes)
    if (p.type == type) return p.size;
  return 0;
}

// As in all the overloads below, `out` carries no length, so the caller must provide room for the
// whole encoded record.
void encode(const ServerInfoPkt& p, uint8_t* out) {
  wire::encodeWith(kServerInfoLayout, p, out);
}
void encode(const RegisterPkt& p, uint8_t* out) {
  wire::encodeWith(kRegisterLayout, p, out);
}
void encode(const RegisterResultPkt& p, uint8_t* out) {
  wire::encodeWith(kRegisterResultLayout, p, out);
}
void encode(const ReqConnClientPkt& p, uint8_t* out) {
  wire::encodeWith(kReqConnClientLayout, p, out);
}
void encode(const ReqConnClientResultPkt& p, uint8_t* out) {
  wire::encodeWith(kReqConnClientResultLayout, p, out);
}
void encode(const ServerRequestMakeHolePkt& p, uint8_t* out) {
  wire::encodeWith(kServerRequestMakeHoleLayout, p, out);
}
// Serves both hole notice types, so choosing this overload does not say which of the two is sent.
void encode(const HoleNoticePkt& p, uint8_t* out) {
  wire::encodeWith(kHoleNoticeLayout, p, out);
}
void encode(const TcpDirectConnectPkt& p, uint8_t* out) {
  wire::encodeWith(kTcpDirectConnectLayout, p, out);
}
void encode(const ConnectedToTargetOkPkt& p, uint8_t* out) {
  wire::encodeWith(kConnectedToTargetOkLayout, p, out);
}
void encode(const RequestSwapABPositionPkt& p, uint8_t* out) {
  wire::encodeWith(kRequestSwapABPositionLayout, p, out);
}
void encode(const ClientKeepAlivePkt& p, uint8_t* out) {
  wire::encodeWith(kClientKeepAliveLayout, p, out);
}
void encode(const VirtualServerHandshakePkt& p, uint8_t* out) {
  wire::encodeWith(kVirtualServerHandshakeLayout, p, out);
}
void encode(const CancelConnectionRequestPkt& p, uint8_t* out) {
  wire::encodeWith(kCancelConnectionRequestLayout, p, out);
}

// Here the length does travel with the bytes, and the result must be checked before the record is
// used.
bool decode(std::span<const uint8_t> in, ServerInfoPkt& p) {
  return wire::decodeWith(kServerInfoLayout, in, p);
}
bool decode(std::span<const uint8_t> in, RegisterPkt& p) {
  return wire::decodeWith(kRegisterLayout, in, p);
}
bool decode(std::span<const uint8_t> in, RegisterResultPkt& p) {
  return wire::decodeWith(kRegisterResultLayout, in, p);
}
bool decode(std::span<const uint8_t> in, ReqConnClientPkt& p) {
  return wire::decodeWith(kReqConnClientLayout, in, p);
}
bool decode(std::span<const uint8_t> in, ReqConnClientResultPkt& p) {
  return wire::decodeWith(kReqConnClientResultLayout, in, p);
}
bool decode(std::span<const uint8_t> in, ServerRequestMakeHolePkt& p) {
  return wire::decodeWith(kServerRequestMakeHoleLayout, in, p);
}
bool decode(std::span<const uint8_t> in, HoleNoticePkt& p) {
  return wire::decodeWith(kHoleNoticeLayout, in, p);
}
bool decode(std::span<const uint8_t> in, TcpDirectConnectPkt& p) {
  return wire::decodeWith(kTcpDirectConnectLayout, in, p);
}
bool decode(std::span<const uint8_t> in, RequestSwapABPositionPkt& p) {
  return wire::decodeWith(kRequestSwapABPositionLayout, in, p);
}
bool decode(std::span<const uint8_t> in, ClientKeepAlivePkt& p) {
  return wire::decodeWith(kClientKeepAliveLayout, in, p);
}
bool decode(std::span<const uint8_t> in, VirtualServerHandshakePkt& p) {
  return wire::decodeWith(kVirtualServerHandshakeLayout, in, p);
}

// Packs the first three numbers into one: "v1.1.12.090402" gives 1 * 10000000 + 1 * 10000 + 12 =
// 10010012, and whatever follows the third number is ignored. Results order like versions only
// while the second number stays below 1000 and the third below 10000. Null, a missing 'v' or a
// missing number gives 0.
uint32_t versionTextToNumber(const char* text) {
  if (!text || text[0] != 'v') return 0;
  uint32_t fields[3];
  const char* p = text + 1;
  for (int n = 0; n < 3; ++n) {
    // strtoul would itself accept leading blanks or a sign, so a digit is demanded first.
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

// nSize is either a tag or a length, so the tags are compared before any range check.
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
  // The casts keep the comparison signed, so a negative nSize that is no tag is Invalid. A length
  // equal to the header alone is refused too: a data frame carries at least one byte.
  if (h.nSize <= static_cast<int32_t>(kRelayHeaderSize) ||
      h.nSize > static_cast<int32_t>(kRelayBufferSize))
    return {FrameKind::Invalid, 0};
  // nSize counts the header as well, so only the remainder is payload.
  return {FrameKind::Data, static_cast<size_t>(h.nSize) - kRelayHeaderSize};
}

// The caller must already hold kRelayHeaderSize bytes at `in`, since the span is built with that
// length unchecked.
BridgedFrameHeader decodeFrameHeader(const uint8_t* in) {
  BridgedFrameHeader h{};
  wire::decodeWith(kBridgedFrameHeaderLayout, std::span<const uint8_t>(in, kRelayHeaderSize), h);
  return h;
}

// nSize is written as given, so it must already be a tag or a length that includes the header.
void encodeFrameHeader(const BridgedFrameHeader& h, uint8_t* out) {
  wire::encodeWith(kBridgedFrameHeaderLayout, h, out);
}

}  // namespace punchlink
