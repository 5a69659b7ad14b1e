/*
 * Runs an event-log or recording-list query on its own thread and hands the pages to a callback as
 * text. Start parses the request into a new Query, which worker and thread share; runQuery then
 * loops over pages, with EventLogPages or SearchListPages turning raw records into lines and
 * deciding when to stop. Cancel reaches the thread through an event and the thread's stop request,
 * and a failed or cancelled query ends with a Percent=-1 text unless it is muted. StartLogQuery
 * and StopLogQuery keep one worker per LiveContext under a process-wide lock.
 */
#include "streamcore/protocol/dvr/log_query_worker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "streamcore/protocol/base/byte_util.h"
#include "streamcore/protocol/base/command_builder.h"
#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/base/socket_api.h"
#include "streamcore/protocol/base/text_format.h"

namespace streamcore {

namespace {

constexpr int kPathGetLog = 10;         // "/Getlog.cgi"
constexpr int kPathGetSearchList = 29;  // "/GetSearchList.cgi"
constexpr uint32_t kCountAnswer = 1024;
constexpr uint32_t kTimeoutSec = 15;
// A page shorter than this was the recorder's last.
constexpr uint32_t kFullLogPage = 30;
constexpr uint32_t kFullListPage = 10;

// Single-bit masks and their type numbers; every other mask is printed as itself.
struct TypeBit {
  uint32_t mask;
  uint32_t number;
};
constexpr TypeBit kTypeBits[] = {
    {0x1, 1},    {0x2, 2},    {0x4, 3},     {0x8, 4},     {0x10, 5},
    {0x20, 6},   {0x40, 7},   {0x80, 8},    {0x100, 9},   {0x200, 10},
    {0x400, 11}, {0x800, 12}, {0x4000, 15}, {0x8000, 16}, {0x10000, 17},
};

// Event codes of the search list: a code range, its word, and whether the low
// nibble names the camera.
struct ListCode {
  uint8_t first, last;
  const char* word;
  bool perChannel;
};
constexpr ListCode kListCodes[] = {
    {0, 15, "ALARM", true},    {16, 31, "MOTION", true},    {32, 32, "TIMER", false},
    {48, 48, "MANUAL", false}, {240, 240, "SYSTEM", false},
};

// Search-list types by the beginning of their word.
struct ListType {
  const char* word;
  uint8_t code;
};
constexpr ListType kListTypes[] = {
    {"MOTION", 1}, {"SYSTEM", 15}, {"MANUAL", 3}, {"ALARM", 0}, {"ALL", 8},
};

std::string pageHead(uint32_t stringLength, uint32_t count, uint32_t percent) {
  std::string head;
  AppendFormat(head, "String.Length=%u\nCurrent.Count=%u\nPercent=%u\n", stringLength, count,
               percent);
  return head;
}

// The number after `key` in `text`: nullopt when the key is absent, 0 when what
// follows is not a number (as a malformed value counts).
enum class Number { Absent, Malformed, Read };
// `out` is written only on Read, so a caller's default survives an absent key. Parsing stops at
// the first character that is not part of the number: "log_num=50&x=1" gives 50.
Number readNumber(std::string_view text, std::string_view key, int32_t& out) {
  const size_t at = text.find(key);
  if (at == std::string_view::npos) return Number::Absent;
  std::string digits(text.substr(at + key.size(), 16));
  char* end = nullptr;
  const long v = std::strtol(digits.c_str(), &end, 10);
  if (end == digits.c_str()) return Number::Malformed;
  out = static_cast<int32_t>(v);
  return Number::Read;
}

}  // namespace

// 0x4000 gives 15. A mask with several bits is returned whole, so 0x3 gives 3, the same number as
// the single bit 0x4.
uint32_t LogTypeNumber(uint32_t mask) {
  for (const TypeBit& t : kTypeBits)
    if (t.mask == mask) return t.number;
  return mask;
}

EventLogPages::EventLogPages(uint32_t total, std::string_view user) : total_(total), user_(user) {}

uint32_t EventLogPages::fetched() const {
  // Whole pages are counted, so the running count can pass the limit: 52 pages of 40 records make
  // 2080, returned here as 2048.
  uint32_t n = fetched_ < kMostEntries ? fetched_ : kMostEntries;
  return n < total_ ? n : total_;
}

bool EventLogPages::take(const uint8_t* page, size_t length, std::string& text) {
  text.clear();
  const uint32_t missing = total_ - fetched_;
  size_t inPage = page ? length / kRecord : 0;
  // Caps the page at what is still wanted and drops a trailing partial record. With a total of 45,
  // a first page of 40 counts 40 and a second counts 5. This keeps fetched_ at or below total_, so
  // the subtraction above cannot wrap.
  const uint32_t records = static_cast<uint32_t>(inPage < missing ? inPage : missing);
  // A total of 0 also leaves here, before the division by total_ below.
  if (records == 0) return false;
  fetched_ += records;

  std::string lines;
  for (uint32_t i = 0; i < records; ++i) {
    const uint8_t* r = page + i * kRecord;
    // Mask 0x2, number 3 and the time bytes 24, 5, 6, 7, 8, 9 print as "2 3 2024/05/06 07:08:09 0"
    // and the user name.
    AppendFormat(lines, "%u %d %.4d/%.2d/%.2d %.2d:%.2d:%.2d %d %s\n",
                 LogTypeNumber(common::getLe32(r)), r[10], 2000 + r[4], r[5], r[6], r[7], r[8],
                 r[9], 0, user_.c_str());
  }
  uint32_t percent = static_cast<uint32_t>(uint64_t{fetched_} * 100 / total_);
  if (percent > 100) percent = 100;
  text = pageHead(records * (42 + 40) + 45 + 20, records, percent) + lines;
  return records >= kFullLogPage && fetched_ < kMostEntries && fetched_ < total_;
}

SearchListPages::SearchListPages(int32_t wanted) : wanted_(wanted) {}

SearchListPages::Step SearchListPages::take(const uint8_t* page, size_t length, std::string& text) {
  text.clear();
  // The head must be complete before its byte count is read and before length - kHead is formed,
  // which would wrap on a shorter answer.
  if (!page || length < kHead) return Step::Malformed;
  const size_t bytes = common::getLe16(page + 2);
  if (bytes > length - kHead) return Step::Malformed;
  const uint32_t records = static_cast<uint32_t>(bytes / kRecord);

  std::string lines;
  for (uint32_t i = 0; i < records && reported_ < wanted_; ++i) {
    const uint8_t* r = page + kHead + i * kRecord;
    const uint8_t code = r[7];
    for (const ListCode& c : kListCodes) {
      if (code < c.first || code > c.last) continue;
      // Code 18 lies in the MOTION range, and (18 & 15) + 1 makes it camera 3.
      const int channel = c.perChannel ? (code & 15) + 1 : 1;
      AppendFormat(lines, "%s %d %.4d/%.2d/%.2d %.2d:%.2d:%.2d\n", c.word, channel, 2000 + r[8],
                   r[9], r[10], r[11], r[12], r[13]);
      ++reported_;
      break;
    }
  }
  uint32_t percent = 100;
  // A wanted number of 0 gives no lines, 100 percent and Last after the first page, whereas the
  // event log takes 0 as the whole log.
  if (wanted_ > 0) {
    percent = static_cast<uint32_t>(int64_t{reported_} * 100 / wanted_);
    if (percent > 100) percent = 100;
  }
  text = pageHead(records * (36 + 50) + 45 + 20, records, percent) + lines;
  // The raw record count decides whether the page was full, so records with unknown codes, which
  // get no line, do not end the query early. With 15 wanted, a first page of 10 known records
  // shows 66 percent and goes on.
  return records < kFullListPage || reported_ >= wanted_ ? Step::Last : Step::More;
}

namespace {

using Query = LogQueryWorker::Query;

// The callback gets the text as an address held in a long. It is valid only during the call, since
// the query reuses or destroys the string afterwards.
void report(Query& q, long code, const std::string& text) {
  if (q.muted.load()) return;
  if (QMX_GetCallErrorProc cb = q.pfnCallback.load())
    cb(q.channel, code, reinterpret_cast<long>(text.c_str()), q.dwCallbackUser.load());
}

// Looks for a cancel before each page (the event is consumed; the flag stays).
bool cancelled(Query& q) {
  if (q.hCancelEvent.wait(0)) q.cancelled = true;
  return q.cancelled.load();
}

int request(Query& q, const CgiCommandBuilder& b, uint8_t* answer, uint32_t cap, uint32_t& len) {
  LiveReader& reader = *q.pReader;
  len = 0;
  return reader.RequestAndRespondCmd(
      *reader.pMediaDataHolder, b.text(), static_cast<uint32_t>(b.length()), nullptr, 0,
      reinterpret_cast<char*>(answer), cap, &len, kTimeoutSec, kTimeoutSec, 0);
}

void addCookie(Query& q, CgiCommandBuilder& b) {
  const char* session = q.pReader->pMediaDataHolder->pMediaDataRec->chSessionId;
  if (session[0]) b.AddParam("Cookie", session);
}

int queryLog(Query& q) {
  CgiCommandBuilder b;
  b.SetPath(kPathGetLog);
  addCookie(q, b);
  b.AddParam("STATE", "COUNT");
  auto count = std::make_unique<uint8_t[]>(kCountAnswer);
  uint32_t len = 0;
  if (request(q, b, count.get(), kCountAnswer, len) != 1) return 0;
  int32_t total = 0;
  const std::string_view answer(reinterpret_cast<const char*>(count.get()), len);
  if (readNumber(answer, "COUNT=", total) != Number::Read || total <= 0) return 0;
  // A query that names no number wants the whole log (up to the recorder's 2048).
  if (q.nListNum > 0 && total > q.nListNum) total = q.nListNum;

  EventLogPages pages(static_cast<uint32_t>(total), q.user);
  auto page = std::make_unique<uint8_t[]>(EventLogPages::kPage);
  const char* state = "LAST";
  std::string text;
  int result = 1;
  for (;;) {
    if (cancelled(q)) {
      result = 0;
      break;
    }
    b.SetPath(kPathGetLog);
    addCookie(q, b);
    b.AddParam("STATE", state);
    if (request(q, b, page.get(), EventLogPages::kPage, len) != 1) {
      result = 0;
      break;
    }
    const bool more = pages.take(page.get(), len, text);
    if (!text.empty()) report(q, QMX_CALL_LOG_LIST, text);
    if (!more) break;
    state = "PRE";
  }
  // Set after a cancel or a failed page too, so it shows how far the query got.
  q.nFetched = pages.fetched();
  return result;
}

int querySearchList(Query& q) {
  SearchListPages pages(q.nListNum);
  auto page = std::make_unique<uint8_t[]>(SearchListPages::kPage);
  const char* state = "LAST";
  std::string text;
  CgiCommandBuilder b;
  for (;;) {
    if (cancelled(q)) return 0;
    b.SetPath(kPathGetSearchList);
    addCookie(q, b);
    b.AddParam("STATE", state);
    // hdd_num=1 goes out as 0, and a request without hdd_num as -1.
    b.AddIntParam("HDD", q.nHddNum - 1);
    b.AddIntParam("TYPE", q.bListType);
    uint32_t len = 0;
    if (request(q, b, page.get(), SearchListPages::kPage, len) != 1) return 0;
    const SearchListPages::Step step = pages.take(page.get(), len, text);
    if (step == SearchListPages::Step::Malformed) return 0;
    report(q, QMX_CALL_SEARCH_LIST, text);
    if (step == SearchListPages::Step::Last) break;
    state = "PREV";
  }
  // Ending short of the wanted number counts as failure although the pages have been delivered: 12
  // reported of 15 returns 0.
  return pages.complete() ? 1 : 0;
}

void runQuery(Query& q, platform::Event& stop) {
  // Lets the thread's stop request end a transfer in progress. The Query can live on after the
  // thread, so the pointer is cleared before returning.
  q.pReader->pStopEvent = &stop;
  const bool log = q.bQueryKind == 0;
  const int result = log ? queryLog(q) : querySearchList(q);
  q.pReader->pStopEvent = nullptr;
  // A cancelled query passes here too, so one more callback can arrive while Stop is waiting.
  if (result != 1) {
    std::string text;
    AppendFormat(text, "String.Length=%d\nPercent=-1\n", 38);
    report(q, log ? QMX_CALL_LOG_LIST : QMX_CALL_SEARCH_LIST, text);
  }
}

// "http://host[:port]/...": the host (a "NAT:" in front of it marks a NAT host)
// and the port, 80 when none is given.
bool readHost(std::string_view url, MediaDataRec& rec) {
  constexpr std::string_view kScheme = "http://";
  if (!StartsWithNoCase(url, kScheme)) return false;
  std::string_view rest = url.substr(kScheme.size());
  // The prefix has to go first, as its own colon would otherwise end the host at "NAT".
  if (rest.substr(0, 4) == kNatHostPrefix) {
    rest.remove_prefix(4);
    rec.nIsNATConn = 1;
  }
  const size_t end = rest.find_first_of(":/");
  const std::string_view host = rest.substr(0, end);
  if (host.empty() || host.size() >= sizeof rec.chHost || HasLineBreak(host)) return false;
  host.copy(rec.chHost, host.size());
  rec.chHost[host.size()] = '\0';
  rec.dwPort = 80;
  if (end != std::string_view::npos && rest[end] == ':') {
    int32_t port = 0;
    // A colon with no number behind it, or a port outside 1 to 65535, refuses the URL instead of
    // falling back to 80.
    if (readNumber(rest.substr(end), ":", port) != Number::Read || port <= 0 || port > 65535)
      return false;
    rec.dwPort = static_cast<uint32_t>(port);
  }
  return true;
}

template <size_t N>
void copyField(char (&to)[N], std::string_view from) {
  const size_t n = from.size() < N - 1 ? from.size() : N - 1;
  from.copy(to, n);
  to[n] = '\0';
}

}  // namespace

}  // namespace streamcore

