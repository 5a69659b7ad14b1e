// The rendezvous-server packets and the relay frames, byte for byte as the server
// and the recorders speak them: 32-bit little-endian integers, ports as plain
// integers, texts zero-terminated inside fixed fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace punchlink {

enum NattPacketType : int32_t {
  PACKET_TYPE_SERVER_INFO_MAIN = 1,
  PACKET_TYPE_SERVER_INFO_HOLE = 2,
  PACKET_TYPE_REGISTER = 3,
  PACKET_TYPE_REGISTER_RESULT = 4,
  PACKET_TYPE_REQ_CONN_CLIENT = 5,
  PACKET_TYPE_REQ_CONN_RESULT = 6,
  PACKET_TYPE_SERVER_REQUEST_MAKE_HOLE = 7,
  PACKET_TYPE_ABOUT_TO_MAKE_HOLE = 8,
  PACKET_TYPE_HOLE_LISTEN_READY = 9,
  PACKET_TYPE_TCP_DIRECT_CONNECT = 10,
  PACKET_TYPE_CONNECTED_TO_TARGET_OK = 11,
  PACKET_TYPE_REQUEST_SWAP_AB_POSITION = 12,
  PACKET_TYPE_CLIENT_KEEP_ALIVE = 13,
  PACKET_TYPE_VIRTUAL_SERVER_HANDSHAKE = 14,
  PACKET_TYPE_CANCEL_CONNECTION_REQUEST = 15,
};

// Size of a whole packet of that type, 0 for a type the protocol does not know.
size_t packetSizeForType(int32_t type);
// The largest packet: the receive buffer of a server session.
inline constexpr size_t kMaxPacketSize = 204;

struct ServerInfoPkt {
  int32_t ePacketType;
  char szPublicAddr[32];
  uint32_t nPublicPort;
  uint32_t dwSerial;
  char szName[64];
};
static_assert(sizeof(ServerInfoPkt) == 108);
static_assert(offsetof(ServerInfoPkt, nPublicPort) == 36 && offsetof(ServerInfoPkt, szName) == 44);

struct RegisterPkt {
  int32_t ePacketType;
  char szLocalAddr[32];
  uint32_t nLocalPort;
  char szRegName[32];
  char szClientId[64];
  char szPassword[32];
  char szVersion[32];
  uint32_t dwVersion;
};
static_assert(sizeof(RegisterPkt) == 204);
static_assert(offsetof(RegisterPkt, szRegName) == 40 && offsetof(RegisterPkt, szClientId) == 72 &&
              offsetof(RegisterPkt, szPassword) == 136 && offsetof(RegisterPkt, szVersion) == 168 &&
              offsetof(RegisterPkt, dwVersion) == 200);

struct RegisterResultPkt {
  int32_t ePacketType;
  int32_t nResult;
  char szRedirectAddr[32];
};
static_assert(sizeof(RegisterResultPkt) == 40);

struct ReqConnClientPkt {
  int32_t ePacketType;
  uint32_t dwMainSerial;
  uint32_t dwTimeoutMs;
  char szTargetHost[64];
};
static_assert(sizeof(ReqConnClientPkt) == 76 && offsetof(ReqConnClientPkt, szTargetHost) == 12);

struct ReqConnClientResultPkt {
  int32_t ePacketType;
  int32_t nResult;
  uint32_t dwUnused;
  char szTargetHost[64];
};
static_assert(sizeof(ReqConnClientResultPkt) == 76);

struct ServerRequestMakeHolePkt {
  int32_t ePacketType;
  uint32_t dwSerial1;
  uint32_t dwPeerSerial;
  uint32_t dwSerial3;
  char szPeerPublicAddr[32];
  uint32_t nPeerPublicPort;
  char szPeerLocalAddr[32];
  uint32_t nPeerLocalPort;
  char szPeerName[80];
  uint32_t dwWaitTimeoutMs;
};
static_assert(sizeof(ServerRequestMakeHolePkt) == 172);
static_assert(offsetof(ServerRequestMakeHolePkt, szPeerPublicAddr) == 16 &&
              offsetof(ServerRequestMakeHolePkt, nPeerPublicPort) == 48 &&
              offsetof(ServerRequestMakeHolePkt, szPeerLocalAddr) == 52 &&
              offsetof(ServerRequestMakeHolePkt, nPeerLocalPort) == 84 &&
              offsetof(ServerRequestMakeHolePkt, szPeerName) == 88 &&
              offsetof(ServerRequestMakeHolePkt, dwWaitTimeoutMs) == 168);

// Type 8 (about to make hole) and type 9 (hole listen ready) share this layout;
// type 9 carries zero in the first serial.
struct HoleNoticePkt {
  int32_t ePacketType;
  uint32_t dwSerial1;
  uint32_t dwPeerSerial;
  uint32_t dwSerial3;
  char szPeerName[64];
};
static_assert(sizeof(HoleNoticePkt) == 80 && offsetof(HoleNoticePkt, szPeerName) == 16);

struct TcpDirectConnectPkt {
  int32_t ePacketType;
  uint32_t dwTargetSerial;
  char szTargetAddr[32];
  uint32_t nTargetPort;
  char szTargetName[64];
};
static_assert(sizeof(TcpDirectConnectPkt) == 108);
static_assert(offsetof(TcpDirectConnectPkt, nTargetPort) == 40 &&
              offsetof(TcpDirectConnectPkt, szTargetName) == 44);

