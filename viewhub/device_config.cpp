// SetDeviceConfig and GetDeviceConfig: one device CGI request per command or
// query, sent through the engine's request path, its answer examined or parsed
// into the caller's record.
//
// Request texts are built whole and refused, never cut, past the limits the
// devices' request buffers have. A CR, LF or NUL inside any text bound for a
// request would split or end the request line: such a call fails without
// traffic. Texts of the caller's own fields (a list command, a type name) are
// percent-encoded; a text the caller hands over already joined ("&Key=value"
// pairs, filter rules) goes as given after that check.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/device_types.h"
#include "streamcore/streamcore.h"
#include "viewhub/cgi_reply_parser.h"
#include "viewhub/hub_state.h"
#include "viewhub/ptz_compose.h"

namespace viewhub {
namespace {

struct Limits {
  size_t url;
  size_t path;
  size_t credentials;
  size_t answer;
};
constexpr Limits kSetLimits{512, 256, 72, 128};
constexpr Limits kGetLimits{256, 128, 128, 15360};

constexpr int kKeep = 255;
constexpr int kRetrievalKey = 255;

// A text that may go into a request: no line break, and (for a fixed field)
// its terminator inside the field.
bool safeText(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos;
}

bool fieldText(const char* field, size_t width, std::string& out) {
  const size_t length = strnlen(field, width);
  if (length == width) return false;  // not terminated inside its field
  out.assign(field, length);
  return safeText(out);
}

// As the engine's command builder: bytes that would end or split a parameter
// or break the request line are percent-encoded.
void appendEncoded(std::string& out, std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : value) {
    const bool literal = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == ',' || c == ':' || c == '/' || c == '.' ||
                         c == '-' || c == '_';
    if (literal) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

template <typename... Args>
std::string format(const char* pattern, Args... args) {
  const int size = std::snprintf(nullptr, 0, pattern, args...);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size), '\0');
  std::snprintf(out.data(), out.size() + 1, pattern, args...);
  return out;
}

struct Request {
  std::string base;
  std::string credentials;
  std::string path;
  uint8_t flag = 0;
};

// Base and credentials from a logged-in slot.
bool fromSlot(const ChannelSession& s, Request& request, bool withCgiBin) {
  std::string host, user, password;
  if (!fieldText(s.chHost, sizeof s.chHost, host) || !fieldText(s.chUser, sizeof s.chUser, user) ||
      !fieldText(s.chPassword, sizeof s.chPassword, password))
    return false;
  request.base = format(withCgiBin ? "http://%s:%d/cgi-bin/" : "http://%s:%d/", host.c_str(),
                        static_cast<int>(s.wPort));
  request.credentials = user + ":" + password;
  return true;
}

// Base and credentials from a record that names its own device (user, password,
// host and port text at the front of DirectLoginRecord and NetworkBkQueryRecord).
bool fromRecord(const DirectLoginRecord& record, Request& request) {
  std::string host, port, user, password;
  if (!fieldText(record.chHost, sizeof record.chHost, host) ||
      !fieldText(record.chPort, sizeof record.chPort, port) ||
      !fieldText(record.chUser, sizeof record.chUser, user) ||
      !fieldText(record.chPassword, sizeof record.chPassword, password))
    return false;
  request.base = format("http://%s:%s/cgi-bin/", host.c_str(), port.c_str());
  request.credentials = user + ":" + password;
  return true;
}

// Sends the request; the answer and its length on success.
bool send(unsigned char ch, const Request& request, const Limits& limits, std::vector<char>& answer,
          unsigned long& length, std::string& url) {
  if (!safeText(request.path) || !safeText(request.credentials)) return false;
  if (request.path.size() >= limits.path || request.credentials.size() >= limits.credentials)
    return false;
  url = request.base + request.path;
  if (url.size() >= limits.url) return false;
  CQMX_LIVE* live = hub().live.load();
  if (!live) return false;
  answer.assign(limits.answer, '\0');
  length = static_cast<unsigned long>(limits.answer);
  std::string credentials = request.credentials;
  tagQMX_Request record{url.data(), request.flag};
  if (live->QMX_Request(ch, credentials.data(), &record, answer.data(), &length) != 1) return false;
  if (length > limits.answer) length = static_cast<unsigned long>(limits.answer);
  return true;
}

bool accepted(const std::string& url, const std::vector<char>& answer, unsigned long length,
              void* out) {
  CgiReplyParser parser;
  return parser.ParseReply(url.c_str(), answer.data(), length, out, 1) >= 1;
}

// Sends a set request and examines its answer.
int sendSet(unsigned char ch, const Request& request, bool examine = true) {
  std::vector<char> answer;
  unsigned long length = 0;
  std::string url;
  if (!send(ch, request, kSetLimits, answer, length, url)) return 0;
  if (!examine) return 1;
  return accepted(url, answer, length, nullptr) ? 1 : 0;
}

const LoginSerialRow* cameraRow(const LoginBlock& block, int camera) {
  return &block.cameras[camera - 1];
}

// Serial data texts are ours (hexadecimal bytes and blanks) and go as composed.
std::string slavePlainPath(int camera, const std::string& data) {
  return format("user/Serial.cgi?action=write&device=SLAVE&channel=%d&data=%s", camera,
                data.c_str());
}

bool pointPath(SessionHolder& holder, const PtzPointRecord& point, std::string& path) {
  const ChannelSession& s = holder.session;
  int x = point.nPointX;
  int y = point.nPointY;
  if (s.bImageFlip) {
    x = point.nViewWidth - x;
    y = point.nViewHeight - y;
  }
  if (point.nCamera <= 0) {
    path = format("user/PTZ.cgi?action=set&info=coordinates&PointX=%d&PointY=%d&Resolution=%dx%d",
                  x, y, point.nViewWidth, point.nViewHeight);
    if (point.nDirection < 0)
      path += format("&ZoomWidth=%d&Direction=zoom_out", point.nZoomWidth);
    else if (point.nDirection > 0)
      path += format("&ZoomWidth=%d&Direction=zoom_in", point.nZoomWidth);
    return true;
  }
  if (point.nCamera > kLoginCameraRows || !holder.loginBlock) return false;
  const int width = static_cast<int>(s.dwImageWidth);
  const int height = static_cast<int>(s.dwImageHeight);
  if (width < 1 || height < 1 || point.nViewWidth == 0 || point.nViewHeight == 0) return false;
  const int px = static_cast<int>(static_cast<double>(width) * x / point.nViewWidth);
  const int py = static_cast<int>(static_cast<double>(height) * y / point.nViewHeight);
  std::string data;
  if (!ComposePtzPosition(px, py, width, height, data,
                          cameraRow(*holder.loginBlock, point.nCamera)->bAddress))
    return false;
  path = slavePlainPath(point.nCamera, data);
  return true;
}

int serialCommand(unsigned char ch, SessionHolder& holder, Request& request,
                  const PtzSerialRecord& record) {
  if (!holder.loginBlock || record.bForm < 1 || record.bForm > 3) return 0;
  const LoginBlock& block = *holder.loginBlock;
  PtzCommandRequest compose{};
  compose.command = record.nCommand;
  compose.templateRow = record.bTemplateRow;
  const int camera = record.nCamera;
  std::string data;
  if (camera <= 0) {
    compose.protocol = block.videoInputs[0].bProtocol;
    compose.address = block.videoInputs[0].bAddress;
    compose.variant = 0;
    compose.speed = 1;
    if (!ComposePtzCommand(compose, data)) return 0;
    static const char* const kMaster[] = {
        "user/Serial.cgi?action=write&device=MASTER&data=%s",
        "user/Serial.cgi?action=write&instruct=move&device=MASTER&data=%s",
        "user/Serial.cgi?action=write&instruct=limit&device=MASTER&data=%s"};
    request.path = format(kMaster[record.bForm - 1], data.c_str());
    return sendSet(ch, request);
  }
  if (camera > kLoginCameraRows) return 0;
  const LoginSerialRow& row = *cameraRow(block, camera);
  compose.protocol = row.bProtocol;
  compose.address = row.bAddress;
  int speed = record.bForm == 3 ? 64 : record.nSpeed;
  if (speed > 1 && (record.nCommand == 80 || record.nCommand == 56)) speed = 1;
  compose.speed = speed;
  const bool pelco = row.bProtocol == 18 || row.bProtocol == 29;
  compose.variant = pelco && record.bVariant ? 1 : 0;
  if (!ComposePtzCommand(compose, data)) return 0;
  static const char* const kSlave[] = {
      "user/Serial.cgi?action=write&device=SLAVE&channel=%d&data=%s",
      "user/Serial.cgi?action=write&instruct=move&device=SLAVE&channel=%d&data=%s",
      "user/Serial.cgi?action=write&instruct=limit&device=SLAVE&channel=%d&data=%s"};
  request.path = format(kSlave[record.bForm - 1], camera, data.c_str());
  if (!sendSet(ch, request)) return 0;

  // Pelco cameras keep moving after a plain move command until they are told
  // to stop: a stop follows, its answer not examined.
  static constexpr int kMovesNeedingStop[] = {30, 31, 32, 33, 54, 55, 57, 58};
  bool needsStop = false;
  for (int c : kMovesNeedingStop) needsStop |= c == record.nCommand;
  if (pelco && !record.bTemplateRow && record.bForm == 1 && needsStop) {
    PtzCommandRequest stop{row.bProtocol, 47, 0, row.bAddress, 1, 0};
    std::string stopData;
    if (ComposePtzCommand(stop, stopData)) {
      request.path = slavePlainPath(camera, stopData);
      sendSet(ch, request, false);
    }
  }
  return 1;
}

int dvrKey(unsigned char ch, SessionHolder& holder, Request& request, const DvrKeyRecord& key) {
  if (key.nKey == kRetrievalKey) {
    request.path = key.nValue ? "supervisor/NetworkBk.cgi?action=retr&command=on"
                              : "supervisor/NetworkBk.cgi?action=retr&command=off";
    return sendSet(ch, request);
  }
  if (!holder.loginBlock) return 0;
  const LoginBlock& block = *holder.loginBlock;
  PtzCommandRequest compose{block.videoInputs[0].bProtocol, key.nKey, 0,
                            block.videoInputs[0].bAddress,  0,        0};
  std::string data;
  if (!ComposePtzCommand(compose, data)) return 0;
  request.path = format("user/Serial.cgi?action=write&device=MASTER&data=%s", data.c_str());
  // Key-code recorders take a key with a value from the engine's command table.
  if (common::IsKeyCodeRecorderType(holder.session.wDeviceType) && key.nValue) request.flag = 1;
  return sendSet(ch, request);
}

int networkFilter(unsigned char ch, Request& request, const NetworkFilterRecord& filter) {
  std::string path = "user/Config.cgi?action=set";
  const int mask = filter.nMask;
  if (mask & 0x01) path += format("&Network.Filter.ErrorCount=%d", filter.nErrorCount);
  if (mask & 0x02) path += format("&Network.Filter.ErrorLocktime=%d", filter.nLockMinutes * 60);
  if (mask & 0x04)
    path += filter.bIcmpEcho ? "&Network.Filter.ICMP8=ENABLE" : "&Network.Filter.ICMP8=DISABLE";
  if (mask & 0x08)
    path += filter.bEnabled ? "&Network.Filter.Enabled=YES" : "&Network.Filter.Enabled=NO";
  if (mask & 0x10)
    path += filter.bPolicyAllow ? "&Network.Filter.Input.Policy=ALLOW"
                                : "&Network.Filter.Input.Policy=DENY";
  if (mask & 0x20) {
    // The rules run to the record's end; they are read only up to the path limit.
    const size_t length = strnlen(filter.chRules, kSetLimits.path);
    if (length == kSetLimits.path) return 0;
    path += "&Network.Filter.Input.Rules=";
    path.append(filter.chRules, length);
  }
  request.path = std::move(path);
  return sendSet(ch, request);
}

int setWithSlot(unsigned char ch, unsigned char cmd, void* data) {
  std::shared_ptr<SessionHolder> holder = loggedInSession(ch);
  if (!holder) return 0;
  ChannelSession& s = holder->session;
  Request request;
  if (!fromSlot(s, request, cmd != CFG_SET_AUDIO_CHANNEL)) return 0;
  const auto* word = static_cast<const int32_t*>(data);
  switch (cmd) {
    case CFG_SET_PTZ_PAN_LOCATION:
      request.path = format("user/PTZ.cgi?action=set&Mode=4&info=location&LocationP=%d",
                            static_cast<int>(word[0]));
      return sendSet(ch, request);
    case CFG_SET_PTZ_LOCATION:
      request.path = format(
          "user/PTZ.cgi?action=set&Mode=2&info=location&LocationP=%d&LocationT=%d&LocationZ=%d&"
          "LocationF=%d",
          static_cast<int>(word[0]), static_cast<int>(word[1]), static_cast<int>(word[2]),
          static_cast<int>(word[3]));
      return sendSet(ch, request);
    case CFG_SET_PTZ_COORDINATES:
      if (!pointPath(*holder, *static_cast<const PtzPointRecord*>(data), request.path)) return 0;
      return sendSet(ch, request);
    case CFG_SET_PTZ_SERIAL:
      return serialCommand(ch, *holder, request, *static_cast<const PtzSerialRecord*>(data));
    case CFG_SET_DVR_KEY:
      return dvrKey(ch, *holder, request, *static_cast<const DvrKeyRecord*>(data));
    case CFG_SET_CHANNEL_VIEW:
      request.path = format("user/Image.cgi?action=set&channel=%d", static_cast<int>(word[0]));
      return sendSet(ch, request);
    case CFG_SET_TIME: {
      const auto& time = *static_cast<const DeviceTimeRecord*>(data);
      const platform::SystemTime& t = time.stTime;
      request.path =
          time.nWithSeconds
              ? format(
                    "supervisor/Time.cgi?action=set&year=%d&month=%d&day=%d&hour=%d&minute=%d&"
                    "second=%d",
                    t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond)
              : format("supervisor/Time.cgi?action=set&year=%d&month=%d&day=%d&hour=%d&minute=%d",
                       t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
      return sendSet(ch, request);
    }
    case CFG_SET_AUDIO_CHANNEL:
      request.path = format("OPTION:SET_PARAMETER&audio_ch=%d", static_cast<int>(word[0]));
      return sendSet(ch, request, false);
    case CFG_SET_NETWORKBK_ACTION: {
      const auto& action = *static_cast<const NetworkBkActionRecord*>(data);
      const platform::SystemTime& t = action.stStart;
      if (action.bKind == 0) {
        request.path = format(
            "supervisor/NetworkBk.cgi?action=playback&hdd_num=%d&&start_time=%d %d %d %d %d %d",
            action.bDisk, t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
      } else if (action.bKind == 1 || action.bKind == 2) {
        request.path = format(
            "supervisor/"
            "NetworkBk.cgi?action=event_search&hdd_num=%d&event=%s&channel=%d&start_time="
            "%d %d %d %d %d %d",
            action.bDisk, action.bKind == 1 ? "alarm" : "motion", action.bChannel, t.wYear,
            t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
      } else {
        return 0;
      }
      return sendSet(ch, request);
    }
    case CFG_SET_CONFIG: {
      const auto* text = static_cast<const char*>(data);
      const size_t length = strnlen(text, kSetLimits.path);
      if (length == kSetLimits.path) return 0;
      request.path = "user/Config.cgi?action=set";
      request.path.append(text, length);
      return sendSet(ch, request);
    }
    case CFG_SET_NETWORK_FILTER:
      return networkFilter(ch, request, *static_cast<const NetworkFilterRecord*>(data));
    case CFG_SET_MANUAL_RECORD:
      request.path = word[0] ? "user/Config.cgi?action=set&Camera.Record.Manual.Enable=ON"
                             : "user/Config.cgi?action=set&Camera.Record.Manual.Enable=OFF";
      return sendSet(ch, request);
    default:
      return 0;
  }
}

// The older recorders' resolution and quality option bytes go as the JPEG
// stream's configuration keys, the request their family's translator turns
// into the recorder's own resolution and quality commands. Only a change the
// recorder took is kept as the slot's options.
int setSysCap(unsigned char ch, const uint8_t* bytes) {
  static constexpr const char* kResolutions[] = {"QVGA", "VGA"};
  static constexpr const char* kQualities[] = {"HIGH", "NORMAL", "BASIC"};
  std::string text;
  if (bytes[0] != kKeep) {
    if (bytes[0] >= std::size(kResolutions)) return 0;
    text += "&Video.I0.Jpeg.Resolution=";
    text += kResolutions[bytes[0]];
  }
  if (bytes[1] != kKeep) {
    if (bytes[1] >= std::size(kQualities)) return 0;
    text += "&Video.I0.Jpeg.Quality=";
    text += kQualities[bytes[1]];
  }
  if (text.empty()) return 0;  // nothing asked, nothing sent
  if (setWithSlot(ch, CFG_SET_CONFIG, text.data()) != 1) return 0;
  if (std::shared_ptr<SessionHolder> holder = sessionOf(ch)) {
    ChannelSession& s = holder->session;
    if (bytes[0] != kKeep) {
      s.bResolution = bytes[0];
      if (holder->loginBlock) holder->loginBlock->bResolution = bytes[0];
    }
    if (bytes[1] != kKeep) {
      s.bQuality = bytes[1];
      if (holder->loginBlock) holder->loginBlock->bQuality = bytes[1];
    }
  }
  return 1;
}

int directCommand(unsigned char ch, const DirectLoginRecord& record) {
  static const char* const kCommands[] = {"trigger", "status", "start_playback", "stop_playback",
                                          "pir_tracking"};
  if (record.nCommand < 1 || record.nCommand > 5) return 0;
  Request request;
  if (!fromRecord(record, request)) return 0;
  request.path =
      format("supervisor/DVR.cgi?action=ps01&command=%s", kCommands[record.nCommand - 1]);
  return sendSet(ch, request);
}

// The pages of a family-2 recorder's list come one request each, 15 s at the
// most (a connection through NAT may take 30 s to open): a list that has not
// ended in this time will not.
constexpr auto kSearchPagesWait = std::chrono::seconds(60);

// Whether the query's device is logged in here as a recorder that sends its
// lists in pages. The answer's text cannot tell: an empty page of another
// recorder reads the same. The program searches a recorder from its live view,
// so its session is there.
bool listComesInPages(const NetworkBkQueryRecord& query) {
  std::string host, port;
  if (!fieldText(query.chHost, sizeof query.chHost, host) ||
      !fieldText(query.chPort, sizeof query.chPort, port))
    return false;
  Hub& h = hub();
  std::lock_guard lock(h.slotsMutex);
  for (int slot = 1; slot <= kViewhubSlots; ++slot) {
    const std::shared_ptr<SessionHolder>& holder = h.slots[slot];
    if (!holder || !holder->ready || !holder->loginBlock) continue;
    std::string sessionHost;
    if (!fieldText(holder->session.chHost, sizeof holder->session.chHost, sessionHost)) continue;
    if (sessionHost == host && std::to_string(holder->session.wPort) == port)
      return common::SendsListsInPages(holder->loginBlock->wWebServer) != 0;
  }
  return false;
}

// A search-list query of an older-family recorder, which answers with the bare
// success text and sends its pages afterwards: they are waited for here (see
// PendingSearchList). The waiter is in place before the request goes out,
// since the first page may come before the answer does.
int pagedSearchList(unsigned char ch, const Request& request, NetworkBkList* out) {
  if (!out) return 0;
  Hub& h = hub();
  PendingSearchList pending;
  pending.list = out;
  {
    std::lock_guard lock(h.callbackMutex);
    if (h.pendingSearch) return 0;  // the engine runs one such query at a time
    h.pendingSearch = &pending;
  }
  struct Unregister {
    Hub& h;
    ~Unregister() {
      std::lock_guard lock(h.callbackMutex);
      h.pendingSearch = nullptr;
    }
  } unregister{h};

  std::vector<char> answer;
  unsigned long length = 0;
  std::string url;
  if (!send(ch, request, kGetLimits, answer, length, url)) return 0;
  // Anything but the bare success text is the list itself (or a refusal).
  if (std::string_view(answer.data(), length) != kRequestAnswerOk)
    return accepted(url, answer, length, out) ? 1 : 0;
  std::unique_lock lock(h.callbackMutex);
  pending.changed.wait_for(lock, kSearchPagesWait, [&] { return pending.ended; });
  // Without a page the recorder was never asked: a failure, not an empty list.
  return pending.ended && pending.pageSeen ? 1 : 0;
}

std::string channelList(uint16_t mask) {
  std::string out;
  for (int n = 0; n < 16; ++n) {
    if (!(mask & (1u << n))) continue;
    if (!out.empty()) out += ' ';
    out += std::to_string(n + 1);
  }
  return out;
}

}  // namespace
}  // namespace viewhub

using namespace viewhub;

int SetDeviceConfig(unsigned char ch, unsigned char cmd, void* data) {
  if (!data) return 0;
  switch (cmd) {
    case CFG_SET_SYSCAP:
      return setSysCap(ch, static_cast<const uint8_t*>(data));
    case CFG_SET_DVR_PS01:
      return directCommand(ch, *static_cast<const DirectLoginRecord*>(data));
    case CFG_SET_PTZ_SERIES:
      return 0;  // no request form exists for it
    default:
      return setWithSlot(ch, cmd, data);
  }
}

int GetDeviceConfig(unsigned char ch, unsigned char cmd, void* in, void* out) {
  Request request;
  switch (cmd) {
    case CFG_GET_VIDEO:
    case CFG_GET_SNTP: {
      std::shared_ptr<SessionHolder> holder = loggedInSession(ch);
      if (!holder) return 0;
      if (!fromSlot(holder->session, request, true)) return 0;
      request.path = cmd == CFG_GET_VIDEO ? "user/Config.cgi?action=get&category=Video.*"
                                          : "user/Config.cgi?action=get&category=Network.SNTP.*";
      break;
    }
    case CFG_GET_HDD_LIST:
    case CFG_GET_SEARCH_LIST:
    case CFG_GET_NETWORKBK_QUERY: {
      if (!in) return 0;
      const auto& query = *static_cast<const NetworkBkQueryRecord*>(in);
      if (!fromRecord(*reinterpret_cast<const DirectLoginRecord*>(&query), request)) return 0;
      std::string type;
      if (!fieldText(query.chType, sizeof query.chType, type)) return 0;
      std::string encodedType;
      appendEncoded(encodedType, type);
      const bool recorder = common::IsRecorderType(query.wDeviceType);
      const platform::SystemTime& t = query.stStart;
      if (cmd == CFG_GET_HDD_LIST) {
        request.path = "supervisor/NetworkBk.cgi?action=query&type=hdd";
      } else if (cmd == CFG_GET_SEARCH_LIST) {
        request.path = format(
            "%s/NetworkBk.cgi?action=query&type=search_list&command=%s&hdd_num=%d&list_num=%d&"
            "list_type=ALL",
            recorder ? "supervisor" : "power", encodedType.c_str(), static_cast<int>(query.nDisk),
            static_cast<int>(query.nList));
      } else if (recorder) {
        request.path = format(
            "supervisor/NetworkBk.cgi?action=query&type=%s&hdd_num=%d&channel=%s&start_time=%d %d "
            "%d %d %d %d",
            encodedType.c_str(), static_cast<int>(query.nDisk),
            channelList(query.wChannelMask).c_str(), t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
            t.wSecond);
      } else {
        request.path = format(
            "power/NetworkBk.cgi?action=query&type=%s&hdd_num=1&channel=1&start_time=%d %d %d %d "
            "%d %d",
            encodedType.c_str(), t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
      }
      break;
    }
    default:
      return 0;
  }
  if (cmd == CFG_GET_SEARCH_LIST && listComesInPages(*static_cast<const NetworkBkQueryRecord*>(in)))
    return pagedSearchList(ch, request, static_cast<NetworkBkList*>(out));
  std::vector<char> answer;
  unsigned long length = 0;
  std::string url;
  if (!send(ch, request, kGetLimits, answer, length, url)) return 0;
  return accepted(url, answer, length, out) ? 1 : 0;
}
