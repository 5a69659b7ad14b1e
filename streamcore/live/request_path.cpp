/*
 * Answers a configuration or control request over a connection made for that request, and
 * separately works out which channels a recorder should stream after a key press.
 * RequestWithoutChannel first has NormaliseRequestUrl check and tidy the URL; pointReader then
 * copies host, port, login and NAT flag into a fresh reader's record, and only after that may the
 * reader talk to the device. WriteAnswer fills the caller's buffer for answers composed here,
 * while a plain request lets the command translator write into it directly. PlanSerialKey contacts
 * no device: it turns a key and the current state into a channel list and a following state.
 */
#include "streamcore/live/request_path.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "streamcore/protocol/base/command_builder.h"
#include "streamcore/protocol/base/command_table.h"
#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"
#include "streamcore/protocol/dvr/log_query_worker.h"

namespace live {

namespace sc = streamcore;

namespace {

constexpr int kLegacyPathGetDvrHdd = 24;
constexpr uint32_t kHddAnswer = 1024;
// 256 disks at one bit each take 32 bytes; a shorter answer can't be read as a full disk list.
constexpr uint32_t kHddBitSetBytes = 32;
constexpr size_t kMaxUrl = 1023;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Text longer than the field is cut to N - 1 characters, and the rest of the field is zeroed, so
// the result is terminated and nothing of an earlier value remains.
template <size_t N>
void putText(char (&field)[N], std::string_view text) {
  const size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, N - n);
}

// "user:password": the user up to the first colon, the password the rest.
void splitAuthorization(const char* authorization, std::string& user, std::string& password) {
  const std::string_view text = authorization ? authorization : "";
  // Only the first colon separates, so "admin:a:b" gives user "admin" and password "a:b". Without
  // a colon the whole text is the user and the password is empty.
  const size_t colon = text.find(':');
  user = std::string(text.substr(0, colon));
  password = colon == std::string_view::npos ? std::string() : std::string(text.substr(colon + 1));
}

// Points a one-shot reader at the request's device.
bool pointReader(sc::LiveReader& reader, const std::string& url, int nat,
                 const char* authorization) {
  sc::MediaDataRec& m = *reader.pMediaDataHolder->pMediaDataRec;
  std::string host, user, password;
  uint32_t port = 80;
  // Parsed before the record is touched: a URL without a usable host leaves the reader's record as
  // it was. The reader must already have its holder and record, so Init comes first.
  if (!RequestHostPort(url, host, port)) return false;
  splitAuthorization(authorization, user, password);
  putText(m.chHost, host);
  putText(m.chUser, user);
  putText(m.chPassword, password);
  m.dwPort = port;
  m.nIsNATConn = nat;
  return true;
}

// The disks of a family-2 recorder as the current devices list them: a bit set
// of 256 disks (disk i + 1 is bit i & 7 of byte i / 8).
int hddList(sc::LiveReader& reader, std::string& text) {
  sc::MediaDataHolder& holder = *reader.pMediaDataHolder;
  const sc::MediaDataRec& m = *holder.pMediaDataRec;
  sc::CgiCommandBuilder builder;
  builder.SetPath(kLegacyPathGetDvrHdd);
  // The Cookie parameter goes out only when the record holds a session id.
  if (m.chSessionId[0])
    builder.AddParam("Cookie", std::string(sc::FieldText(m.chSessionId)).c_str());
  char bits[kHddAnswer] = {};
  uint32_t got = 0;
  if (reader.RequestAndRespondCmd(holder, builder.text(), static_cast<uint32_t>(builder.length()),
                                  nullptr, 0, bits, sizeof bits, &got, 15, 15, 0) != 1 ||
      got < kHddBitSetBytes) {
    // A failed request and a short answer both end here with the text unchanged, so neither is
    // mistaken for a recorder without disks.
    return 0;
  }
  bool first = true;
  char line[32];
  for (int i = 0; i < 256; ++i) {
    // Bytes are taken as unsigned before the shift, lowest bit first. A first byte of 5 (bits 0
    // and 2) lists disks 1 and 3: "ACTIVE=1", "HDD=1", "HDD=3". The lowest-numbered disk present
    // is the one named ACTIVE.
    if (!((static_cast<uint8_t>(bits[i / 8]) >> (i & 7)) & 1)) continue;
    if (first) {
      std::snprintf(line, sizeof line, "ACTIVE=%d\n", i + 1);
      text += line;
      first = false;
    }
    std::snprintf(line, sizeof line, "HDD=%d\n", i + 1);
    text += line;
  }
  text += "\n";
  return 1;
}

std::string channelRun(int from, int to) {
  std::string out;
  for (int c = from; c <= to; ++c) {
    if (!out.empty()) out += ' ';
    out += std::to_string(c);
  }
  return out;
}

// Channels of a multi-channel recorder's group (all its inputs), for the
// recorders that stream several channels and those whose channel keys go as
// key codes; 0 for other types.
int groupChannels(uint16_t type) {
  // A result of 0 makes keys 25 and 26 plan nothing, and keys 22 and 23 fall back on the current
  // channel.
  return common::IsMultiChannelStreamType(type) || common::IsKeyCodeRecorderType(type)
             ? sc::GetVideoSourceCount(type)
             : 0;
}

}  // namespace

