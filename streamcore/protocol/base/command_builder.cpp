/*
 * Builds request lines for the legacy devices and reads times from their MPEG frames. A builder
 * starts with SetPath, which writes the path, and each added parameter goes through append, which
 * checks the name and the room before it writes. The text itself is the only record of its length,
 * while wParamCount decides between "?" and "&". The two frame readers stand apart from the
 * builder and share the check of the first start code.
 */
#include "streamcore/protocol/base/command_builder.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "streamcore/protocol/base/byte_util.h"

namespace streamcore {

namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(text[i]);
    unsigned char b = static_cast<unsigned char>(prefix[i]);
    // std::tolower is defined only for unsigned char values and EOF, hence the casts above.
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

// Serves for both values and names: AppendQueryValue encodes what fails here, while append refuses
// the whole name.
bool passesLiterally(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case ',':
    case ':':
    case '/':
    case '!':
    case '*':
    case '(':
    case ')':
    case '\'':
    case ';':
    case '@':
    case '$':
      return true;
    default:
      return false;
  }
}

// The first four bytes, with the low nibble cleared, must be a start code of a
// stream id group the legacy stream uses.
bool isLegacyStreamStart(const uint8_t* frame, size_t length) {
  if (length < 4) return false;
  // Clearing the low nibble lets one comparison cover 16 stream ids, so bytes 00 00 01 E5 pass as
  // 0x1E0.
  uint32_t head = common::getBe32(frame) & 0xFFFFFFF0u;
  if (head == 0x1E0) return length > 4;
  return head == 0x1B0 || head == 0x100 || head == 0x1D0 || head == 0x1C0;
}

uint32_t time22(const uint8_t* p) {
  // Joins 7, 4, 3 and 8 bits into 22, leaving out bit 3 of the middle byte. The bytes 01 18 05
  // give 32768 + 2048 + 0 + 5 = 34821.
  return (uint32_t{p[0] & 0x7Fu} << 15) | (uint32_t{p[1] & 0xF0u} << 7) |
         (uint32_t{p[1] & 0x07u} << 8) | p[2];
}

}  // namespace

int FindCgiPathIndex(std::string_view request) {
  for (const CgiPathRow& row : CgiPathTable) {
    // Only the beginning has to match, so a query after the path does no harm. The first matching
    // row wins, which matters if a path is added that begins another one.
    if (startsWithNoCase(request, row.path)) return static_cast<int>(row.id);
  }
  return kCgiPathNone;
}

