// The rendezvous-server packets and the relay frames, byte for byte as the server
// and the recorders speak them: 32-bit little-endian integers, ports as plain
// integers, texts zero-terminated inside fixed fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>

#include "punchlink/wire_layout.h"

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
inline constexpr std::tuple kServerInfoLayout{
    wire::Field{&ServerInfoPkt::ePacketType, 0}, wire::Field{&ServerInfoPkt::szPublicAddr, 4},
    wire::Field{&ServerInfoPkt::nPublicPort, 36}, wire::Field{&ServerInfoPkt::dwSerial, 40},
    wire::Field{&ServerInfoPkt::szName, 44}};
static_assert(sizeof(ServerInfoPkt) == 108);
static_assert(wire::coversRecord(kServerInfoLayout, sizeof(ServerInfoPkt)));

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
inline constexpr std::tuple kRegisterLayout{
    wire::Field{&RegisterPkt::ePacketType, 0}, wire::Field{&RegisterPkt::szLocalAddr, 4},
    wire::Field{&RegisterPkt::nLocalPort, 36}, wire::Field{&RegisterPkt::szRegName, 40},
    wire::Field{&RegisterPkt::szClientId, 72}, wire::Field{&RegisterPkt::szPassword, 136},
    wire::Field{&RegisterPkt::szVersion, 168}, wire::Field{&RegisterPkt::dwVersion, 200}};
static_assert(sizeof(RegisterPkt) == 204);
static_assert(wire::coversRecord(kRegisterLayout, sizeof(RegisterPkt)));

struct RegisterResultPkt {
  int32_t ePacketType;
  int32_t nResult;
  char szRedirectAddr[32];
};
inline constexpr std::tuple kRegisterResultLayout{
    wire::Field{&RegisterResultPkt::ePacketType, 0}, wire::Field{&RegisterResultPkt::nResult, 4},
    wire::Field{&RegisterResultPkt::szRedirectAddr, 8}};
static_assert(sizeof(RegisterResultPkt) == 40);
static_assert(wire::coversRecord(kRegisterResultLayout, sizeof(RegisterResultPkt)));

struct ReqConnClientPkt {
  int32_t ePacketType;
  uint32_t dwMainSerial;
  uint32_t dwTimeoutMs;
  char szTargetHost[64];
};
inline constexpr std::tuple kReqConnClientLayout{wire::Field{&ReqConnClientPkt::ePacketType, 0},
                                                 wire::Field{&ReqConnClientPkt::dwMainSerial, 4},
                                                 wire::Field{&ReqConnClientPkt::dwTimeoutMs, 8},
                                                 wire::Field{&ReqConnClientPkt::szTargetHost, 12}};
static_assert(sizeof(ReqConnClientPkt) == 76);
static_assert(wire::coversRecord(kReqConnClientLayout, sizeof(ReqConnClientPkt)));

struct ReqConnClientResultPkt {
  int32_t ePacketType;
  int32_t nResult;
  uint32_t dwUnused;
  char szTargetHost[64];
};
inline constexpr std::tuple kReqConnClientResultLayout{
    wire::Field{&ReqConnClientResultPkt::ePacketType, 0},
    wire::Field{&ReqConnClientResultPkt::nResult, 4},
    wire::Field{&ReqConnClientResultPkt::dwUnused, 8},
    wire::Field{&ReqConnClientResultPkt::szTargetHost, 12}};
static_assert(sizeof(ReqConnClientResultPkt) == 76);
static_assert(wire::coversRecord(kReqConnClientResultLayout, sizeof(ReqConnClientResultPkt)));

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
inline constexpr std::tuple kServerRequestMakeHoleLayout{
    wire::Field{&ServerRequestMakeHolePkt::ePacketType, 0},
    wire::Field{&ServerRequestMakeHolePkt::dwSerial1, 4},
    wire::Field{&ServerRequestMakeHolePkt::dwPeerSerial, 8},
    wire::Field{&ServerRequestMakeHolePkt::dwSerial3, 12},
    wire::Field{&ServerRequestMakeHolePkt::szPeerPublicAddr, 16},
    wire::Field{&ServerRequestMakeHolePkt::nPeerPublicPort, 48},
    wire::Field{&ServerRequestMakeHolePkt::szPeerLocalAddr, 52},
    wire::Field{&ServerRequestMakeHolePkt::nPeerLocalPort, 84},
    wire::Field{&ServerRequestMakeHolePkt::szPeerName, 88},
    wire::Field{&ServerRequestMakeHolePkt::dwWaitTimeoutMs, 168}};
static_assert(sizeof(ServerRequestMakeHolePkt) == 172);
static_assert(wire::coversRecord(kServerRequestMakeHoleLayout, sizeof(ServerRequestMakeHolePkt)));

// Type 8 (about to make hole) and type 9 (hole listen ready) share this layout;
// type 9 carries zero in the first serial.
struct HoleNoticePkt {
  int32_t ePacketType;
  uint32_t dwSerial1;
  uint32_t dwPeerSerial;
  uint32_t dwSerial3;
  char szPeerName[64];
};
inline constexpr std::tuple kHoleNoticeLayout{
    wire::Field{&HoleNoticePkt::ePacketType, 0}, wire::Field{&HoleNoticePkt::dwSerial1, 4},
    wire::Field{&HoleNoticePkt::dwPeerSerial, 8}, wire::Field{&HoleNoticePkt::dwSerial3, 12},
    wire::Field{&HoleNoticePkt::szPeerName, 16}};
