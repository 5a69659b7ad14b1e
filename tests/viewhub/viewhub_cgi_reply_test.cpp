#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "viewhub/cgi_reply_parser.h"
#include "viewhub/viewhub.h"

using viewhub::CgiReplyParser;
using viewhub::SntpConfig;

namespace {

// Records which operation the dispatch reached, with what.
class DispatchProbe : public CgiReplyParser {
 public:
  int config = 0, other = 0;
  int lastAction = -1, lastCategory = -1, lastCgi = -1;
  int ParseConfigCgi(int action, int category, const char*, size_t, void*, int) override {
    ++config;
    lastAction = action;
    lastCategory = category;
    return 1;
  }
  int ParseOtherCgi(int cgi, int action, const char*, size_t, void*, int) override {
    ++other;
    lastCgi = cgi;
    lastAction = action;
    return 1;
  }
};

int parse(const std::string& url, const std::string& answer, void* out) {
  CgiReplyParser parser;
  return parser.ParseReply(url.c_str(), answer.c_str(), answer.size(), out, 1);
}

void freeChain(NetworkBkList& list) {
  for (NetworkBkEntry* e = list.list.pHead; e;) {
    NetworkBkEntry* next = e->pNext;
    std::free(e);
    e = next;
  }
}

const char* kHost = "http://127.0.0.1:8080/";

}  // namespace

TEST(CgiReply, TablesHoldTheirNames) {
  CgiReplyParser parser;
  EXPECT_EQ(parser.IsReady(), 1);
  EXPECT_STREQ(parser.urlParts()[4].name, "php");
  EXPECT_EQ(parser.urlParts()[5].name, nullptr);
  EXPECT_STREQ(parser.cgiNames()[18].name, "ddns_authenticate_img_final.php");
  EXPECT_STREQ(parser.cgiNames()[22].name, "WIFI.cgi");
  EXPECT_EQ(parser.cgiNames()[23].name, nullptr);
  EXPECT_STREQ(parser.actionNames()[14].name, "getProfile");
  EXPECT_STREQ(parser.categoryNames()[15].name, "*");
}

TEST(CgiReply, DispatchByCgiActionAndCategory) {
  struct Case {
    const char* path;
    bool config;
    int cgiOrCategory;
    int action;
  } cases[] = {
      {"cgi-bin/Config.cgi?action=get&category=Network.SNTP.*", true, 2, 2},
      {"cgi-bin/Config.cgi?action=get&category=network.*", true, 1, 2},
      {"cgi-bin/Config.cgi?action=get&category=DVR.Camera.*", true, 6, 2},
      {"cgi-bin/Config.cgi?action=get&category=DVR.*", true, 7, 2},
      {"cgi-bin/Config.cgi?action=get&category=Camera.System.*", true, 11, 2},
      {"cgi-bin/Config.cgi?action=get&category=Camera.*", true, 12, 2},
      {"cgi-bin/Config.cgi?action=get&category=Video.*", true, 8, 2},
      {"cgi-bin/Config.cgi?action=get&category=*", true, 15, 2},
      {"cgi-bin/Config.cgi?action=get", true, 0, 2},
      {"cgi-bin/Config.cgi?action=set&Video.I0.Hue=5", true, 0, 3},
      {"cgi-bin/Config.cgi?action=get_dvr_device", true, 0, 10},
      {"cgi-bin/Config.cgi?category=Video", true, 0, 0},
      {"cgi-bin/NetworkBk.cgi?action=query&type=hdd_list", false, 9, 0},
      {"cgi-bin/ipcam.cgi?x=1", false, 3, 0},
      {"cgi-bin/param.cgi?x=1", false, 2, 0},
      {"cgi-bin/Log.cgi?action=query", false, 15, 0},
      {"cgi-bin/Login.cgi", false, 14, 0},
      {"cgi-bin/WIFI.cgi?action=scanning", false, 22, 0},
      {"ddns_authenticate_img_final.php", false, 18, 0},
  };
  for (const Case& c : cases) {
    DispatchProbe probe;
    const std::string url = std::string(kHost) + c.path;
    EXPECT_EQ(probe.ParseReply(url.c_str(), "0\nOK\n", 5, nullptr, 1), 1) << c.path;
    if (c.config) {
      EXPECT_EQ(probe.config, 1) << c.path;
      EXPECT_EQ(probe.lastCategory, c.cgiOrCategory) << c.path;
      EXPECT_EQ(probe.lastAction, c.action) << c.path;
    } else {
      EXPECT_EQ(probe.other, 1) << c.path;
      EXPECT_EQ(probe.lastCgi, c.cgiOrCategory) << c.path;
    }
  }
}

