// The event log and the recording list of a family-2 recorder, fetched page by
// page (newest first) on a thread of their own, so that the request that starts
// the query answers at once while the pages arrive through the event callback
// as key=value text. The process keeps one worker at a time in its LiveContext.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/sync/sync.h"
#include "platform/thread/thread.h"
#include "streamcore/protocol/base/live_reader.h"
#include "streamcore/streamcore.h"

namespace streamcore {

// The page logic of the two queries, without the device: tested and fuzzed on
// their own.

// Event-log pages: 32-byte records, u32 type mask then year - 2000, month, day,
// hour, minute, second and the record's own number.
class EventLogPages {
 public:
  static constexpr size_t kRecord = 32;
  static constexpr size_t kPage = 1280;  // 40 records
  static constexpr uint32_t kMostEntries = 2048;

  // `total`: the entries to fetch (the device's count, already capped).
  EventLogPages(uint32_t total, std::string_view user);
  // Takes one page answer and writes its text (head and lines) into `text`.
  // Returns false when this page ends the query; `text` is empty when the page
  // held no record to report.
  bool take(const uint8_t* page, size_t length, std::string& text);
  uint32_t fetched() const;

 private:
  uint32_t total_;
  uint32_t fetched_ = 0;
  std::string user_;
};

// Search-list pages: a 4-byte head whose bytes 2-3 hold the records' byte count,
// then 16-byte records (byte 7 the event code, 8-13 the start time).
class SearchListPages {
 public:
  static constexpr size_t kHead = 4;
  static constexpr size_t kRecord = 16;
  static constexpr size_t kPage = 2048;

  explicit SearchListPages(int32_t wanted);
  enum class Step { More, Last, Malformed };
  // Takes one page answer and writes its text into `text`. Malformed: the head
  // announces more record bytes than the answer holds.
  Step take(const uint8_t* page, size_t length, std::string& text);
  int32_t reported() const { return reported_; }
  bool complete() const { return reported_ >= wanted_; }

 private:
  int32_t wanted_;
  int32_t reported_ = 0;
};

// The log type number of a record's event mask: the position of its one set bit,
// counted from 1, for the bits the recorder uses alone; any other mask as itself.
uint32_t LogTypeNumber(uint32_t mask);

}  // namespace streamcore

// The request given to LogQueryWorker::Start.
struct LogQueryRequest {
  int32_t channel;     // reported with every callback
  char login[1024];    // "user:password"
  char request[1024];  // the request URL
  QMX_GetCallErrorProc callback;
  long userValue;
  char session[64];  // the channel's session id (the recorder's cookie)
};

class LogQueryWorker {
 public:
  LogQueryWorker();
  // Stops the query (Stop) first.
  ~LogQueryWorker();
  LogQueryWorker(const LogQueryWorker&) = delete;
  LogQueryWorker& operator=(const LogQueryWorker&) = delete;

  // Prepares a fresh reader and starts the thread: 1 started; 0 when the request
  // is neither query, holds a malformed number, or names an unusable host.
  int Start(const LogQueryRequest& request);
  int SetCallback(QMX_GetCallErrorProc callback, long user);
  QMX_GetCallErrorProc GetCallback() const;
  int CallCallback(long channel, long code, const char* text);
  // 1 with the flag set when a cancel has been asked since the last look.
  int IsCancelled(int* flag);
  // With on 1: asks the query to end. The request in progress is abandoned at
  // once, no further page is fetched, and the query ends as failed.
  int Cancel(int on);
  // Cancel, then wait up to 15 s for the thread. A thread that does not end in
  // time is left to finish on its own (it makes no further callbacks).
  int Stop();

  // The query and everything the thread uses. Shared with the thread, so that a
  // thread left to finish on its own never outlives what it touches.
  struct Query {
    std::unique_ptr<streamcore::LiveReader> pReader;
    uint8_t bQueryKind = 0;  // 0 event log, 1 search list
    int32_t nListNum = 0;    // entries wanted
    std::atomic<uint32_t> nFetched{0};
    uint8_t bListType = 0;
    int32_t nHddNum = 0;
    int32_t channel = 0;
    std::string user;
    platform::Event hCancelEvent{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> muted{false};
    std::atomic<QMX_GetCallErrorProc> pfnCallback{nullptr};
    std::atomic<long> dwCallbackUser{0};
  };
  const Query& query() const { return *query_; }

  static constexpr uint32_t kStopWaitMs = 15000;

 private:
  std::shared_ptr<Query> query_;
  platform::Thread hThread;
};

namespace streamcore {

// The LiveContext keeps one worker: a new query stops and replaces the running
// one. 1 started, 0 not (the request is then dropped).
int StartLogQuery(LiveContext* context, const LogQueryRequest& request);
// Stops and deletes the running worker, if any.
void StopLogQuery(LiveContext* context);

}  // namespace streamcore
