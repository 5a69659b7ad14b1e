// The event-log and search-list worker: its page logic on its own, and whole
// queries against the family-2 recorder of the device simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "protocol_devsim.h"
#include "streamcore/protocol/dvr/log_query_worker.h"

namespace {

using namespace streamcore;
using protocol_test::DevSim;

// Builds one 32-byte event-log record: the type mask little-endian in bytes 0 to 3, then year,
// month, day, hour, minute, second and entry number in one byte each. The year is stored as an
// offset from 2000, so 2009 becomes 9. Bytes 11 to 31 stay zero.
std::vector<uint8_t> logRecord(uint32_t mask, int year, int month, int day, int hour, int minute,
                               int second, int number) {
  std::vector<uint8_t> r(32, 0);
  for (int i = 0; i < 4; ++i) r[i] = static_cast<uint8_t>(mask >> (8 * i));
  r[4] = static_cast<uint8_t>(year - 2000);
  r[5] = month;
  r[6] = day;
  r[7] = hour;
  r[8] = minute;
  r[9] = second;
  r[10] = number;
  return r;
}

// A mask with one of the known bits set turns into that bit's position plus one: 2048 is bit 11
// and gives 12. Masks that combine bits, such as 0x3, and single bits without a number, such as
// 0x1000 or 0x20000, come back unchanged, and so does 0.
TEST(LogPages, TypeNumbers) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {1, 1},        {2, 2},   {4, 3},           {2048, 12},       {0x4000, 15}, {0x8000, 16},
      {0x10000, 17}, {0x3, 3}, {0x1000, 0x1000}, {0x2000, 0x2000}, {0, 0},       {0x20000, 0x20000},
  };
  for (auto [mask, number] : cases) EXPECT_EQ(LogTypeNumber(mask), number) << std::hex << mask;
}

TEST(LogPages, EventLogPagesCountAndPercent) {
  // 75 entries wanted, the recorder hands out 40 per page.
  EventLogPages pages(75, "admin");
  std::vector<uint8_t> page;
  for (int i = 0; i < 40; ++i) {
    // Only the first record has the combined mask 0x3, printed as type 3. The others carry 0x800,
    // printed as type 12, so both ways of numbering appear in one page.
    auto r = logRecord(i == 0 ? 0x3 : 0x800, 2009, 3, 1, 10, 5, 0, i + 1);
    page.insert(page.end(), r.begin(), r.end());
  }
  std::string text;
  EXPECT_TRUE(pages.take(page.data(), page.size(), text));
  // The percentage is cut, not rounded up: 40 * 100 / 75 gives 53. The length follows from the
  // record count and is not the size of the text: 65 + 40 * 82 = 3345 here, and 65 + 35 * 82 =
  // 2935 for the next page.
  EXPECT_EQ(text.rfind("String.Length=3345\nCurrent.Count=40\nPercent=53\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n3 1 2009/03/01 10:05:00 0 admin\n"), std::string::npos);
  EXPECT_NE(text.find("\n12 2 2009/03/01 10:05:00 0 admin\n"), std::string::npos);

  // The second full page holds more than the 35 still missing: only they count,
  // and reaching the total ends the query.
  EXPECT_FALSE(pages.take(page.data(), page.size(), text));
  EXPECT_EQ(text.rfind("String.Length=2935\nCurrent.Count=35\nPercent=100\n", 0), 0u);
  EXPECT_EQ(pages.fetched(), 75u);

  // An empty page and a trailing partial record end a query without text.
  EventLogPages other(10, "x");
  // 31 bytes are one short of a record, so nothing is counted. The string still holds the lines of
  // the previous page, which means the empty check also proves that take clears it.
  EXPECT_FALSE(other.take(page.data(), 31, text));
  EXPECT_TRUE(text.empty());
  // A short page (under 30 records) is the recorder's last.
  EventLogPages more(500, "x");
  EXPECT_FALSE(more.take(page.data(), 29 * 32, text));
  EXPECT_EQ(more.fetched(), 29u);
}

