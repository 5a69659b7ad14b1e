// Finding devices on the local network without logging in: one UDP request to
// every device, answers collected for up to five seconds. The same packet also
// changes a found device's address, resets it or sends it a command.
//
// The request carries the device's user name and password in the clear: the
// devices know no other way (see README).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct LiveContext;

namespace live {

// The wire packet of requests and answers (76 bytes). Multi-byte fields are
// little-endian, addresses in network order; read and written byte by byte.
struct SearchPacket {
  char chCommand[10];  // "QM_SEARCH", "QM_SET_IP", "QM_RESET", "QM_CMD"; code 7: the caller's text
  uint8_t baReserved[6];
  uint8_t bCommand;  // 1 search, 2 set address, 3 reset, 4-6 command, 7 raw text
  uint8_t bReply;    // 0 in requests; a device's answer: its kind
  uint8_t baMac[6];
  char chUser[16];
  char chPassword[16];
  uint8_t baAddress[4];
  uint8_t baAddress2[4];
  uint8_t baAddress3[4];
  uint8_t baAddress4[4];
  uint16_t wPort;
  uint16_t wChecksum;  // code 4 only
};
static_assert(sizeof(SearchPacket) == 76);
static_assert(offsetof(SearchPacket, bCommand) == 16);
static_assert(offsetof(SearchPacket, bReply) == 17);
static_assert(offsetof(SearchPacket, baMac) == 18);
static_assert(offsetof(SearchPacket, chUser) == 24);
static_assert(offsetof(SearchPacket, chPassword) == 40);
static_assert(offsetof(SearchPacket, baAddress) == 56);
static_assert(offsetof(SearchPacket, baAddress4) == 68);
static_assert(offsetof(SearchPacket, wPort) == 72);
static_assert(offsetof(SearchPacket, wChecksum) == 74);

inline constexpr size_t kSearchPacketBytes = 76;

// The caller's record of one device (QMX_SearchBroadcast's array), 248 bytes.
struct DeviceSearchRecord {
  uint8_t bKind;  // the answer's reply marker
  uint8_t baReserved[3];
  char chCommand[16];   // code 7: the text sent at packet offset 0
  char chUser[16];      // codes 2-6
  char chPassword[16];  // codes 2-6
  char chAddress[32];   // dotted IPv4
  uint16_t wPort;
  uint8_t baReserved2[2];
  char chMac[32];  // "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x"
  char chAddress2[32];
  char chAddress3[32];
  char chAddress4[32];
  char chArgument[32];  // code 7: the text sent at packet offset 56
};
static_assert(sizeof(DeviceSearchRecord) == 248);
static_assert(offsetof(DeviceSearchRecord, chAddress) == 52);
static_assert(offsetof(DeviceSearchRecord, wPort) == 84);
static_assert(offsetof(DeviceSearchRecord, chMac) == 88);
static_assert(offsetof(DeviceSearchRecord, chArgument) == 216);

inline constexpr int kSearchCapacity = 128;

// Where the requests go and where answers come back. The program runs with the
// defaults; tests install their own (loopback, or a namespace of their own).
struct SearchSettings {
  std::string broadcastAddress = "255.255.255.255";
  uint16_t requestPort = 7777;
  uint16_t replyPort = 3332;
  uint32_t collectMs = 5000;  // platform milliseconds
};
void installSearchSettings(const SearchSettings& settings);
SearchSettings installedSearchSettings();

// Builds the request of a command (codes 1-7) from the first record. False when
// the request cannot be built (an unknown code, or a code 2-6 record whose MAC
// text is not a MAC address).
bool ComposeSearchRequest(uint8_t command, const DeviceSearchRecord& target, SearchPacket& out);
// Decodes a packet's bytes; false unless exactly 76 bytes came.
bool ReadSearchPacket(const uint8_t* bytes, size_t size, SearchPacket& out);
void WriteSearchPacket(const SearchPacket& packet, uint8_t* bytes);
// Fills a record from an answer (kind only for a search).
void FillSearchRecord(const SearchPacket& answer, bool search, DeviceSearchRecord& record);

class BroadcastSearch {
 public:
  explicit BroadcastSearch(LiveContext* context) : pLiveContext(context) {}

  // One search (code 1: `count` holds the capacity, at most 128, and receives the
  // number found) or one command to the device of the first record (codes 2-7).
  // 1 success, 0 failure.
  int Run(uint8_t command, DeviceSearchRecord* records, long* count);
  // Sends one packet to the broadcast address; 1 sent, 0 failure.
  int SendBroadCastCommand(const SearchPacket& packet);

  LiveContext* pLiveContext;
};

}  // namespace live
