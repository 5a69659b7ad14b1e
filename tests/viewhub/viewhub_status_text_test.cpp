#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "viewhub/status_text.h"
#include "viewhub/viewhub.h"

using statustext::ParseStatusText;

namespace {

void freeLog(LogList& log) {
  for (int i = 0; i < kLogListCapacity; ++i) {
    std::free(log.apEntries[i]);
    log.apEntries[i] = nullptr;
  }
}

void freeChain(NetworkBkList& list) {
  for (NetworkBkEntry* e = list.list.pHead; e;) {
    NetworkBkEntry* next = e->pNext;
    std::free(e);
    e = next;
  }
  list.list.pHead = list.list.pTail = nullptr;
}

}  // namespace

TEST(StatusText, NullOrEmptyTextWritesNothing) {
  DownloadInfo info;
  std::memset(&info, 0xAB, sizeof(info));
  EXPECT_EQ(ParseStatusText(nullptr, '\n', 1, &info), 0);
  EXPECT_EQ(ParseStatusText("", '\n', 1, &info), 0);
  EXPECT_EQ(info.bStatus, 0xAB);
}

TEST(StatusText, StatusValuesByType) {
  struct Case {
    const char* text;
    int type;
    int expected;
  } cases[] = {
      {"Status=normal\n", 1, 2},
      {"Status=normal\n", 2, 1},
      {"Status=error\n", 1, 0},
      {"Status=error\n", 2, 2},
      {"STATUS=Download_First\n", 1, 4},  // keys and values without regard to case
      {"Status=download_switch_file\n", 1, 5},
      {"Status=download_end\n", 1, 6},
      {"Status=hdd_no_size\n", 1, 3},
      {"Status=no_record_data\n", 1, 1},
      {"Status=somethingelse\n", 1, 0},
      {"Status=normal\n", 3, 0},  // the device-event kind has no status
  };
  for (const Case& c : cases) {
    alignas(8) uint8_t record[sizeof(DownloadInfo)] = {};
    EXPECT_EQ(ParseStatusText(c.text, '\n', c.type, record), c.expected)
        << c.text << " type " << c.type;
    if (c.type == 1) {
      EXPECT_EQ(reinterpret_cast<DownloadInfo*>(record)->bStatus, c.expected);
    }
  }
}

TEST(StatusText, DownloadProgressFieldsFollowTheStatus) {
  const char* text =
      "Server.Time=2020/01/01 00:00:00\n"  // before any status: ignored
      "Status=download_first\n"
      "File.Path=\\Video\\20240102_0304.qmx\n"
      "Download.TotalTime=0/0/1 2:3:4\n"
      "Server.Time=2024/01/02 03:04:05\n"
      "DVR.Percent=42\n"
      "CH2.Title=Gate\n"
      "CH16.Title=Yard\n"
      "CH0.Title=Zero\n"
      "CH17.Title=Seventeen\n"
      "ch3.title=lower case keys are no titles\n";
  DownloadInfo info{};
  EXPECT_EQ(ParseStatusText(text, '\n', 1, &info), 4);
  EXPECT_EQ(info.bStatus, 4);
  EXPECT_STREQ(info.chFilePath, "\\Video\\20240102_0304.qmx");
  EXPECT_EQ(info.stTotalTime.wDay, 1);
  EXPECT_EQ(info.stTotalTime.wHour, 2);
  EXPECT_EQ(info.stTotalTime.wSecond, 4);
  EXPECT_EQ(info.stServerTimeFirst.wYear, 2024);
  EXPECT_EQ(info.stServerTimeFirst.wSecond, 5);
  EXPECT_EQ(info.stServerTimeNormal.wYear, 0);
  EXPECT_EQ(info.nPercent, 42);
  EXPECT_STREQ(info.chTitles[1], "Gate");
  EXPECT_STREQ(info.chTitles[15], "Yard");
  EXPECT_STREQ(info.chTitles[2], "");
  for (int i : {0, 2, 3, 4}) EXPECT_STREQ(info.chTitles[i], "") << i;
}

TEST(StatusText, NoRecordDataStopsTheParse) {
  DownloadInfo info{};
  EXPECT_EQ(ParseStatusText("Status=no_record_data\nDVR.Percent=50\n", '\n', 1, &info), 1);
  EXPECT_EQ(info.nPercent, 0);
  EXPECT_EQ(info.bStatus, 1);
}

TEST(StatusText, FilePathOnlyWithFirstOrSwitchedStatus) {
  DownloadInfo info{};
  ParseStatusText("Status=normal\nFile.Path=a.qmx\n", '\n', 1, &info);
  EXPECT_STREQ(info.chFilePath, "");
  const std::string longPath(400, 'p');
  ParseStatusText(("Status=download_switch_file\nFile.Path=" + longPath + "\n").c_str(), '\n', 1,
                  &info);
  EXPECT_EQ(std::strlen(info.chFilePath), 259u);
}