TEST(CgiReply, UrlsThatNameNoKnownCgiFail) {
  for (const char* url :
       {"http://h/cgi-bin/Unknown.cgi?action=get", "http://h/index.html",
        "http://h/cgi-bin/Config.cgi?action=get&category=Bogus", "http://hostonly", ""}) {
    DispatchProbe probe;
    EXPECT_EQ(probe.ParseReply(url, "0\nOK\n", 5, nullptr, 1), 0) << url;
    EXPECT_EQ(probe.config + probe.other, 0) << url;
  }
  CgiReplyParser parser;
  EXPECT_EQ(parser.ParseReply(nullptr, "0\nOK\n", 5, nullptr, 1), 0);
}

TEST(CgiReply, AnswerHead) {
  struct Case {
    const char* answer;
    int expected;
  } cases[] = {
      {"0\nOK\n", 1},
      {"\n\n0\n\nOK\n\n", 1},
      {"-3\nERROR: Unknown action.\n", -3},
      {"-24\n", -24},
      {"0\nERROR\n", 0},
      {"0\n", 0},
      {"", 0},
      {"\n\n", 0},
      {"garbage\n", 0},
      // A positive number is no success code of the devices.
      {"1\nOK\n", 0},
      {"99999999999999999999\nOK\n", 0},
  };
  for (const Case& c : cases) {
    CgiReplyParser parser;
    const std::string url = std::string(kHost) + "cgi-bin/NetworkBk.cgi?action=query&type=hdd_list";
    NetworkBkList list{};
    list.disks.nActive = 77;
    EXPECT_EQ(parser.ParseReply(url.c_str(), c.answer, std::strlen(c.answer), &list, 1), c.expected)
        << c.answer;
    EXPECT_EQ(list.disks.nActive, 77) << c.answer;  // nothing parsed, nothing cleared
  }
}

TEST(CgiReply, AnswerLengthBoundsTheRead) {
  CgiReplyParser parser;
  const std::string url = std::string(kHost) + "cgi-bin/NetworkBk.cgi?action=query&type=hdd_list";
  const char answer[] = "0\nOK\nACTIVE=3\nHDD=1\n";
  NetworkBkList list{};
  EXPECT_EQ(parser.ParseReply(url.c_str(), answer, 13, &list, 1), 1);  // up to "ACTIVE=3"
  EXPECT_EQ(list.disks.nActive, 3);
  EXPECT_EQ(list.disks.nDiskCount, 0);
}

TEST(CgiReply, CheckReplyHeadCopiesTheThirdLine) {
  CgiReplyParser parser;
  char text[8] = "keep";
  EXPECT_EQ(parser.CheckReplyHead("0\nOK\nResult=fine and long\n", 25, text, sizeof(text)), 1);
  EXPECT_STREQ(text, "Result=");
  std::strcpy(text, "keep");
  EXPECT_EQ(parser.CheckReplyHead("-3\nERROR\n", 9, text, sizeof(text)), -3);
  EXPECT_STREQ(text, "keep");
  EXPECT_EQ(parser.CheckReplyHead("0\nOK\n", 5, nullptr, 0), 1);
}

TEST(CgiReply, UrlTokens) {
  CgiReplyParser parser;
  char out[32];
  size_t pos = 0;
  const char* text = "cgi-bin/Config.cgi?action=get&category=Video.*";
  ASSERT_EQ(parser.GetUrlToken(text, "cgi", out, sizeof(out), pos), 1);
  EXPECT_STREQ(out, "cgi-bin/Config.cgi");
  EXPECT_EQ(pos, 18u);
  ASSERT_EQ(parser.GetUrlToken(text, "action", out, sizeof(out), pos), 1);
  EXPECT_STREQ(out, "get");
  EXPECT_EQ(pos, 29u);
  ASSERT_EQ(parser.GetUrlToken(text, "category", out, sizeof(out), pos), 1);
  EXPECT_STREQ(out, "Video.*");
  EXPECT_EQ(pos, std::strlen(text));
  EXPECT_EQ(parser.GetUrlToken(text, "param", out, sizeof(out), pos), 0);

  // Too long for the caller's buffer: not found rather than cut.
  pos = 0;
  char tiny[4];
  EXPECT_EQ(parser.GetUrlToken(text, "cgi", tiny, sizeof(tiny), pos), 0);
  // A name found beyond the first 1023 characters does not count.
  const std::string far = std::string(1100, 'a') + "action=get";
  pos = 0;
  EXPECT_EQ(parser.GetUrlToken(far.c_str(), "action", out, sizeof(out), pos), 0);
  // No "?" after the cgi name.
  pos = 0;
  EXPECT_EQ(parser.GetUrlToken("cgi-bin/Config.cgi", "cgi", out, sizeof(out), pos), 0);
}