using namespace streamcore;

LogQueryWorker::LogQueryWorker() : query_(std::make_shared<Query>()) {}

LogQueryWorker::~LogQueryWorker() {
  Stop();
}

int LogQueryWorker::Start(const LogQueryRequest& request) {
  Stop();
  // A fresh query: a thread left over from an earlier one keeps its own.
  auto q = std::make_shared<Query>();
  q->pReader = std::make_unique<LiveReader>();
  if (q->pReader->Init() != 1) return 0;
  MediaDataRec& rec = *q->pReader->pMediaDataHolder->pMediaDataRec;

  const std::string_view url(request.request, strnlen(request.request, sizeof request.request));
  const std::string_view login(request.login, strnlen(request.login, sizeof request.login));
  rec.dwChannel = static_cast<uint32_t>(request.channel);
  // Split at the first colon, so a password may contain colons; without one the whole text is the
  // user name.
  const size_t colon = login.find(':');
  copyField(rec.chUser, login.substr(0, colon));
  if (colon != std::string_view::npos) copyField(rec.chPassword, login.substr(colon + 1));
  if (!readHost(url, rec)) return 0;
  copyField(rec.chSessionId,
            std::string_view(request.session, strnlen(request.session, sizeof request.session)));

  if (url.find("Log.cgi?action=query") != std::string_view::npos) {
    q->bQueryKind = 0;
    if (readNumber(url, "log_num=", q->nListNum) == Number::Malformed) return 0;
  } else if (url.find("NetworkBk.cgi?action=query&type=search_list") != std::string_view::npos) {
    q->bQueryKind = 1;
    if (readNumber(url, "list_num=", q->nListNum) == Number::Malformed) return 0;
    if (readNumber(url, "hdd_num=", q->nHddNum) == Number::Malformed) return 0;
    const size_t at = url.find("list_type=");
    // Without list_type the code stays 0, which is also that of ALARM.
    if (at != std::string_view::npos) {
      const std::string_view word = url.substr(at + 10);
      bool known = false;
      for (const ListType& t : kListTypes) {
        if (!StartsWithNoCase(word, t.word)) continue;
        q->bListType = t.code;
        known = true;
        break;
      }
      if (!known) return 0;
    }
  } else {
    return 0;
  }

  q->channel = request.channel;
  q->user = rec.chUser;
  // Installed only once the request is accepted; a refused one leaves the earlier Query in place.
  // SetCallback writes to query_, so it has to come after this and before the thread starts, or
  // the first page could miss the callback.
  query_ = q;
  SetCallback(request.callback, request.userValue);
  // The lambda's own shared pointer keeps the Query alive when the worker is destroyed first.
  const bool started =
      hThread.start("log query", [q](platform::Event& stop) { runQuery(*q, stop); });
  return started ? 1 : 0;
}