bool NormaliseRequestUrl(const char* url, std::string& out, int& nat) {
  nat = 0;
  if (!url) return false;
  const std::string_view text(url);
  if (text.size() > kMaxUrl || sc::HasLineBreak(text)) return false;
  // "NAT:" counts only where the host begins; elsewhere in the URL it is text.
  if (text.rfind("http://NAT:", 0) == 0) {
    nat = 1;
    out = "http://" + std::string(text.substr(11));
  } else if (text.rfind("NAT:", 0) == 0) {
    nat = 1;
    out = "http://" + std::string(text.substr(4));
  } else {
    out = std::string(text);
  }
  // Host and port are thrown away here; the parse only proves that the rewritten URL has both in
  // usable form. The caller's string is already filled when this fails, so only the return value
  // tells whether it may be used.
  std::string host;
  uint32_t port = 0;
  return RequestHostPort(out, host, port);
}

bool RequestHostPort(const std::string& url, std::string& host, uint32_t& port) {
  char name[128] = {};
  int number = 80;
  const int got = std::sscanf(url.c_str(), "http://%127[^:/]:%d/", name, &number);
  if (got < 1 || name[0] == '\0') return false;
  if (got < 2) number = 80;
  if (number <= 0 || number > 65535) return false;
  host = name;
  port = static_cast<uint32_t>(number);
  return true;
}

bool WriteAnswer(const std::string& text, char* answer, unsigned long* answerLength) {
  if (!answer || !answerLength || text.size() > *answerLength) {
    if (answerLength) *answerLength = 0;
    return false;
  }
  std::memcpy(answer, text.data(), text.size());
  // A text that fills the buffer exactly is accepted without a terminating zero, so callers must
  // go by the length. This test needs the buffer's size and therefore comes before the length is
  // overwritten.
  if (text.size() < *answerLength) answer[text.size()] = '\0';
  *answerLength = static_cast<unsigned long>(text.size());
  return true;
}