TEST(CgiReply, ResolutionAndQualityNames) {
  struct Case {
    const char* name;
    int resolution;
    int quality;
  } cases[] = {
      {"4CIF", 3, 255}, {"cif", 2, 255},    {"VGA", 1, 255},   {"QVGA", 0, 255},
      {"720P", 5, 255}, {"SXVGA", 6, 255},  {"SXGA", 7, 255},  {"WXGA", 8, 255},
      {"4CGA", 9, 255}, {"CGA", 10, 255},   {"D1", 255, 255},  {"BEST", 255, 0},
      {"high", 255, 1}, {"NORMAL", 255, 2}, {"Basic", 255, 3}, {"", 255, 255},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(viewhub::ResolutionFromName(c.name), c.resolution) << c.name;
    EXPECT_EQ(viewhub::QualityFromName(c.name), c.quality) << c.name;
  }
  EXPECT_EQ(viewhub::ResolutionFromName(nullptr), 255);
}

TEST(ConfigReply, VideoConfigFromADeviceAnswer) {
  const std::string answer =
      "0\nOK\n"
      "Video.Number=4\n"
      "Video.I0.StreamFormat=H264\n"
      "Video.I0.Brightness=50\n"
      "Video.I0.BrightnessDefault=48\n"
      "Video.I0.Contrast=-3\n"
      "Video.I0.ContrastDefault=45\n"
      "Video.I0.Saturation=60\n"
      "Video.I0.SaturationDefault=55\n"
      "Video.I0.Hue=10\n"
      "Video.I0.HueDefault=11\n"
      "Video.I0.System=PAL\n"
      "Video.I0.Framerate=25\n"
      "Video.I0.AdslSpeed=512\n"
      "Video.I0.Jpeg.Resolution=4CIF\n"
      "Video.I0.Jpeg.Quality=BEST\n"
      "Video.I0.Mpeg4.Resolution=QVGA\n"
      "Video.I0.Mpeg4.Quality=HIGH\n"
      "Video.I0.Mpeg4.RateCtrlMode=CBR\n"
      "Video.I0.Mpeg4.MaxBitrate=2048\n"
      "Video.I0.H264.Resolution=720P\n"
      "Video.I0.H264.Quality=NORMAL\n"
      "Unrelated.Key=1\n";
  VideoConfig config;
  std::memset(&config, 0x5A, sizeof(config));
  EXPECT_EQ(
      parse(std::string(kHost) + "cgi-bin/Config.cgi?action=get&category=Video.*", answer, &config),
      1);
  EXPECT_EQ(config.nNumber, 4);
  EXPECT_EQ(config.nStreamFormat, 2);
  EXPECT_EQ(config.nBrightness, 50);
  EXPECT_EQ(config.nBrightnessDefault, 48);
  EXPECT_EQ(config.nDefaultsPresent, 1);
  EXPECT_EQ(config.nContrast, -3);
  EXPECT_EQ(config.nContrastDefault, 45);
  EXPECT_EQ(config.nSaturation, 60);
  EXPECT_EQ(config.nSaturationDefault, 55);
  EXPECT_EQ(config.nHue, 10);
  EXPECT_EQ(config.nHueDefault, 11);
  EXPECT_EQ(config.nSystem, 1);
  EXPECT_EQ(config.nFrameRate, 25);
  EXPECT_EQ(config.nAdslSpeed, 512);
  EXPECT_EQ(config.nJpegResolution, 3);
  EXPECT_EQ(config.nJpegQuality, 0);
  EXPECT_EQ(config.nMpeg4Resolution, 0);
  EXPECT_EQ(config.nMpeg4Quality, 1);
  EXPECT_EQ(config.nH264Resolution, 5);
  EXPECT_EQ(config.nH264Quality, 2);
  EXPECT_EQ(config.nReserved48, 0);  // cleared, not written
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&config);
  EXPECT_EQ(bytes[160], 2);  // the H.264 quality word's place
  EXPECT_EQ(bytes[60], 3);
}