int LogQueryWorker::SetCallback(QMX_GetCallErrorProc callback, long user) {
  query_->pfnCallback = callback;
  query_->dwCallbackUser = user;
  return 1;
}

QMX_GetCallErrorProc LogQueryWorker::GetCallback() const {
  return query_->pfnCallback.load();
}

int LogQueryWorker::CallCallback(long channel, long code, const char* text) {
  if (QMX_GetCallErrorProc cb = query_->pfnCallback.load())
    cb(channel, code, reinterpret_cast<long>(text), query_->dwCallbackUser.load());
  return 1;
}

// Keeps returning 1 once a cancel was seen, until Start installs a new Query. The thread and this
// call consume the same event, and whichever takes it leaves the flag for the other.
int LogQueryWorker::IsCancelled(int* flag) {
  if (!cancelled(*query_)) return 0;
  if (flag) *flag = 1;
  return 1;
}

int LogQueryWorker::Cancel(int on) {
  if (on != 1) return 1;
  query_->hCancelEvent.set();
  // Ends a request waiting on a silent recorder.
  hThread.requestStop();
  return 1;
}

int LogQueryWorker::Stop() {
  Cancel(1);
  if (!hThread.stop(kStopWaitMs)) {
    // Left to finish on its own: it must not report into a caller that has
    // moved on.
    query_->muted = true;
    return 0;
  }
  return 1;
}

namespace streamcore {

namespace {
// Guards every LiveContext's worker slot: the request path of a channel and the
// one without a channel may start or stop queries at the same time.
std::mutex gWorkerSlot;
}  // namespace

int StartLogQuery(LiveContext* context, const LogQueryRequest& request) {
  if (!context) return 0;
  // The lock is held while the old worker is deleted, which can wait kStopWaitMs for its thread;
  // calls for other contexts wait as long.
  std::lock_guard slot(gWorkerSlot);
  delete context->pLogQueryWorker;
  // Cleared at once, so the context holds no dangling pointer if creating the new worker throws.
  context->pLogQueryWorker = nullptr;
  auto worker = std::make_unique<LogQueryWorker>();
  const int started = worker->Start(request);
  // The worker stays in the slot even when it did not start; the next start or stop deletes it.
  context->pLogQueryWorker = worker.release();
  return started;
}

void StopLogQuery(LiveContext* context) {
  if (!context) return;
  std::lock_guard slot(gWorkerSlot);
  delete context->pLogQueryWorker;
  context->pLogQueryWorker = nullptr;
}

}  // namespace streamcore