TEST(LogPages, SearchListPages) {
  // Builds a search-list page: a 4-byte head with the size of the records little-endian in bytes 2
  // and 3, then 16-byte records with the type code in byte 7 and the time in bytes 8 to 13.
  // Leaving `announced` at SIZE_MAX writes the true size; another value makes the head disagree
  // with the data.
  auto page = [](std::vector<uint8_t> codes, size_t announced = SIZE_MAX) {
    std::vector<uint8_t> p(4, 0);
    for (uint8_t c : codes) {
      std::vector<uint8_t> r(16, 0);
      r[7] = c;
      r[8] = 9;
      r[9] = 12;
      r[10] = 31;
      r[11] = 23;
      r[12] = 59;
      r[13] = 58;
      p.insert(p.end(), r.begin(), r.end());
    }
    const size_t bytes = announced == SIZE_MAX ? codes.size() * 16 : announced;
    p[2] = static_cast<uint8_t>(bytes);
    p[3] = static_cast<uint8_t>(bytes >> 8);
    return p;
  };
  SearchListPages pages(20);
  std::string text;
  // Nine records: a page shorter than ten is the last.
  auto p = page({0x00, 0x1F, 32, 48, 240, 0x0F, 0x55, 0x12, 0x33});
  EXPECT_EQ(pages.take(p.data(), p.size(), text), SearchListPages::Step::Last);
  // Seven of the nine codes give a line. 0x55 and 0x33 give none, yet they still count in
  // Current.Count and in the length, 65 + 9 * 86 = 839. The percentage uses the lines: 7 of 20 is
  // 35. In the alarm and motion codes the low four bits plus one are the channel, so 0x1F is
  // MOTION 16.
  EXPECT_EQ(text,
            "String.Length=839\nCurrent.Count=9\nPercent=35\n"
            "ALARM 1 2009/12/31 23:59:58\nMOTION 16 2009/12/31 23:59:58\n"
            "TIMER 1 2009/12/31 23:59:58\nMANUAL 1 2009/12/31 23:59:58\n"
            "SYSTEM 1 2009/12/31 23:59:58\nALARM 16 2009/12/31 23:59:58\n"
            "MOTION 3 2009/12/31 23:59:58\n");
  EXPECT_EQ(pages.reported(), 7);
  EXPECT_FALSE(pages.complete());

  // A head that announces more than the page holds is refused.
  SearchListPages lying(5);
  p = page({0, 0}, 48);
  // The head claims 48 bytes where two records hold only 32. The call after it passes 3 bytes,
  // fewer than the head itself needs.
  EXPECT_EQ(lying.take(p.data(), p.size(), text), SearchListPages::Step::Malformed);
  EXPECT_EQ(lying.take(p.data(), 3, text), SearchListPages::Step::Malformed);

  // Lines stop at the number wanted.
  SearchListPages two(2);
  p = page({0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // Ten records make a full page, which by itself would not be the last. Here the query ends
  // because the two wanted lines are reached.
  EXPECT_EQ(two.take(p.data(), p.size(), text), SearchListPages::Step::Last);
  EXPECT_EQ(two.reported(), 2);
  EXPECT_NE(text.find("Percent=100\n"), std::string::npos);
}

// Collects what the worker reports through its event callback.
struct Reports {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<long, std::string>> texts;
  long channel = 0;

  // The callback interface carries pointers in `long` arguments, so `long` must be as wide as a
  // pointer. The text is copied under the lock, which keeps it valid for the test however long the
  // worker keeps its own buffer.
  static int callback(long channel, long code, long text, long user) {
    auto* self = reinterpret_cast<Reports*>(user);
    std::lock_guard g(self->lock);
    self->channel = channel;
    self->texts.emplace_back(code, reinterpret_cast<const char*>(text));
    self->changed.notify_all();
    return 1;
  }
  // Waits (bounded) until a text containing `needle` arrived.
  bool waitFor(const std::string& needle) {
    std::unique_lock g(lock);
    // The predicate searches all texts collected so far, so a report that arrived before the wait
    // began is found as well.
    return changed.wait_for(g, std::chrono::seconds(60), [&] {
      for (auto& t : texts)
        if (t.second.find(needle) != std::string::npos) return true;
      return false;
    });
  }
};

// The request holds the bare address of `reports`, which must therefore outlive the query. The
// tests declare it before the worker, so it is destroyed after it.
LogQueryRequest makeRequest(const DevSim& sim, const std::string& query, Reports& reports) {
  LogQueryRequest r{};
  r.channel = 3;
  std::snprintf(r.login, sizeof r.login, "admin:1234");
  std::snprintf(r.request, sizeof r.request, "http://127.0.0.1:%u/cgi-bin/%s", sim.port(),
                query.c_str());
  r.callback = &Reports::callback;
  r.userValue = reinterpret_cast<long>(&reports);
  std::snprintf(r.session, sizeof r.session, "5A3C9E01");
  return r;
}

// Puts a test's own options, such as faults, ahead of the frame-rate option that all the
// simulators here share.
std::vector<std::string> dvr2(std::vector<std::string> more = {}) {
  more.push_back("dvr2.fps=10");
  return more;
}

TEST(LogQueryWorker, FetchesTheLogNewestFirst) {
  DevSim sim(dvr2());
  ASSERT_NE(sim.port(), 0);
  Reports reports;
  LogQueryWorker worker;
  ASSERT_EQ(worker.Start(makeRequest(sim, "Log.cgi?action=query&log_num=100", reports)), 1);
  // Waiting for the final report comes before Stop, because stopping a running query ends it with
  // Percent=-1 instead. After Stop the collected texts no longer change.
  ASSERT_TRUE(reports.waitFor("Percent=100"));
  ASSERT_EQ(worker.Stop(), 1);
  // 100 entries were asked for, but the total is the 75 the recorder has. That is also why the
  // first page of 40 reports 53 percent and not 40.
  EXPECT_EQ(worker.query().nFetched.load(), 75u);

  std::lock_guard g(reports.lock);
  ASSERT_EQ(reports.texts.size(), 2u);
  EXPECT_EQ(reports.channel, 3);
  EXPECT_EQ(reports.texts[0].first, QMX_CALL_LOG_LIST);
  const std::string& first = reports.texts[0].second;
  EXPECT_EQ(first.rfind("String.Length=3345\nCurrent.Count=40\nPercent=53\n", 0), 0u);
  // The newest entry first, each older one a minute earlier.
  EXPECT_NE(first.find("Percent=53\n1 1 2009/03/03 10:05:00 0 admin\n2 2 2009/03/03 10:04:00"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("\n3 5 2009/03/03 10:01:00 0 admin\n"), std::string::npos);
  EXPECT_EQ(reports.texts[1].second.rfind("String.Length=2935\nCurrent.Count=35\nPercent=100\n", 0),
            0u);

  // The pages were asked for with the recorder's cookie, newest page first.
  const auto requests = sim.requests();
  // Three requests but only two reports: the one for the count produces no text of its own.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/Getlog.cgi?Cookie=5A3C9E01&STATE=COUNT");
  EXPECT_EQ(requests[1].target, "/Getlog.cgi?Cookie=5A3C9E01&STATE=LAST");
  EXPECT_EQ(requests[2].target, "/Getlog.cgi?Cookie=5A3C9E01&STATE=PRE");
}

TEST(LogQueryWorker, SearchListEndsAtTheNumberWanted) {
  DevSim sim(dvr2());
  Reports reports;
  LogQueryWorker worker;
  ASSERT_EQ(
      worker.Start(makeRequest(
          sim, "NetworkBk.cgi?action=query&type=search_list&list_num=20&list_type=all&hdd_num=2",
          reports)),
      1);
  ASSERT_TRUE(reports.waitFor("Percent=100"));
  ASSERT_EQ(worker.Stop(), 1);
  std::lock_guard g(reports.lock);
  ASSERT_EQ(reports.texts.size(), 3u);
  EXPECT_EQ(reports.texts[0].first, QMX_CALL_SEARCH_LIST);
  // Each of the first two pages holds ten records of which nine give a line: 9 of 20 is 45
  // percent, then 18 of 20 is 90. The third page supplies the missing two.
  EXPECT_NE(reports.texts[0].second.find("Current.Count=10\nPercent=45\nALARM 1 2009/03/03 "),
            std::string::npos);
  EXPECT_NE(reports.texts[1].second.find("Percent=90\n"), std::string::npos);
  const auto requests = sim.requests();
  ASSERT_GE(requests.size(), 2u);
  // The disk number is sent counting from zero, so hdd_num=2 becomes HDD=1, and the list type
  // "all" is sent as TYPE=8.
  EXPECT_EQ(requests[0].target, "/GetSearchList.cgi?Cookie=5A3C9E01&STATE=LAST&HDD=1&TYPE=8");
  EXPECT_EQ(requests[1].target, "/GetSearchList.cgi?Cookie=5A3C9E01&STATE=PREV&HDD=1&TYPE=8");
}

TEST(LogQueryWorker, TooFewEntriesIsAFailure) {
  DevSim sim(dvr2());
  Reports reports;
  LogQueryWorker worker;
  ASSERT_EQ(worker.Start(makeRequest(
                sim, "NetworkBk.cgi?action=query&type=search_list&list_num=30&list_type=MOTION",
                reports)),
            1);
  ASSERT_TRUE(reports.waitFor("Percent=-1"));
  ASSERT_EQ(worker.Stop(), 1);
  std::lock_guard g(reports.lock);
  ASSERT_EQ(reports.texts.size(), 4u);
  // The third page has five records, fewer than ten, so it is the last. The 30 wanted lines are
  // not reached, and one more text with Percent=-1 closes the query.
  EXPECT_NE(reports.texts[2].second.find("Current.Count=5\n"), std::string::npos);
  EXPECT_EQ(reports.texts[3],
            std::make_pair(QMX_CALL_SEARCH_LIST, std::string("String.Length=38\nPercent=-1\n")));
}

TEST(LogQueryWorker, StopEndsAQueryWaitingOnTheRecorder) {
  // The second page never comes in time.
  DevSim sim(
      dvr2({"dvr2.faults=[{\"kind\": \"slow\", \"path\": \"/getlog.cgi\", \"after\": 2, "
            "\"seconds\": 60}]"}));
  Reports reports;
  LogQueryWorker worker;
  ASSERT_EQ(worker.Start(makeRequest(sim, "Log.cgi?action=query&log_num=100", reports)), 1);
  // The fault lets two requests through, the count and the first page, and holds up the third.
  // Once this text is here, the worker has only the delayed page left to wait for.
  ASSERT_TRUE(reports.waitFor("Current.Count=40"));
  ASSERT_EQ(worker.Stop(), 1) << "the thread ends within the stop's wait";
  std::lock_guard g(reports.lock);
  ASSERT_EQ(reports.texts.size(), 2u);
  EXPECT_EQ(reports.texts[1],
            std::make_pair(QMX_CALL_LOG_LIST, std::string("String.Length=38\nPercent=-1\n")));
}

TEST(LogQueryWorker, RefusedRequests) {
  Reports reports;
  LogQueryWorker worker;
  LogQueryRequest r{};
  r.callback = &Reports::callback;
  // One reason for refusal per entry: a count that is not a number, an empty count, an unknown
  // list type, a different CGI, a port above 65535, a scheme other than http and a control
  // character in the host.
  const char* refused[] = {
      "http://127.0.0.1:80/cgi-bin/Log.cgi?action=query&log_num=x",
      "http://127.0.0.1:80/cgi-bin/NetworkBk.cgi?action=query&type=search_list&list_num=",
      "http://127.0.0.1:80/cgi-bin/NetworkBk.cgi?action=query&type=search_list&list_type=NONE",
      "http://127.0.0.1:80/cgi-bin/Config.cgi?action=get",
      "http://127.0.0.1:99999/cgi-bin/Log.cgi?action=query",
      "ftp://127.0.0.1/cgi-bin/Log.cgi?action=query",
      "http://bad\rhost/cgi-bin/Log.cgi?action=query",
  };
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    std::snprintf(r.request, sizeof r.request, "%s", url);
    EXPECT_EQ(worker.Start(r), 0);
  }
  std::lock_guard g(reports.lock);
  EXPECT_TRUE(reports.texts.empty());
}

TEST(LogQueryWorker, ContextKeepsOneWorker) {
  DevSim sim(
      dvr2({"dvr2.faults=[{\"kind\": \"slow\", \"path\": \"/getlog.cgi\", \"seconds\": 60}]"}));
  Reports reports;
  LiveContext context{};
  // This fault has no "after", so the very first request already hangs. Neither query can report a
  // page, and the only texts are the ones written when they are stopped.
  ASSERT_EQ(StartLogQuery(&context, makeRequest(sim, "Log.cgi?action=query", reports)), 1);
  LogQueryWorker* first = context.pLogQueryWorker;
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(StartLogQuery(&context, makeRequest(sim, "Log.cgi?action=query", reports)), 1);
  EXPECT_NE(context.pLogQueryWorker, nullptr);
  {
    // The first query was stopped before the second began.
    std::lock_guard g(reports.lock);
    ASSERT_EQ(reports.texts.size(), 1u);
    EXPECT_NE(reports.texts[0].second.find("Percent=-1"), std::string::npos);
  }
  // The lock must be released by now: stopping makes the worker report through the callback, which
  // takes the same mutex.
  StopLogQuery(&context);
  EXPECT_EQ(context.pLogQueryWorker, nullptr);
  std::lock_guard g(reports.lock);
  EXPECT_EQ(reports.texts.size(), 2u);
}

}  // namespace
