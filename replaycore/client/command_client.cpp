/*
 * Adapts Streamcore's shared command client to the download road. Login builds a request from the
 * record's credentials, sends it through the reader, and lets the reader parse the answer back
 * into the same record. Product id and minor then give the device type, and the type gives
 * whatever source counts are still unset, so that order matters. The status mapping reaches the
 * shared client through the profile and the NAT connect through the socket layer's connector. The
 * type maps keep no state and have a fallback for unlisted types.
 */
#include "replaycore/client/command_client.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>

#include "punchlink/punchlink.h"
#include "streamcore/protocol.h"

namespace replaycore {

namespace {

constexpr uint32_t kReplyBuffer = 15360;
constexpr uint32_t kLoginAnswer = 2048;
constexpr uint32_t kLoginTimeoutSec = 15;

bool in(uint32_t v, std::initializer_list<uint32_t> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

struct ModelRow {
  const char* productId;
  uint16_t type;
};
// Ids are compared whole and case-sensitively, and several may share a type: "847K" and "860Z"
// both give 2.
constexpr ModelRow kModels[] = {
    {"842", 1},   {"5719", 4},  {"5789", 5},  {"5739", 6},    {"847K", 2},  {"860Z", 2},
    {"521K", 9},  {"527K", 8},  {"529K", 7},  {"862Z", 13},   {"864Z", 12}, {"869Z", 11},
    {"863Z", 10}, {"572N", 14}, {"572Z", 15}, {"6KT PM", 16},
};

int natConnect(streamcore::Socket s, const char* name, uint16_t port, int timeoutMs) {
  const int result = DLL_NATSocket_HostNameConnect(s, name, port, static_cast<uint32_t>(timeoutMs));
  if (result == NATT_CONNECTED) return 1;
  streamcore::TraceHook(nullptr, 1, "#?%d SocketAPI.connect: %s. \n", 0,
                        DLL_NATSocket_ErrorCodeToStr(static_cast<uint32_t>(result)));
  return 0;
}

// The view points into the record and ends at `width` if no zero comes earlier; it is valid only
// while that text stays unchanged.
std::string_view field(const char* text, size_t width) {
  return std::string_view(text, strnlen(text, width));
}

}  // namespace

// 401 shares -2 with 202, so a caller cannot tell them apart.
int ReplayStatusToResult(int status) {
  if (status >= 201 && status <= 216) return -(status - 200);
  if (status == 401) return -2;
  return 0;
}

// Login hands out this object's address, so it must outlive the readers that hold it.
const streamcore::CommandClientProfile kReplayClientProfile{kReplyBuffer, &ReplayStatusToResult, 0,
                                                            0};

void InstallNatConnect() {
  streamcore::SetNatConnector(&natConnect);
}

uint16_t DeviceTypeFromLogin(std::string_view id, std::string_view minor, uint16_t current) {
  if (id == "560") {
    for (const streamcore::ProductTypeRow& row : streamcore::MainProductTypeTable()) {
      const int t = row.type;
      // Type 33 is skipped here; it comes from id "467" with minor "587".
      if (((t >= 17 && t <= 32) || (t >= 34 && t <= 64)) && minor == row.code) {
        return static_cast<uint16_t>(t);
      }
    }
    return 17;
  }
  for (const ModelRow& row : kModels) {
    if (id == row.productId) return row.type;
  }
  if (id == "467") {
    if (minor == "469") return 23;
    if (minor == "587") return 33;
    return 22;
  }
  if (id == "41X") return minor == "478" ? 58 : current;
  return 17;
}

// The lists are disjoint, so their order is free. The fallback type 17 gives 16 video and, below,
// 4 audio sources.
int DefaultVideoSources(uint32_t t) {
  if (in(t, {7, 20, 21, 27, 29, 31, 34, 36, 37, 38, 41, 42, 43, 44, 45, 50, 51, 57, 61})) return 4;
  if (in(t, {8, 19, 26, 28, 40, 46, 48, 53, 56})) return 8;
  if (in(t, {9, 17, 18, 30, 39, 47, 49, 52, 55})) return 16;
  return 1;
}

int DefaultAudioSources(uint32_t t) {
  if (in(t, {1, 4, 5, 6, 21, 23, 24, 25, 32, 35, 42, 43, 55, 56, 63})) return 1;
  if (in(t, {2, 27, 29})) return 2;
  if (in(t, {17, 18, 19, 28, 30, 34, 38, 44, 45, 48, 49})) return 4;
  return 0;
}

// The download road's own map: unlike the live engine's, the newest
// multi-channel types 70 and 78 download as single-stream devices.
int GetProtocolFamily(uint32_t t) {
  // Moving a type changes the download too: the DVR family loses its sound, and CGI_MULTI does not
  // end by device time.
  if (in(t, {1, 4, 5, 6})) return streamcore::FAMILY_SERVER;
  if (in(t, {2, 7, 8, 9, 14, 15, 16})) return streamcore::FAMILY_DVR;
  if (in(t, {3, 10, 11, 12, 13})) return streamcore::FAMILY_BINARY;
  if (in(t, {39, 40, 45, 46, 47, 52, 53, 61})) return streamcore::FAMILY_CGI_MULTI;
  return streamcore::FAMILY_CGI;
}

int Login(streamcore::LiveReader& reader) {
  streamcore::MediaDataHolder* holder = reader.pMediaDataHolder.get();
  if (!holder || !holder->pMediaDataRec) return 0;
  streamcore::MediaDataRec& rec = *holder->pMediaDataRec;
  reader.pClientProfile = &kReplayClientProfile;

  streamcore::CgiCommandBuilder builder;
  builder.SetPath(0);
  const bool haveUser = rec.chUser[0] != '\0';
  const bool havePassword = rec.chPassword[0] != '\0';
  if (haveUser) builder.AddParam("Username", std::string(field(rec.chUser, 32)).c_str());
  if (havePassword) builder.AddParam("Password", std::string(field(rec.chPassword, 32)).c_str());

  // One zeroed byte more than the client is told of, so the answer stays terminated.
  std::unique_ptr<char[]> answer(new (std::nothrow) char[kLoginAnswer + 1]());
  if (!answer) return 0;
  uint32_t answerLen = 0;
  const int result = reader.RequestAndRespondCmd(
      *holder, builder.text(), static_cast<uint32_t>(builder.length()), nullptr, 0, answer.get(),
      kLoginAnswer, &answerLen, kLoginTimeoutSec, kLoginTimeoutSec, 0);
  // The request held the password.
  std::memset(builder.pText.get(), 0, streamcore::CgiCommandBuilder::kCapacity);
  // The wipe comes before this return, so a failed login clears the request text too.
  if (result != 1) return result;
  // Half a credential pair is not kept: with only a user or only a password, both are cleared.
  if (!haveUser || !havePassword) {
    std::memset(rec.chUser, 0, sizeof rec.chUser);
    std::memset(rec.chPassword, 0, sizeof rec.chPassword);
  }
  if (reader.ParserReq1Data(answer.get(), answerLen, *holder) == 0) return 0;

  rec.wWebServer =
      DeviceTypeFromLogin(field(rec.chProductId, sizeof rec.chProductId),
                          field(rec.chProductIdMinor, sizeof rec.chProductIdMinor), rec.wWebServer);
  // -1 marks a count still unset; other values are kept.
  if (rec.nVideoSources == -1) rec.nVideoSources = DefaultVideoSources(rec.wWebServer);
  if (rec.nAudioSources == -1) {
    rec.nAudioSources = DefaultAudioSources(rec.wWebServer);
    // Type 7, for example, defaults to no audio, so video with audio becomes video only.
    if (rec.nAudioSources == 0 && rec.bMedia == streamcore::kMediaVideoAudio) {
      rec.bMedia = streamcore::kMediaVideo;
    }
  }
  return 1;
}

int BitTextToMask(const char* text, size_t length, uint32_t* mask) {
  uint32_t m = 0;
  int result = 1;
  if (length > 16) {
    result = 0;
  } else {
    // "101" gives 0x8000 + 0x2000 = 0xA000; characters other than '1' leave their bit clear.
    for (size_t i = 0; i < length; ++i) {
      if (text[i] == '1') m |= 1u << (15 - i);
    }
  }
  if (mask) *mask = m;
  return result;
}

}  // namespace replaycore
