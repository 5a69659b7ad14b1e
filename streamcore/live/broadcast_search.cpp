/*
 * Broadcasts a 76-byte UDP packet to devices on the local network and turns their answers into
 * records for the caller. Run drives an exchange on the calling thread: ComposeSearchRequest
 * builds the packet from the first record, a socket is bound to the reply port, and
 * SendBroadCastCommand sends through a second socket of its own. Datagrams then pass
 * ReadSearchPacket and the reply checks before FillSearchRecord writes them over the caller's
 * records. The address, ports and collecting time come from one process-wide SearchSettings,
 * guarded by a mutex and copied out for each use.
 */
#include "streamcore/live/broadcast_search.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/log/log.h"
#include "platform/net/net.h"
#include "platform/time/time.h"
#include "streamcore/protocol/base/byte_util.h"

namespace live {

namespace net = platform::net;

namespace {

std::mutex& settingsLock() {
  static std::mutex lock;
  return lock;
}
// Touch the returned reference only while holding settingsLock(); the strings inside would
// otherwise be read during an assignment.
SearchSettings& settings() {
  static SearchSettings s;
  return s;
}

// Text that fills all N bytes ends up without a terminator, so readers must bound their scan by
// the field size.
template <size_t N>
void copyField(char (&to)[N], const char* from, size_t fromSize) {
  std::memset(to, 0, N);
  const size_t n = strnlen(from, fromSize);
  std::memcpy(to, from, n < N ? n : N);
}

template <size_t N>
size_t textLength(const char (&field)[N]) {
  return strnlen(field, N);
}

// Dotted text into the four address bytes in network order; 0.0.0.0 when the
// text is not an address.
void putAddress(const char* text, size_t size, uint8_t* out) {
  // Copying at most 31 characters keeps the zero that inet_pton needs, even when the 32-byte
  // source field has no terminator.
  char dotted[32] = {};
  std::memcpy(dotted, text, strnlen(text, size < sizeof dotted ? size : sizeof dotted - 1));
  in_addr a{};
  if (inet_pton(AF_INET, dotted, &a) == 1) {
    std::memcpy(out, &a, 4);
  } else {
    std::memset(out, 0, 4);
  }
}

void formatAddress(const uint8_t* a, char (&out)[32]) {
  std::snprintf(out, sizeof out, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
}

// The trailing %c catches leftovers: "00:11:22:33:44:55x" converts seven items, not six, and is
// refused. Values above 0xFF are refused too, but by then the earlier bytes of `mac` may already
// be written, so ignore `mac` on false.
bool parseMac(const char* text, size_t size, uint8_t* mac) {
  char copy[33] = {};
  std::memcpy(copy, text, strnlen(text, size < 32 ? size : 32));
  unsigned v[6];
  char tail = 0;
  if (std::sscanf(copy, "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) !=
      6) {
    return false;
  }
  for (int i = 0; i < 6; ++i) {
    if (v[i] > 0xFF) return false;
    mac[i] = static_cast<uint8_t>(v[i]);
  }
  return true;
}

const char* commandText(uint8_t code) {
  switch (code) {
    case 1:
      return "QM_SEARCH";
    case 2:
      return "QM_SET_IP";
    case 3:
      return "QM_RESET";
    default:
      return "QM_CMD";
  }
}

}  // namespace

void installSearchSettings(const SearchSettings& s) {
  std::lock_guard lock(settingsLock());
  settings() = s;
}

// Returns a copy, so a caller keeps consistent values even if other settings are installed
// meanwhile.
SearchSettings installedSearchSettings() {
  std::lock_guard lock(settingsLock());
  return settings();
}

// `b` must have room for kSearchPacketBytes. The offsets are the wire format and must match those
// in ReadSearchPacket.
void WriteSearchPacket(const SearchPacket& p, uint8_t* b) {
  std::memset(b, 0, kSearchPacketBytes);
  std::memcpy(b, p.chCommand, 10);
  std::memcpy(b + 10, p.baReserved, 6);
  b[16] = p.bCommand;
  b[17] = p.bReply;
  std::memcpy(b + 18, p.baMac, 6);
  std::memcpy(b + 24, p.chUser, 16);
  std::memcpy(b + 40, p.chPassword, 16);
  std::memcpy(b + 56, p.baAddress, 4);
  std::memcpy(b + 60, p.baAddress2, 4);
  std::memcpy(b + 64, p.baAddress3, 4);
  std::memcpy(b + 68, p.baAddress4, 4);
  common::putLe16(b + 72, p.wPort);
  common::putLe16(b + 74, p.wChecksum);
}

// On false `p` is untouched. The port is low byte first: bytes 0x61 0x1E give 0x1E61, which is
// 7777.
bool ReadSearchPacket(const uint8_t* b, size_t size, SearchPacket& p) {
  if (!b || size != kSearchPacketBytes) return false;
  std::memcpy(p.chCommand, b, 10);
  std::memcpy(p.baReserved, b + 10, 6);
  p.bCommand = b[16];
  p.bReply = b[17];
  std::memcpy(p.baMac, b + 18, 6);
  std::memcpy(p.chUser, b + 24, 16);
  std::memcpy(p.chPassword, b + 40, 16);
  std::memcpy(p.baAddress, b + 56, 4);
  std::memcpy(p.baAddress2, b + 60, 4);
  std::memcpy(p.baAddress3, b + 64, 4);
  std::memcpy(p.baAddress4, b + 68, 4);
  p.wPort = static_cast<uint16_t>(b[72] | b[73] << 8);
  p.wChecksum = static_cast<uint16_t>(b[74] | b[75] << 8);
  return true;
}

// `p` is cleared before anything can fail, so after false it may be partly filled and must not be
// sent. A search takes nothing from the record.
bool ComposeSearchRequest(uint8_t command, const DeviceSearchRecord& r, SearchPacket& p) {
  std::memset(&p, 0, sizeof p);
  p.bCommand = command;
  if (command == 1) {
    copyField(p.chCommand, commandText(1), 10);
    return true;
  }
  if (command >= 2 && command <= 6) {
    if (!parseMac(r.chMac, sizeof r.chMac, p.baMac)) return false;
    // Fields of exactly 16 characters go without a terminator, as the devices read them.
    std::memcpy(p.chUser, r.chUser, textLength(r.chUser));
    std::memcpy(p.chPassword, r.chPassword, textLength(r.chPassword));
    const char* text = commandText(command);
    std::memcpy(p.chCommand, text, std::strlen(text));
    putAddress(r.chAddress, sizeof r.chAddress, p.baAddress);
    putAddress(r.chAddress2, sizeof r.chAddress2, p.baAddress2);
    putAddress(r.chAddress3, sizeof r.chAddress3, p.baAddress3);
    putAddress(r.chAddress4, sizeof r.chAddress4, p.baAddress4);
    p.wPort = r.wPort;
    // Must come after every other field is set: the sum covers bytes 0 to 73, that is everything
    // up to the checksum's own offset 74, and its complement is stored.
    if (command == 4) {
      uint8_t bytes[kSearchPacketBytes];
      WriteSearchPacket(p, bytes);
      p.wChecksum = static_cast<uint16_t>(~streamcore::Checksum16(bytes, 74, 0));
    }
    return true;
  }
  if (command == 7) {
    // The caller's text at offset 0 (16 bytes) and its argument at offset 56 (up
    // to 20 bytes, over the address, port and checksum fields).
    uint8_t bytes[kSearchPacketBytes];
    // Up to 16 characters of text cover chCommand and baReserved and stop just before bCommand at
    // offset 16, so code 7 stays readable in the packet. The argument ends at 56 + 20 = 76, the
    // packet's end.
    WriteSearchPacket(p, bytes);
    std::memcpy(bytes, r.chCommand, textLength(r.chCommand));
    const size_t argument = std::min<size_t>(textLength(r.chArgument), 20);
    std::memcpy(bytes + 56, r.chArgument, argument);
    // Argument bytes landing on the port and checksum are decoded as numbers here, and
    // WriteSearchPacket later puts the same bytes back.
    return ReadSearchPacket(bytes, sizeof bytes, p);
  }
  return false;
}

// The command, user, password and argument texts of the record are left as the caller had them.
void FillSearchRecord(const SearchPacket& a, bool search, DeviceSearchRecord& r) {
  if (search) r.bKind = a.bReply;
  formatAddress(a.baAddress, r.chAddress);
  r.wPort = a.wPort;
  std::snprintf(r.chMac, sizeof r.chMac, "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", a.baMac[0], a.baMac[1],
                a.baMac[2], a.baMac[3], a.baMac[4], a.baMac[5]);
  formatAddress(a.baAddress2, r.chAddress2);
  formatAddress(a.baAddress3, r.chAddress3);
  formatAddress(a.baAddress4, r.chAddress4);
}

namespace {

// The broadcast addresses of the machine's IPv4 links that are up (loopback
// has none), in network order.
std::vector<in_addr_t> linkBroadcasts() {
  std::vector<in_addr_t> out;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return out;
  for (const ifaddrs* i = all; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_broadaddr) continue;
    // On Linux ifa_broadaddr shares its storage with a point-to-point peer address; IFF_BROADCAST
    // tells that it really is a broadcast address.
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_BROADCAST)) continue;
    const in_addr_t b = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr;
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
  }
  freeifaddrs(all);
  return out;
}

}  // namespace