TEST(ConfigReply, StreamFormatValues) {
  struct Case {
    const char* value;
    int expected;
  } cases[] = {{"MPEG4", 0}, {"mjpg", 1}, {"H264", 2}, {"H265", 0}, {"", 0}};
  for (const Case& c : cases) {
    VideoConfig config{};
    config.nStreamFormat = 9;
    parse(std::string(kHost) + "cgi-bin/Config.cgi?action=get&category=Video",
          std::string("0\nOK\nVideo.I0.StreamFormat=") + c.value + "\n", &config);
    EXPECT_EQ(config.nStreamFormat, c.expected) << c.value;
  }
}

TEST(ConfigReply, AnswersWithoutKeyLinesLeaveTheRecord) {
  VideoConfig config{};
  config.nNumber = 7;
  EXPECT_EQ(parse(std::string(kHost) + "cgi-bin/Config.cgi?action=get&category=Video", "0\nOK\n",
                  &config),
            1);
  EXPECT_EQ(config.nNumber, 7);
  EXPECT_EQ(parse(std::string(kHost) + "cgi-bin/Config.cgi?action=set&Video.I0.Hue=1",
                  "0\nOK\nVideo.Number=2\n", &config),
            1);
  EXPECT_EQ(config.nNumber, 7);  // set answers are not parsed
  EXPECT_EQ(parse(std::string(kHost) + "cgi-bin/Config.cgi?action=get&category=Video",
                  "-3\nERROR: Unknown action.\n", &config),
            -3);
}

TEST(ConfigReply, SntpConfig) {
  SntpConfig config;
  std::memset(&config, 0x77, sizeof(config));
  const std::string answer =
      "0\nOK\n"
      "Network.SNTP.GMT=8\n"
      "Network.SNTP.GMTOffset=-480\n"
      "Network.SNTP.Method=manual\n"
      "Network.SNTP.Period=24\n"
      "Network.SNTP.ServerName=pool.example.org with a very long name beyond the field\n"
      "Other.GMT=3\n";
  EXPECT_EQ(parse(std::string(kHost) + "cgi-bin/Config.cgi?action=get&category=Network.SNTP.*",
                  answer, &config),
            1);
  EXPECT_EQ(config.nGmt, 8);
  EXPECT_EQ(config.nGmtOffset, -480);
  EXPECT_EQ(config.nMethod, 1);
  EXPECT_EQ(std::strlen(config.chServerName), 31u);
  EXPECT_EQ(std::strncmp(config.chServerName, "pool.example.org", 16), 0);
}

