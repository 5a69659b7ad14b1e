// The family-2 configuration blocks as any recorder might hold them, read into
// answers, and configuration and account writes of any text applied to them:
// every text field may fill its width, every count and code may be anything.
#include <cstdint>
#include <cstring>
#include <string>

#include "streamcore/protocol/dvr/dvr_live_reader.h"
#include "streamcore/protocol/dvr/dvr_request.h"

using namespace streamcore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DvrLiveReader* reader = [] {
    auto* r = new DvrLiveReader();
    r->Init();
    return r;
  }();
  MediaDataRec& m = *reader->pMediaDataHolder->pMediaDataRec;
  if (size < 8) return 0;
  m.wWebServer = 7 + data[0] % 3;
  m.bVideoSystem = data[1];
  m.bResolution = data[2];
  m.bQuality = data[3];
  m.dwInfFlags = data[4];
  std::snprintf(m.chFirmwareVersion, sizeof m.chFirmwareVersion, "%s",
                data[5] & 1 ? "1060" : "1020");
  data += 8;
  size -= 8;

  auto t = std::make_unique<DvrTranslation>();
  for (int i = 0; i < kDvrBlockCount; ++i) {
    size_t n = 0;
    uint8_t* block = t->block(i, &n);
    if (!block) continue;
    const size_t take = size < n ? size : n;
    std::memcpy(block, data, take);
    data += take;
    size -= take;
    t->fetched[i] = true;
  }
  t->allRead = true;
  t->allLength = 2044;
  t->onlineLength = 120;
  t->recordRead = t->dateRead = true;
  for (long& v : t->record) v = size ? static_cast<int8_t>(*data) : 0;
  for (long& v : t->date) v = size > 1 ? data[1] : 0;
  const std::string url = "http://h/cgi-bin/user/x?action=set&" +
                          std::string(reinterpret_cast<const char*>(data), size);

  std::string answer = kDvrAnswerOk;
  DvrRequest r{nullptr, *reader->holder(), m, "u:p", "Config.cgi?action=get&category=*", *t,
               answer,  1u << 20};
  DvrConfigRead(r);
  DvrAccountRequest(r);
  DvrOnlineUsersRequest(r);
  DvrTimeRequest(r);
  r.url = url;
  DvrConfigWrite(r);
  for (const char* account :
       {"PwdGrp.cgi?action=list", "PwdGrp.cgi?action=del&user=", "PwdGrp.cgi?action=add&user=",
        "PwdGrp.cgi?action=update&user=", "Time.cgi?action=set&"}) {
    const std::string u =
        std::string(account) + std::string(reinterpret_cast<const char*>(data), size);
    r.url = u;
    if (account[0] == 'T')
      DvrTimeRequest(r);
    else
      DvrAccountRequest(r);
  }
  r.url = "Config.cgi?action=get&category=*";
  DvrConfigRead(r);
  return 0;
}