static_assert(sizeof(HoleNoticePkt) == 80);
static_assert(wire::coversRecord(kHoleNoticeLayout, sizeof(HoleNoticePkt)));

struct TcpDirectConnectPkt {
  int32_t ePacketType;
  uint32_t dwTargetSerial;
  char szTargetAddr[32];
  uint32_t nTargetPort;
  char szTargetName[64];
};
inline constexpr std::tuple kTcpDirectConnectLayout{
    wire::Field{&TcpDirectConnectPkt::ePacketType, 0},
    wire::Field{&TcpDirectConnectPkt::dwTargetSerial, 4},
    wire::Field{&TcpDirectConnectPkt::szTargetAddr, 8},
    wire::Field{&TcpDirectConnectPkt::nTargetPort, 40},
    wire::Field{&TcpDirectConnectPkt::szTargetName, 44}};
static_assert(sizeof(TcpDirectConnectPkt) == 108);
static_assert(wire::coversRecord(kTcpDirectConnectLayout, sizeof(TcpDirectConnectPkt)));

struct ConnectedToTargetOkPkt {
  int32_t ePacketType;
  uint32_t dwMainSerial;
  uint32_t dwHoleSerial;
};
inline constexpr std::tuple kConnectedToTargetOkLayout{
    wire::Field{&ConnectedToTargetOkPkt::ePacketType, 0},
    wire::Field{&ConnectedToTargetOkPkt::dwMainSerial, 4},
    wire::Field{&ConnectedToTargetOkPkt::dwHoleSerial, 8}};
static_assert(sizeof(ConnectedToTargetOkPkt) == 12);
static_assert(wire::coversRecord(kConnectedToTargetOkLayout, sizeof(ConnectedToTargetOkPkt)));

struct RequestSwapABPositionPkt {
  int32_t ePacketType;
  uint32_t dwMainSerial;
  uint32_t dwHoleSerial;
  uint32_t dwZero;
  uint32_t dwTargetSerial;
  char szRequesterId[64];
  char szTargetHost[64];
};
inline constexpr std::tuple kRequestSwapABPositionLayout{
    wire::Field{&RequestSwapABPositionPkt::ePacketType, 0},
    wire::Field{&RequestSwapABPositionPkt::dwMainSerial, 4},
    wire::Field{&RequestSwapABPositionPkt::dwHoleSerial, 8},
    wire::Field{&RequestSwapABPositionPkt::dwZero, 12},
    wire::Field{&RequestSwapABPositionPkt::dwTargetSerial, 16},
    wire::Field{&RequestSwapABPositionPkt::szRequesterId, 20},
    wire::Field{&RequestSwapABPositionPkt::szTargetHost, 84}};
static_assert(sizeof(RequestSwapABPositionPkt) == 148);
static_assert(wire::coversRecord(kRequestSwapABPositionLayout, sizeof(RequestSwapABPositionPkt)));

struct ClientKeepAlivePkt {
  int32_t ePacketType;
  uint32_t dwMainSerial;
  uint32_t dwIdle;
};
inline constexpr std::tuple kClientKeepAliveLayout{
    wire::Field{&ClientKeepAlivePkt::ePacketType, 0},
    wire::Field{&ClientKeepAlivePkt::dwMainSerial, 4}, wire::Field{&ClientKeepAlivePkt::dwIdle, 8}};
static_assert(sizeof(ClientKeepAlivePkt) == 12);
static_assert(wire::coversRecord(kClientKeepAliveLayout, sizeof(ClientKeepAlivePkt)));

struct VirtualServerHandshakePkt {
  int32_t ePacketType;
  uint32_t nTargetDVRPort;
  int32_t sockConnectToGF;
  uint32_t dwSocketGFSN;
  uint32_t dwSocketDVRSN;
};
inline constexpr std::tuple kVirtualServerHandshakeLayout{
    wire::Field{&VirtualServerHandshakePkt::ePacketType, 0},
    wire::Field{&VirtualServerHandshakePkt::nTargetDVRPort, 4},
    wire::Field{&VirtualServerHandshakePkt::sockConnectToGF, 8},
    wire::Field{&VirtualServerHandshakePkt::dwSocketGFSN, 12},
    wire::Field{&VirtualServerHandshakePkt::dwSocketDVRSN, 16}};
static_assert(sizeof(VirtualServerHandshakePkt) == 20);
static_assert(wire::coversRecord(kVirtualServerHandshakeLayout, sizeof(VirtualServerHandshakePkt)));

struct CancelConnectionRequestPkt {
  int32_t ePacketType;
  uint32_t dwZero;
};
inline constexpr std::tuple kCancelConnectionRequestLayout{
    wire::Field{&CancelConnectionRequestPkt::ePacketType, 0},
    wire::Field{&CancelConnectionRequestPkt::dwZero, 4}};
static_assert(sizeof(CancelConnectionRequestPkt) == 8);
static_assert(wire::coversRecord(kCancelConnectionRequestLayout,
                                 sizeof(CancelConnectionRequestPkt)));

// Writers fill exactly sizeof(record) bytes; readers need at least that many and
// return false otherwise. Every text read comes back terminated. Both follow the
// record's layout table above.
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
inline constexpr std::tuple kBridgedFrameHeaderLayout{
    wire::Field{&BridgedFrameHeader::nSize, 0}, wire::Field{&BridgedFrameHeader::dwSerial, 4}};
static_assert(sizeof(BridgedFrameHeader) == kRelayHeaderSize);
static_assert(wire::coversRecord(kBridgedFrameHeaderLayout, sizeof(BridgedFrameHeader)));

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