int RequestWithoutChannel(LiveContext* context, int channel, const char* authorization,
                          const char* url, char* answer, unsigned long* answerLength,
                          const QMX_CALLBACKS& callbacks) {
  std::string request;
  int nat = 0;
  if (!NormaliseRequestUrl(url, request, nat)) return 0;

  // Such a request costs a login first. When the device turns out to be of another family, control
  // falls through and the request is sent below by a second reader.
  if (contains(request, "NetworkBk.cgi")) {
    // Whether the device answers these itself or is a recorder whose disks and
    // lists are read here, only its login tells.
    sc::LiveReader login;
    if (login.Init() != 1 || !pointReader(login, request, nat, authorization)) return 0;
    login.pLiveContext = context;
    if (login.Login(*login.pMediaDataHolder) != 1) return 0;
    const sc::MediaDataRec& m = *login.pMediaDataHolder->pMediaDataRec;
    if (sc::GetProtocolFamily(m.wWebServer) == sc::FAMILY_DVR) {
      std::string text = kRequestAnswerOk;
      if (contains(request, "NetworkBk.cgi?action=query&type=hdd")) {
        if (hddList(login, text) != 1) return 0;
        return WriteAnswer(text, answer, answerLength) ? 1 : kAnswerTooSmall;
      }
      if (contains(request, "NetworkBk.cgi?action=query&type=search_list")) {
        // Written before the query is started, so a buffer too small for the answer starts no
        // worker.
        if (!WriteAnswer(text, answer, answerLength)) return kAnswerTooSmall;
        // The list reaches the caller later, page by page, through its callback.
        LogQueryRequest query{};
        query.channel = channel;
        const std::string_view auth = authorization ? authorization : "";
        // Refused rather than cut: putText would silently shorten the login, and the worker would
        // then connect with a wrong password. The comparison keeps one byte for the terminating
        // zero.
        if (auth.size() >= sizeof query.login) return 0;
        putText(query.login, auth);
        // The worker connects on its own and knows a NAT host only by the
        // mark in front of it.
        const std::string url = nat ? "http://NAT:" + request.substr(7) : request;
        if (url.size() >= sizeof query.request) return 0;
        putText(query.request, url);
        query.callback = callbacks.pfnGetCallError;
        query.userValue = callbacks.dwUserData;
        putText(query.session, sc::FieldText(m.chSessionId));
        return sc::StartLogQuery(context, query);
      }
      WriteAnswer(kAnswerUnknownAction, answer, answerLength);
      return -3;
    }
  }

  sc::CgiLiveReader reader;
  if (reader.Init() != 1 || !pointReader(reader, request, nat, authorization)) return 0;
  reader.pLiveContext = context;
  sc::MediaDataHolder& holder = *reader.pMediaDataHolder;
  uint32_t length = answerLength ? static_cast<uint32_t>(*answerLength) : 0;
  // Where unsigned long has 64 bits, the cast alone would keep just the low half, turning a size
  // of 4294967312 into 16.
  if (answerLength && *answerLength > UINT32_MAX) length = UINT32_MAX;
  const int result = reader.pCommandTranslator->SendCgiRequest(holder, 0, request.c_str(),
                                                               answerLength ? answer : nullptr,
                                                               answerLength ? &length : nullptr);
  // Handed back before the result is checked, so the caller's length is updated on failure too.
  if (answerLength) *answerLength = length;
  if (result != 1) return result;
  // Serial devices set by this request are known to the remote-control keys.
  sc::DeviceCommandTable* table = context ? context->pDeviceCommandTable : nullptr;
  // With a table present, its result becomes the result of the whole request; otherwise the
  // successful send gives 1.
  return table ? table->RememberChannelDevice(channel, request.c_str()) : 1;
}