struct ConnectedToTargetOkPkt {
  int32_t ePacketType;
  uint32_t dwMainSerial;
  uint32_t dwHoleSerial;
};
static_assert(sizeof(ConnectedToTargetOkPkt) == 12);

struct RequestSwapABPositionPkt {
  int32_t ePacketType;
  uint32_t dwMainSerial;
  uint32_t dwHoleSerial;
  uint32_t dwZero;
  uint32_t dwTargetSerial;
  char szRequesterId[64];
  char szTargetHost[64];
};
static_assert(sizeof(RequestSwapABPositionPkt) == 148);
static_assert(offsetof(RequestSwapABPositionPkt, szRequesterId) == 20 &&
              offsetof(RequestSwapABPositionPkt, szTargetHost) == 84);

struct ClientKeepAlivePkt {
  int32_t ePacketType;
  uint32_t dwMainSerial;
  uint32_t dwIdle;
};
static_assert(sizeof(ClientKeepAlivePkt) == 12);

struct VirtualServerHandshakePkt {
  int32_t ePacketType;
  uint32_t nTargetDVRPort;
  int32_t sockConnectToGF;
  uint32_t dwSocketGFSN;
  uint32_t dwSocketDVRSN;
};
static_assert(sizeof(VirtualServerHandshakePkt) == 20);

struct CancelConnectionRequestPkt {
  int32_t ePacketType;
  uint32_t dwZero;
};
static_assert(sizeof(CancelConnectionRequestPkt) == 8);

// Writers fill exactly sizeof(record) bytes; readers need at least that many and
// return false otherwise. Every text read comes back terminated.
void encode(const ServerInfoPkt& p, uint8_t* out);
void encode(const RegisterPkt& p, uint8_t* out);
void encode(const RegisterResultPkt& p, uint8_t* out);
void encode(const ReqConnClientPkt& p, uint8_t* out);
void encode(const ReqConnClientResultPkt& p, uint8_t* out);
void encode(const ServerRequestMakeHolePkt& p, uint8_t* out);
void encode(const HoleNoticePkt& p, uint8_t* out);
void encode(const TcpDirectConnectPkt& p, uint8_t* out);
void encode(const ConnectedToTargetOkPkt& p, uint8_t* out);
void encode(const RequestSwapABPositionPkt& p, uint8_t* out);
void encode(const ClientKeepAlivePkt& p, uint8_t* out);
void encode(const VirtualServerHandshakePkt& p, uint8_t* out);
void encode(const CancelConnectionRequestPkt& p, uint8_t* out);

bool decode(std::span<const uint8_t> in, ServerInfoPkt& p);
bool decode(std::span<const uint8_t> in, RegisterPkt& p);
bool decode(std::span<const uint8_t> in, RegisterResultPkt& p);
bool decode(std::span<const uint8_t> in, ReqConnClientPkt& p);
bool decode(std::span<const uint8_t> in, ReqConnClientResultPkt& p);
bool decode(std::span<const uint8_t> in, ServerRequestMakeHolePkt& p);
bool decode(std::span<const uint8_t> in, HoleNoticePkt& p);
bool decode(std::span<const uint8_t> in, TcpDirectConnectPkt& p);
bool decode(std::span<const uint8_t> in, RequestSwapABPositionPkt& p);
bool decode(std::span<const uint8_t> in, ClientKeepAlivePkt& p);
bool decode(std::span<const uint8_t> in, VirtualServerHandshakePkt& p);

// "v1.1.12.090402" -> 10010012; 0 when the text is not "v" and three numbers.
uint32_t versionTextToNumber(const char* text);

// Relay frames on the traversed socket.
inline constexpr int32_t PACKET_TAG_CORRESPONDING_VIRTUAL_SERVER_SOCKET_CLOSED = -99999;
inline constexpr int32_t PACKET_TAG_VIRTUAL_SERVER_HANDSHAKE = -99998;
inline constexpr int32_t PACKET_TAG_KEEP_ALIVE = -99997;
inline constexpr int32_t PACKET_TAG_GF_ACK_OK = -99996;
inline constexpr int32_t PACKET_TAG_GF_ACK_FAIL = -99995;

inline constexpr size_t kRelayHeaderSize = 8;
inline constexpr size_t kRelayMaxPayload = 4088;
inline constexpr size_t kRelayBufferSize = kRelayHeaderSize + kRelayMaxPayload;

struct BridgedFrameHeader {
  int32_t nSize;
  uint32_t dwSerial;
};
static_assert(sizeof(BridgedFrameHeader) == 8);

// What a frame header announces: how many bytes follow it, and how to treat them.
enum class FrameKind { Data, Closed, Handshake, KeepAlive, Invalid };
struct FrameShape {
  FrameKind kind;
  size_t payloadBytes;
};
// Sizes outside 9..4096 that are no tag are invalid: a payload larger than the
// receive buffer, or no payload at all, cannot be relayed.
FrameShape classifyFrame(const BridgedFrameHeader& h);
BridgedFrameHeader decodeFrameHeader(const uint8_t* in);
void encodeFrameHeader(const BridgedFrameHeader& h, uint8_t* out);

}  // namespace punchlink