TEST(StatusText, RepairPercent) {
  int32_t percent = -1;
  EXPECT_EQ(ParseStatusText("Repair.Percent=77\nStatus=normal\n", '\n', 2, &percent), 1);
  EXPECT_EQ(percent, 77);
}

TEST(StatusText, DeviceEvent) {
  DeviceEventRecord event{};
  EXPECT_EQ(ParseStatusText("Status=normal\nTime=2024/05/06 07:08:09\nChannel=0x1f0003\n", '\n', 3,
                            &event),
            0);
  EXPECT_EQ(event.stTime.wYear, 2024);
  EXPECT_EQ(event.stTime.wMonth, 5);
  EXPECT_EQ(event.stTime.wMinute, 8);
  EXPECT_EQ(event.wChannelMask, 0x0003);  // low 16 bits
  EXPECT_EQ(event.bMaskValid, 1);

  DeviceEventRecord other{};
  ParseStatusText("Server.Time=2023/01/02 03:04:05\nChannel=17\n", '\n', 3, &other);
  EXPECT_EQ(other.stTime.wYear, 2023);
  EXPECT_EQ(other.bMaskValid, 0);  // not in the "0x" form
}

TEST(StatusText, PathMatchRewritesThePathCase) {
  char path[64] = "\\storage card\\video\\a.qmx";
  EXPECT_EQ(ParseStatusText("File.Path=\\Storage Card\\Video\n", '\n', 4, path), 7);
  EXPECT_STREQ(path, "\\Storage Card\\Video");
  char other[64] = "\\other\\b.qmx";
  EXPECT_EQ(ParseStatusText("File.Path=\\Storage Card\\Video\n", '\n', 4, other), 0);
  EXPECT_STREQ(other, "\\other\\b.qmx");
  // A value longer than the path cannot match, so nothing past the path is written.
  char shortPath[8] = "\\a";
  EXPECT_EQ(ParseStatusText("File.Path=\\a\\much\\longer\\path\n", '\n', 4, shortPath), 0);
  EXPECT_STREQ(shortPath, "\\a");
}

TEST(StatusText, TitlesCutTo63Characters) {
  char titles[16][64];
  std::memset(titles, 'x', sizeof(titles));
  const std::string text = "CH1.Title=" + std::string(100, 'T') + "\nCH4.Title=Door\n";
  ParseStatusText(text.c_str(), '\n', 7, titles);
  EXPECT_EQ(std::strlen(titles[0]), 63u);
  EXPECT_STREQ(titles[3], "Door");
  EXPECT_EQ(titles[1][0], 'x');  // untouched
}

TEST(StatusText, LongKeysAreCutAndLinesWithoutValueSkipped) {
  DownloadInfo info{};
  // 19 characters of the key remain: "DVR.Percent" fits, this key does not match.
  ParseStatusText("DVR.Percent.Extended.Key=9\nDVR.Percent=\n=5\nStatus=normal\n", '\n', 1, &info);
  EXPECT_EQ(info.nPercent, 0);
  EXPECT_EQ(info.bStatus, 2);
}

TEST(StatusText, Utf8TitlesConvertOrStayEmptyWhenTooLong) {
  DownloadInfo info{};
  ParseStatusText("CH1.Title=Caf\xC3\xA9\n", '\n', 1, &info);
  EXPECT_STREQ(info.chTitles[0], "Caf\xC3\xA9");
  const std::string tooLong = "CH2.Title=" + std::string(64, 'a') + "\n";
  ParseStatusText(tooLong.c_str(), '\n', 1, &info);
  EXPECT_STREQ(info.chTitles[1], "");
}

TEST(StatusText, LogPagesAccumulate) {
  auto log = std::make_unique<LogList>();
  *log = LogList{};
  const char* page1 =
      "String.Length=300\nCurrent.Count=2\nPercent=40\n"
      "1 5 2024/01/02 03:04:05 0 admin\n"
      "EVENT_ID=7\n"
      "17 2 2024/01/02 03:04:06 0 guest user\n";
  EXPECT_EQ(ParseStatusText(page1, '\n', 5, log.get()), 0);
  EXPECT_EQ(log->nCount, 2);
  EXPECT_EQ(log->nPercent, 40);
  ASSERT_NE(log->apEntries[0], nullptr);
  EXPECT_EQ(log->apEntries[0]->nType, 1);
  EXPECT_EQ(log->apEntries[0]->nCode, 5);
  EXPECT_EQ(log->apEntries[0]->stTime.wYear, 2024);
  EXPECT_EQ(log->apEntries[0]->stTime.wSecond, 5);
  EXPECT_STREQ(log->apEntries[0]->chText, "admin");
  ASSERT_NE(log->apEntries[1], nullptr);
  EXPECT_STREQ(log->apEntries[1]->chText, "guest user");

  ParseStatusText("Current.Count=1\nPercent=100\n3 1 2024/01/03 00:00:00 0 x\n", '\n', 5,
                  log.get());
  EXPECT_EQ(log->nCount, 3);
  EXPECT_EQ(log->nPercent, 100);
  ASSERT_NE(log->apEntries[2], nullptr);
  EXPECT_EQ(log->apEntries[2]->nType, 3);
  freeLog(*log);
}

