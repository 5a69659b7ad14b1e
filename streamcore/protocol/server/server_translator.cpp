// Configuration requests of a video server: "/GetSysCfg.cgi" and
// "/SetSysCfg.cgi" by category name, the camera branches through
// "/GetCameraCfg.cgi" and "/SetCameraCfg.cgi", and the online-user list.
#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "streamcore/protocol/base/command_builder.h"
#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/server/server_live_reader.h"

namespace streamcore {

namespace {

constexpr std::array<const char*, kServerCategoryCount> kCategoryNames{
    "EECTX", "INF",    "IP",      "SECURE", "DNS",    "SMTP",   "FTP",
    "PPPOE", "SYSTEM", "SNTP",    "IMG",    "WLAN",   "RS485",  "TRIGGER",
    "PENTA", "CAMCTX", "GENERAL", "PRESET", "CRUISE", "SYSTEM", "ALL"};

constexpr int kPathGetSysCfg = 2;
constexpr int kPathSetSysCfg = 3;
constexpr int kPathGetOnlineUser = 4;
constexpr int kPathGetCameraCfg = 36;
constexpr int kPathSetCameraCfg = 37;
constexpr uint32_t kWorkBuffer = 25000;
constexpr uint32_t kTimeoutSec = 15;
constexpr int kDnsRefreshByte = 6;

bool cameraBranch(int index) {
  return index >= 15 && index <= 19;
}

std::string sessionId(const MediaDataRec& rec) {
  return std::string(FieldText(rec.chSessionId));
}

// One request through the common command client, as a fresh reader on the
// caller's holder would send it.
int exchange(MediaDataHolder& holder, const CgiCommandBuilder& request, const uint8_t* body,
             uint32_t bodyLen, char* answer, uint32_t answerCap, uint32_t* answerLen) {
  LiveReader requester;
  return requester.RequestAndRespondCmd(holder, request.text(),
                                        static_cast<uint32_t>(request.length()), body, bodyLen,
                                        answer, answerCap, answerLen, kTimeoutSec, kTimeoutSec, 0);
}

}  // namespace

int ServerCommandTranslator::SendRequest(MediaDataHolder& holder, int index, void* record,
                                         uint32_t* size) {
  if (!holder.pMediaDataRec || !record || !size) return 0;
  if (index < 0 || index >= kServerCategoryCount) return 0;
  const char* name = kCategoryNames[static_cast<size_t>(index)];
  CgiCommandBuilder request;
  if (cameraBranch(index)) {
    request.SetPath(kPathGetCameraCfg);
    request.AddParam("Branch", name);
  } else if (index == kServerCategoryOnlineUsers) {
    request.SetPath(kPathGetOnlineUser);
  } else {
    request.SetPath(kPathGetSysCfg);
    request.AddParam("Option", name);
  }
  request.AddIntParam("Size", static_cast<int>(*size));
  request.AddParam("SessionID", sessionId(*holder.pMediaDataRec).c_str());

  std::unique_ptr<char[]> work(new (std::nothrow) char[kWorkBuffer]);
  if (!work) return 0;
  uint32_t got = 0;
  if (exchange(holder, request, nullptr, 0, work.get(), kWorkBuffer, &got) != 1) return 0;
  // A record is read whole or not at all: reporting success with the record
  // untouched would later write zeros back into the server (PENTA at login).
  if (index != kServerCategoryOnlineUsers && got != *size) return 0;
  if (got > *size) return 1;  // the user list does not fit: it stays as it was
  std::memcpy(record, work.get(), got);
  *size = got;
  return 1;
}

int ServerCommandTranslator::ParseAnswer(MediaDataHolder& holder, int index, const void* record,
                                         uint32_t size) {
  if (!holder.pMediaDataRec || (!record && size > 0)) return 0;
  if (index < 0 || index >= kServerCategoryCount) return 0;
  const char* name = kCategoryNames[static_cast<size_t>(index)];
  const uint8_t* bytes = static_cast<const uint8_t*>(record);
  CgiCommandBuilder request;
  const uint8_t* body = nullptr;
  uint32_t bodyLen = 0;
  if (cameraBranch(index)) {
    request.SetPath(kPathSetCameraCfg);
    request.AddParam("Branch", name);
    request.AddIntParam("Size", static_cast<int>(size));
  } else {
    request.SetPath(kPathSetSysCfg);
    request.AddParam("Option", name);
    if (index == kServerCategoryDns)
      request.AddParam("Refresh",
                       size > kDnsRefreshByte && bytes[kDnsRefreshByte] ? "True" : "False");
    body = bytes;
    bodyLen = size;
  }
  request.AddParam("SessionID", sessionId(*holder.pMediaDataRec).c_str());

  std::unique_ptr<char[]> work(new (std::nothrow) char[kWorkBuffer]);
  if (!work) return 0;
  uint32_t got = 0;
  return exchange(holder, request, body, bodyLen, work.get(), kWorkBuffer, &got) == 1 ? 1 : 0;
}

}  // namespace streamcore
