// The status texts of a download's reports: key=value lines, each ending in
// a newline, the "Status=" line first. Callers of the event callback parse
// them, so their form stays exactly as it is.
#include <cstdio>
#include <string>

#include "replaycore/replaycore.h"

namespace replaycore {

namespace {

std::string serverTimeLine(const DownloadProgress& p) {
  if (!p.serverTimeValid) return {};
  const platform::SystemTime& t = p.serverTime;
  char line[64];
  std::snprintf(line, sizeof line, "Server.Time=%.4d/%.2d/%.2d %.2d:%.2d:%.2d\n", t.wYear, t.wMonth,
                t.wDay, t.wHour, t.wMinute, t.wSecond);
  return line;
}

std::string percentLine(int percent) {
  return "DVR.Percent=" + std::to_string(percent) + "\n";
}

}  // namespace

std::string DownloadStatusText(const DownloadProgress& p) {
  switch (p.status) {
    case DownloadStatus::NoRecordData:
      return "Status=no_record_data\n";
    case DownloadStatus::DiskFull:
      return "Status=hdd_no_size\n";
    case DownloadStatus::Normal:
      return "Status=normal\n" + serverTimeLine(p) + percentLine(p.percent);
    case DownloadStatus::First: {
      const platform::SystemTime& span = p.totalTime;
      char total[64];
      std::snprintf(total, sizeof total, "Download.TotalTime=00/00/%.2d %.2d:%.2d:%.2d\n",
                    span.wDay, span.wHour, span.wMinute, span.wSecond);
      return "Status=download_first\nFile.Path=" + p.filePath + "\n" + total + serverTimeLine(p) +
             percentLine(p.percent);
    }
    case DownloadStatus::SwitchFile:
      return "Status=download_switch_file\nFile.Path=" + p.filePath + "\n" + serverTimeLine(p) +
             percentLine(p.percent);
    case DownloadStatus::End:
      return "Status=download_end\nFile.Path=" + p.filePath + "\n" + serverTimeLine(p) +
             percentLine(p.percent);
  }
  return {};
}

}  // namespace replaycore