TEST(StatusText, LogCountNeverPassesTheLentArray) {
  struct Case {
    const char* name;
    int startCount;
    std::string text;
    int expectedCount;
    int expectedEntries;
  } cases[] = {
      {"huge count", 0, "Current.Count=2147483647\n1 1 2024/01/01 00:00:00 0 a\n", kLogListCapacity,
       1},
      {"negative count", 0, "Current.Count=-5\n1 1 2024/01/01 00:00:00 0 a\n", 0, 0},
      {"lines beyond the count", 0, "Current.Count=1\n1 1 x\n2 2 x\n3 3 x\n", 1, 1},
      {"entry before any count", 0, "1 1 2024/01/01 00:00:00 0 a\n", 0, 0},
      {"full array", kLogListCapacity, "Current.Count=10\n1 1 x\n", kLogListCapacity, 0},
      {"garbage count in record", -100, "Current.Count=1\n1 1 x\n", 1, 1},
      {"count never shrinks", 0, "Current.Count=1\n1 1 x\nCurrent.Count=-1\n", 1, 1},
      {"overflowing count", 0, "Current.Count=1\n1 1 x\nCurrent.Count=99999999999999999999999\n",
       kLogListCapacity, 1},
  };
  for (const Case& c : cases) {
    auto log = std::make_unique<LogList>();
    *log = LogList{};
    log->nCount = c.startCount;
    ParseStatusText(c.text.c_str(), '\n', 5, log.get());
    EXPECT_EQ(log->nCount, c.expectedCount) << c.name;
    int entries = 0;
    for (LogListEntry* e : log->apEntries) entries += e != nullptr;
    EXPECT_EQ(entries, c.expectedEntries) << c.name;
    freeLog(*log);
  }
}

TEST(StatusText, SearchListEvents) {
  NetworkBkList list{};
  const char* page =
      "String.Length=200\nCurrent.Count=3\nPercent=30\n"
      "ALARM 2 2024/02/03 04:05:06\n"
      "MOTION 16 2024/02/03 04:05:07\n"
      "VERYLONGKINDWORDTHATDOESNOTFIT 1 2024/02/03 04:05:08\n";
  ParseStatusText(page, '\n', 6, &list);
  EXPECT_EQ(list.list.nCount, 3);
  EXPECT_EQ(list.list.nPercent, 30);
  ASSERT_NE(list.list.pHead, nullptr);
  EXPECT_STREQ(list.list.pHead->chKind, "ALARM");
  EXPECT_EQ(list.list.pHead->nChannel, 2);
  EXPECT_EQ(list.list.pHead->stTime.wSecond, 6);
  EXPECT_EQ(list.list.pHead->pPrev, nullptr);
  NetworkBkEntry* second = list.list.pHead->pNext;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->pPrev, list.list.pHead);
  EXPECT_EQ(second->nChannel, 16);
  NetworkBkEntry* third = second->pNext;
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(list.list.pTail, third);
  EXPECT_EQ(std::strlen(third->chKind), 15u);  // kind word cut to its field
  EXPECT_EQ(third->pNext, nullptr);
  freeChain(list);
}

TEST(StatusText, SearchListWithoutPositiveCountAddsNothing) {
  for (const char* text :
       {"ALARM 1 2024/01/01 00:00:00\n", "Current.Count=0\nALARM 1 2024/01/01 00:00:00\n",
        "Current.Count=-2\nALARM 1 2024/01/01 00:00:00\n"}) {
    NetworkBkList list{};
    ParseStatusText(text, '\n', 6, &list);
    EXPECT_EQ(list.list.pHead, nullptr) << text;
  }
}

TEST(StatusText, Utf8ToAnsiAndWide) {
  char out[8];
  std::memset(out, '#', sizeof(out));
  EXPECT_EQ(statustext::Utf8ToAnsi("", out, sizeof(out)), 0);
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(statustext::Utf8ToAnsi("1234567", out, sizeof(out)), 1);
  EXPECT_STREQ(out, "1234567");
  std::memset(out, '#', sizeof(out));
  EXPECT_EQ(statustext::Utf8ToAnsi("12345678", out, sizeof(out)), 0);
  EXPECT_EQ(out[0], '#');
  // Four characters, eight bytes: fits as wide text but not as bytes.
  EXPECT_EQ(statustext::Utf8ToAnsi("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", out, sizeof(out)), 0);

  char16_t wide[4];
  EXPECT_EQ(statustext::Utf8ToWide("abc", wide, 4), 1);
  EXPECT_EQ(wide[2], u'c');
  EXPECT_EQ(wide[3], u'\0');
  EXPECT_EQ(statustext::Utf8ToWide("abcd", wide, 4), 0);
  EXPECT_EQ(statustext::Utf8ToWide("\xE2\x82\xAC", wide, 2), 1);
  EXPECT_EQ(wide[0], u'\u20AC');
}