void AppendQueryValue(std::string& out, std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    // "a b&c" becomes "a%20b%26c"; a "%" is encoded as well, so text that is already encoded gets
    // encoded twice.
    if (passesLiterally(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

// The trailing () zeroes the buffer, so text() is an empty string and length() is 0 before
// SetPath.
CgiCommandBuilder::CgiCommandBuilder() : pText(new char[kCapacity]()) {}

size_t CgiCommandBuilder::length() const {
  return std::strlen(pText.get());
}

int CgiCommandBuilder::SetPath(int id) {
  // The id is used directly as the row number, so the rows must stay in id order without gaps.
  if (id < 0 || id >= static_cast<int>(LegacyCgiPathTable.size())) return 0;
  std::snprintf(pText.get(), kCapacity, "%s", LegacyCgiPathTable[id].path);
  wParamCount = 0;
  bPathId = static_cast<uint8_t>(id);
  return 1;
}

int CgiCommandBuilder::Reset() {
  wParamCount = 0;
  return 1;
}

int CgiCommandBuilder::append(std::string_view name, const std::string& encodedValue) {
  // Names are ours, but keep them from splitting the query all the same.
  for (char c : name) {
    if (!passesLiterally(static_cast<unsigned char>(c))) return 0;
  }
  size_t used = length();
  size_t add = 1 + name.size() + 1 + encodedValue.size();
  // The two extra ones in add are the "?" or "&" and the "=". The sum may reach 1023 at most,
  // which leaves one byte for the terminator.
  if (used + add >= kCapacity) return 0;
  char* p = pText.get() + used;
  *p++ = wParamCount == 0 ? '?' : '&';
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = '=';
  std::memcpy(p, encodedValue.data(), encodedValue.size());
  p += encodedValue.size();
  *p = '\0';
  ++wParamCount;
  return 1;
}

int CgiCommandBuilder::AddParam(const char* name, const char* value) {
  std::string encoded;
  AppendQueryValue(encoded, value ? value : "");
  return append(name ? name : "", encoded);
}

int CgiCommandBuilder::AddIntParam(const char* name, int value) {
  // Digits and a minus sign pass literally, so the number needs no encoding.
  return append(name ? name : "", std::to_string(value));
}

int ReadPesTimestamps(const uint8_t* frame, size_t length, uint32_t* timeA, uint32_t* timeB,
                      int* audioFlag) {
  if (!frame || length < 32 || !isLegacyStreamStart(frame, length)) return 0;
  int flag = -1;
  // All ones keep a start code from matching until four real bytes have been shifted in.
  uint32_t last4 = 0xFFFFFFFFu;
  for (size_t i = 0; i + 1 < length; ++i) {
    last4 = (last4 << 8) | frame[i];
    if ((last4 & 0xFFFFFF00u) != 0x00000100u) continue;
    uint8_t id = static_cast<uint8_t>(last4);
    // Skips ids up to 0xB9. Higher ones such as 0xBA get past this test but match neither nibble
    // below, so the search goes on.
    if (id <= 0xB9) continue;
    uint8_t nibble = id >> 4;
    if (nibble == 0xC) {
      flag = 1;
      break;
    }
    if (nibble == 0xD || nibble == 0xE) {
      flag = 0;
      break;
    }
  }
  if (flag < 0) return 0;
  if (audioFlag) *audioFlag = flag;
  // The search decides only the audio flag; the times sit at fixed offsets from the frame's start.
  // Outputs are written on success alone, and each pointer may be null.
  if (timeB) *timeB = time22(frame + 21);
  if (timeA) *timeA = time22(frame + 24);
  return 1;
}

int ReadStreamTime(const uint8_t* frame, size_t length, uint32_t* timeStamp,
                   platform::SystemTime* deviceTime) {
  if (!frame || length < 32 || !isLegacyStreamStart(frame, length)) return 0;
  for (size_t i = 0; i + 4 <= length; ++i) {
    if (frame[i] != 0 || frame[i + 1] != 0 || frame[i + 2] != 1) continue;
    size_t idPos = i + 3;
    uint8_t nibble = frame[idPos] >> 4;
    if (nibble != 0xC && nibble != 0xD && nibble != 0xE) continue;
    if (idPos + 4 >= length) break;
    // The top two bits of this PES header byte tell which stamps follow: 2 means a presentation
    // stamp alone, 3 a decoding stamp after it. With 3 the second stamp is taken, five bytes
    // further on.
    uint8_t indicator = frame[idPos + 4] >> 6;
    if (indicator != 2 && indicator != 3) continue;
    size_t at = idPos + (indicator == 3 ? 11 : 6);
    if (at + 5 > length) break;
    const uint8_t* t = frame + at;
    // 33-bit MPEG time stamp in five bytes with marker bits; its low 32 bits.
    uint64_t ts = (uint64_t{(t[0] >> 1) & 0x07u} << 30) | (uint64_t{t[1]} << 22) |
                  (static_cast<uint64_t>(t[2] >> 1) << 15) | (uint64_t{t[3]} << 7) | (t[4] >> 1);
    if (timeStamp) *timeStamp = static_cast<uint32_t>(ts);
    // Audio frames end here, leaving deviceTime as the caller had it.
    if (nibble == 0xC) return 1;
    if (deviceTime) {
      // From the top, w packs 6 bits of year, 4 of month, 5 of day, 5 of hour, 6 of minute and 6
      // of second. 0x60CA7209 with the flag in byte 27 clear reads as 2024-03-05 07:08:09.
      uint32_t w = common::getBe32(frame + 28);
      uint16_t year = static_cast<uint16_t>(2000 + (w >> 26) + ((frame[27] & 0x10) ? 128 : 0));
      deviceTime->wYear = year;
      deviceTime->wMonth = static_cast<uint16_t>((w >> 22) & 0x0F);
      deviceTime->wDay = static_cast<uint16_t>((w >> 17) & 0x1F);
      deviceTime->wHour = static_cast<uint16_t>((w >> 12) & 0x1F);
      deviceTime->wMinute = static_cast<uint16_t>((w >> 6) & 0x3F);
      deviceTime->wSecond = static_cast<uint16_t>(w & 0x3F);
    }
    return 1;
  }
  return 0;
}

}  // namespace streamcore