int BroadcastSearch::SendBroadCastCommand(const SearchPacket& packet) {
  const SearchSettings s = installedSearchSettings();
  sockaddr_in to{};
  if (!net::parseIPv4(s.broadcastAddress, s.requestPort, to)) return 0;
  net::Socket sock = net::openSocket(net::Kind::Udp);
  if (sock == net::kNoSocket) return 0;
  const int on = 1;
  // Without this option the system refuses to send to a broadcast address.
  setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  uint8_t bytes[kSearchPacketBytes];
  WriteSearchPacket(packet, bytes);
  constexpr long kWhole = static_cast<long>(sizeof bytes);
  bool sent = net::sendTo(sock, bytes, sizeof bytes, to) == kWhole;
  if (!sent) platform::trace("live: search request not sent (error %d)\n", errno);
  // The limited broadcast goes out by the default route: a network without one
  // (a link of its own, a handheld joined to a recorder's access point) refuses
  // it. Each link's own broadcast address reaches the same devices.
  if (!sent && to.sin_addr.s_addr == htonl(INADDR_BROADCAST)) {
    for (const in_addr_t link : linkBroadcasts()) {
      sockaddr_in alt = to;
      alt.sin_addr.s_addr = link;
      if (net::sendTo(sock, bytes, sizeof bytes, alt) == kWhole) sent = true;
    }
  }
  net::closeSocket(sock);
  return sent ? 1 : 0;
}