TEST(NetworkBkReply, DiskList) {
  struct Case {
    const char* answer;
    int active;
    int count;
    int disks[4];
  } cases[] = {
      {"0\nOK\nACTIVE=2\nHDD=1\nHDD=2\n", 2, 2, {1, 2, 0, 0}},
      {"0\nOK\nHDD=1\nHDD=2\nHDD=3\nHDD=4\nHDD=5\nHDD=6\n", 0, 4, {1, 2, 3, 4}},
      {"0\nOK\nACTIVE=5\nEVENT_ID=3\n", 5, 0, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    NetworkBkList list;
    std::memset(&list, 0xEE, sizeof(list));
    EXPECT_EQ(parse(std::string(kHost) + "cgi-bin/NetworkBk.cgi?action=query&type=hdd_list",
                    c.answer, &list),
              1);
    EXPECT_EQ(list.disks.nActive, c.active) << c.answer;
    EXPECT_EQ(list.disks.nDiskCount, c.count) << c.answer;
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(list.disks.anDisks[i], c.disks[i]) << c.answer << " disk " << i;
  }
}

TEST(NetworkBkReply, SearchPage) {
  std::string answer = "0\nOK\n";
  for (int i = 1; i <= 10; ++i)
    answer += "MOTION " + std::to_string(i) + " 2024/03/04 05:06:" + std::to_string(i) + "\n";
  answer += "EVENT_ID=12345\nSYSTEM\n";
  NetworkBkList list{};
  EXPECT_EQ(parse(std::string(kHost) + "cgi-bin/NetworkBk.cgi?action=query&type=search_list",
                  answer, &list),
            1);
  EXPECT_EQ(list.list.nCount, 11);
  EXPECT_EQ(list.list.nPercent, 0);
  int forward = 0;
  NetworkBkEntry* last = nullptr;
  for (NetworkBkEntry* e = list.list.pHead; e; e = e->pNext) {
    EXPECT_EQ(e->pPrev, last);
    last = e;
    ++forward;
  }
  EXPECT_EQ(forward, 11);
  EXPECT_EQ(list.list.pTail, last);
  EXPECT_EQ(list.list.pHead->nChannel, 1);
  EXPECT_EQ(list.list.pHead->stTime.wYear, 2024);
  EXPECT_EQ(list.list.pHead->stTime.wMinute, 6);
  EXPECT_EQ(list.list.pHead->stTime.wDayOfWeek, 0);
  // A line with only a word is an entry with channel 0 and no time.
  EXPECT_STREQ(last->chKind, "SYSTEM");
  EXPECT_EQ(last->nChannel, 0);
  EXPECT_EQ(last->stTime.wYear, 0);
  freeChain(list);
}

TEST(NetworkBkReply, DiskLinesNeverOverwriteListPointers) {
  NetworkBkList list{};
  const std::string answer =
      "0\nOK\nALARM 1 2024/01/01 00:00:00\nHDD=7\nHDD=8\nHDD=9\nACTIVE=3\nMANUAL 2\n";
  EXPECT_EQ(parse(std::string(kHost) + "cgi-bin/NetworkBk.cgi?action=query&type=search_list",
                  answer, &list),
            1);
  EXPECT_EQ(list.list.nCount, 2);
  ASSERT_NE(list.list.pHead, nullptr);
  EXPECT_EQ(list.list.pHead->pNext, list.list.pTail);
  EXPECT_STREQ(list.list.pTail->chKind, "MANUAL");
  freeChain(list);

  NetworkBkList disks{};
  EXPECT_EQ(parse(std::string(kHost) + "cgi-bin/NetworkBk.cgi?action=query&type=hdd_list",
                  "0\nOK\nHDD=1\nALARM 1 2024/01/01 00:00:00\nHDD=2\n", &disks),
            1);
  EXPECT_EQ(disks.disks.nDiskCount, 2);
  EXPECT_EQ(disks.disks.anDisks[1], 2);
}

TEST(NetworkBkReply, WithoutClearingNewEntriesContinueTheChain) {
  CgiReplyParser parser;
  const std::string url =
      std::string(kHost) + "cgi-bin/NetworkBk.cgi?action=query&type=search_list";
  NetworkBkList list{};
  const std::string page1 = "0\nOK\nALARM 1 2024/01/01 00:00:00\n";
  const std::string page2 = "0\nOK\nALARM 2 2024/01/01 00:00:00\nALARM 3 2024/01/01 00:00:00\n";
  EXPECT_EQ(parser.ParseReply(url.c_str(), page1.c_str(), page1.size(), &list, 1), 1);
  NetworkBkEntry* first = list.list.pHead;
  EXPECT_EQ(parser.ParseReply(url.c_str(), page2.c_str(), page2.size(), &list, 0), 1);
  EXPECT_EQ(list.list.pHead, first);
  EXPECT_EQ(list.list.nCount, 2);  // this page's entries
  EXPECT_EQ(list.list.pTail->nChannel, 3);
  EXPECT_EQ(first->pNext->nChannel, 2);
  freeChain(list);
}

TEST(NetworkBkReply, OtherCgisOnlyCheckTheHead) {
  NetworkBkList list{};
  list.disks.nActive = 9;
  EXPECT_EQ(
      parse(std::string(kHost) + "cgi-bin/PTZ.cgi?action=set&cmd=up", "0\nOK\nACTIVE=1\n", &list),
      1);
  EXPECT_EQ(list.disks.nActive, 9);
  EXPECT_EQ(parse(std::string(kHost) + "cgi-bin/PTZ.cgi?action=set&cmd=up", "-5\n", nullptr), -5);
}
