// The download reports of Replayhub's own Replaycore object arrive as records;
// a caller that routes status texts through QMXPB_GetCallError gets them
// parsed. Both must leave the same DownloadInfo for the program.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "replaycore/replaycore.h"
#include "replayhub/hub_state.h"
#include "viewhub/status_text.h"

namespace {

using replaycore::DownloadProgress;
using replaycore::DownloadStatus;

TEST(DownloadReports, ARecordFillsTheBlockAsItsTextDoes) {
  const platform::SystemTime early{2009, 5, 5, 1, 10, 0, 7, 0};
  const platform::SystemTime late{2009, 5, 5, 1, 10, 3, 59, 0};
  const platform::SystemTime span{0, 0, 0, 2, 23, 59, 30, 0};
  // A download's course, told in order into one block: later reports keep
  // what earlier ones wrote and the fields they do not name.
  const std::vector<DownloadProgress> course = {
      {DownloadStatus::First, "/v/20090501100007.qmx", span, true, early, 0},
      {DownloadStatus::Normal, "", {}, false, {}, 1},
      {DownloadStatus::Normal, "", {}, true, late, 49},
      {DownloadStatus::SwitchFile, "/v/20090501100007_1.qmx", {}, true, late, 50},
      {DownloadStatus::DiskFull, "", {}, true, late, 50},
      {DownloadStatus::Normal, "", {}, true, early, 99},
      {DownloadStatus::End, "/v/20090501100007_1.qmx", {}, true, late, 100},
      {DownloadStatus::NoRecordData, "", {}, false, {}, 0},
      {DownloadStatus::First, std::string(300, 'p'), span, false, {}, 0},
      {DownloadStatus::End, "/v/x.qmx", {}, false, {}, 100},
  };
  DownloadInfo fromRecords{}, fromTexts{};
  for (size_t i = 0; i < course.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string text = replaycore::DownloadStatusText(course[i]);
    const int parsed =
        statustext::ParseStatusText(text.c_str(), '\n', statustext::kDownloadInfo, &fromTexts);
    EXPECT_EQ(replayhub::ApplyDownloadProgress(course[i], fromRecords), parsed);
    EXPECT_EQ(parsed, static_cast<int>(course[i].status));
    EXPECT_EQ(std::memcmp(&fromRecords, &fromTexts, sizeof(DownloadInfo)), 0) << text;
  }
  EXPECT_EQ(std::string(fromRecords.chFilePath), std::string(259, 'p')) << "cut to its field";
}

}  // namespace