// For a search `*count` is the room in `records`; for other codes `count` is not used and one
// record is enough. records[0] is both the request's source and the first answer's destination, so
// the request is composed before any answer is stored.
int BroadcastSearch::Run(uint8_t command, DeviceSearchRecord* records, long* count) {
  if (!records) return 0;
  int expected = 0;
  if (command == 1) {
    if (!count || *count > kSearchCapacity) return 0;
    expected = static_cast<int>(*count);
  } else if (command >= 2 && command <= 7) {
    expected = 1;
  }
  SearchPacket request;
  if (!ComposeSearchRequest(command, records[0], request)) return 0;
  const SearchSettings s = installedSearchSettings();

  net::Socket sock = net::openSocket(net::Kind::Udp);
  if (sock == net::kNoSocket) return 0;
  sockaddr_in local = net::makeAddress(INADDR_ANY, s.replyPort);
  // Bound before the request goes out, so that a quick answer finds the port open.
  if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    net::closeSocket(sock);
    return 0;
  }
  SendBroadCastCommand(request);

  // Answers to a device command count only from the device it addressed: another
  // device's answer must not report the change or reset as done.
  const bool addressed = command >= 2 && command <= 5;
  int found = 0;
  int result = 0;
  bool received = false;
  const uint64_t start = platform::tickMs64();
  for (;;) {
    const uint64_t elapsed = platform::tickMs64() - start;
    if (elapsed >= s.collectMs) break;
    // Each wait gets only what remains of the whole window: with 5000 ms, an answer at 1200 leaves
    // 3800. A stream of answers therefore cannot prolong the search.
    const uint32_t left = static_cast<uint32_t>(s.collectMs - elapsed);
    if (net::waitReadable(sock, left) != net::Wait::Ready) break;
    // The spare byte exposes oversized datagrams: they arrive as 77 bytes and fail the size check
    // instead of being cut to a plausible 76.
    uint8_t bytes[kSearchPacketBytes + 1];
    sockaddr_in from{};
    const long got = net::recvFrom(sock, bytes, sizeof bytes, from);
    if (got < 0) break;
    SearchPacket answer;
    if (!ReadSearchPacket(bytes, static_cast<size_t>(got), answer)) continue;
    received = true;
    if (addressed && std::memcmp(answer.baMac, request.baMac, 6) != 0) continue;
    // A zero reply marker from the addressed device ends the command as failed; in a search such a
    // packet is merely skipped.
    if (answer.bReply == 0) {
      if (addressed) {
        result = 0;
        break;
      }
      continue;
    }
    if (expected == 0) continue;
    FillSearchRecord(answer, command == 1, records[found]);
    ++found;
    result = 1;
    // A search goes on until the records are full or the time is up. Answers are not compared with
    // earlier ones, so a device that answers twice takes two records.
    if (addressed || found >= expected) break;
  }
  net::closeSocket(sock);
  if (!received) return 0;
  // When nothing was found `*count` still holds the capacity, so callers must check the return
  // value before using it.
  if (command == 1 && result == 1) *count = found;
  return result;
}

}  // namespace live