// The plan starts from a copy of the present state, and the caller adopts it once the device has
// accepted the channels. A true result with an empty channel list means the key belongs here but
// there is nothing to send, though the sequence flags may still have changed.
bool PlanSerialKey(int key, const SerialKeyState& now, SerialKeyPlan& plan) {
  const bool known = key == 16 || key == 22 || key == 23 || key == 25 || key == 26 || key == 37 ||
                     (key >= 55 && key <= 70) || (key >= 115 && key <= 123);
  if (!known) return false;
  plan.channels.clear();
  SerialKeyState& next = plan.next;
  next = now;
  // Any other key of the path ends a running sequence; keys 37 and 123 keep their own flag so that
  // they can toggle it below.
  if (key != 37) next.bSingleSequenceOn = 0;
  if (key != 123) next.bQuadSequenceOn = 0;
  const int group = groupChannels(now.wWebServer);
  const int32_t multi = now.nMultiSubChannel;

  // One channel of 1-16 shown alone; no other number is ever sent.
  auto single = [&](int32_t ch) {
    // Out of range, the list stays empty and the cut mode and selected channel keep their values.
    if (ch < 1 || ch > 16) return;
    plan.channels = std::to_string(ch);
    next.nDevcmdCutMode = 0;
    next.nDevcmdSubChannel = ch;
  };
  auto several = [&](int from, int to, int32_t code) {
    plan.channels = channelRun(from, to);
    next.nDevcmdCutMode = code;
    next.nDevcmdSubChannel = 0;
  };

  if (key >= 55 && key <= 70) {
    single(key - 54);
  } else if (key >= 115 && key <= 118) {
    const int quad = key - 114;
    // Key 116 is quad 2: channels 5 to 8 with code 2.
    several(4 * quad - 3, 4 * quad, quad);
  } else if (key >= 119 && key <= 122) {
    const int position = key - 118;
    // Keys 119 to 122 pick a position inside the quad in view. Codes 5 to 7 show no single quad,
    // so the key then plans nothing.
    const int32_t code = now.nDevcmdCutMode;
    if (code == 0) {
      // Without a single channel in 1-16 the first quad is the one meant.
      const int32_t sub =
          now.nDevcmdSubChannel >= 1 && now.nDevcmdSubChannel <= 16 ? now.nDevcmdSubChannel : 1;
      // Integer division finds the quad's start: channel 7 with position 2 gives 6 / 4 * 4 + 2 =
      // 6.
      single((sub - 1) / 4 * 4 + position);
    } else if (code >= 1 && code <= 4) {
      single(4 * (code - 1) + position);
    }
  } else {
    switch (key) {
      case 16:
        several(1, 16, 7);
        break;
      case 22:
        // Steps up from the last frame's channel and wraps to 1: in a group of 16, channel 16
        // leads to 1, as does an unknown channel 0.
        single(group ? (multi + 1 > group || multi < 1 ? 1 : multi + 1) : multi);
        break;
      case 23:
        // Steps down and wraps to the group's last channel: in a group of 8, both 1 and 0 lead to
        // 8.
        single(group ? (multi - 1 < 1 || multi - 1 > group ? group : multi - 1) : multi);
        break;
      case 25:
        if (group == 16) {
          // Two views of nine cover sixteen channels by overlapping at 8 and 9; the key alternates
          // between them, starting with 1 to 9.
          if (now.nDevcmdCutMode == 5) {
            several(8, 16, 6);
          } else {
            several(1, 9, 5);
          }
        } else if (group == 8) {
          several(1, 8, 5);
        }
        break;
      case 26: {
        const int32_t code = now.nDevcmdCutMode;
        if (group == 16) {
          // Moves on to the next quad: code 1 leads to channels 5 to 8 with code 2. Code 4 and the
          // modes that are not quads go back to the first.
          if (code >= 1 && code <= 3) {
            several(4 * code + 1, 4 * code + 4, code + 1);
          } else {
            several(1, 4, 1);
          }
        } else if (group == 8) {
          if (code == 1) {
            several(5, 8, 2);
          } else {
            several(1, 4, 1);
          }
        } else if (group == 4 && code != 1) {
          several(1, 4, 1);
        }
        break;
      }
      case 37:
        if (now.bSingleSequenceOn) {
          next.bSingleSequenceOn = 0;
        } else {
          next.bSingleSequenceOn = 1;
          // Starts from the last frame's channel. If that is outside 1 to 16, the sequence flag is
          // still set but no channel is sent.
          single(multi);
        }
        break;
      case 123:
        if (now.bQuadSequenceOn) {
          next.bQuadSequenceOn = 0;
        } else {
          next.bQuadSequenceOn = 1;
          several(1, 4, 1);
        }
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace live
