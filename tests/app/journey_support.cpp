#include "journey_support.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <set>

#include "recfile/recording_reader.h"
#include "screen_helpers.h"
#include "streamcore/recfile/recfile.h"

namespace journey {

using apptest::colours;
using apptest::differing;
using apptest::run;

std::string gProgram;

// The visible windows of one title, oldest first.
std::vector<std::string> windowsNamed(const std::string& title) {
  std::vector<std::string> ids;
  const std::string out = run("xdotool search --onlyvisible --name '^" + title + "$'");
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string id = out.substr(at, end - at);
    if (!id.empty()) ids.push_back(id);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return ids;
}

// Waits until `count` windows of the title are visible and gives the newest.
std::string waitWindow(const std::string& title, size_t count) {
  std::string id;
  (void)QTest::qWaitFor(
      [&] {
        const auto ids = windowsNamed(title);
        if (ids.size() >= count) id = ids.back();
        return ids.size() >= count;
      },
      kStepMs);
  return id;
}

bool waitWindowCount(const std::string& title, size_t count, int timeoutMs) {
  return QTest::qWaitFor([&] { return windowsNamed(title).size() == count; }, timeoutMs);
}

// A click (or double-click, or right-click) at a place inside a window.
void click(const std::string& window, int x, int y, int button, int repeat) {
  run("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
      " click --repeat " + std::to_string(repeat) + " --delay 80 " + std::to_string(button));
}

QImage shootWindow(const std::string& window) {
  return QGuiApplication::primaryScreen()
      ->grabWindow(static_cast<WId>(std::stoul(window)))
      .toImage()
      .convertToFormat(QImage::Format_RGB32);
}

// Moving pictures inside an area of a window: many colours, and a later
// screenshot differs there.
bool showsMovingVideo(const std::string& window, const QRect& area) {
  QImage first;
  const bool picture = QTest::qWaitFor(
      [&] {
        first = shootWindow(window);
        return colours(first, area) > 50;
      },
      kStepMs);
  if (!picture) return false;
  return QTest::qWaitFor([&] { return differing(first, shootWindow(window), area) > 500; },
                         kStepMs);
}

// Waits until a window looks the same in two screenshots a moment apart: it
// has drawn what it has to show.
bool waitDrawn(const std::string& window) {
  QImage before;
  return QTest::qWaitFor(
      [&] {
        const QImage now = shootWindow(window);
        const bool same = !before.isNull() && now == before;
        before = now;
        return same;
      },
      kStepMs);
}

// Waits until an area of a window changes from how it looks now.
bool waitAreaChanges(const std::string& window, const QRect& area,
                     const std::function<void()>& act) {
  const QImage before = shootWindow(window);
  act();
  return QTest::qWaitFor([&] { return differing(before, shootWindow(window), area) > 20; },
                         kStepMs);
}

std::vector<fs::path> filesIn(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().extension() == extension) found.push_back(entry.path());
  return found;
}

// The default device list with the simulators' ports in place of the fixed ones.
std::string firstRunList(uint16_t cameraPort, uint16_t recorderPort) {
  const char* binary = std::getenv("ORBIS_BINARY_DIR");
  if (!binary) return {};
  std::string list = apptest::readFile(fs::path(binary) / "share/orbisview/Device.xml");
  for (const auto& [fixed, port] : {std::pair{std::string("port=\"18080\""), cameraPort},
                                    std::pair{std::string("port=\"18081\""), recorderPort}}) {
    const size_t at = list.find(fixed);
    if (at == std::string::npos) return {};
    list.replace(at, fixed.size(), "port=\"" + std::to_string(port) + "\"");
  }
  return list;
}

// Opens the recordings screen, plays its row `row` and checks the player
// shows moving pictures (and, with `toTheEnd`, that its position reaches the
// end), then closes both.
void playRecording(const std::string& main, int row, bool toTheEnd) {
  click(main, kVideoScreenKey.x(), kVideoScreenKey.y());
  const std::string list = waitWindow("Video");
  ASSERT_FALSE(list.empty()) << "no recordings screen";
  click(list, kFirstListRow.x(), kFirstListRow.y() + 17 * row);
  click(list, kListPlay.x(), kListPlay.y());
  const std::string player = waitWindow("Video", 2);
  ASSERT_FALSE(player.empty()) << "no playback screen";
  EXPECT_TRUE(showsMovingVideo(player, kPlayerPane)) << "the recording does not play";
  if (toTheEnd) {
    // The slider's handle is still near its start when the pictures move.
    const QImage playing = shootWindow(player);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return differing(playing, shootWindow(player), kPlayerSliderEnd) > 20; }, kStepMs))
        << "the position does not reach the end";
  }
  click(player, kPlayerClose.x(), kPlayerClose.y());
  ASSERT_TRUE(waitWindowCount("Video", 1));
  // The list has the focus since its row was clicked; Escape closes it.
  run("xdotool key Escape");
  ASSERT_TRUE(waitWindowCount("Video", 0));
}

namespace {

// The recorder's clock is taken as it is, without a time zone.
QDateTime recorderTime(const testreader::Time& t) {
  return QDateTime(QDate(t.w[0], t.w[1], t.w[3]), QTime(t.w[4], t.w[5], t.w[6]), Qt::UTC);
}

// The backup of a found row asks, as the backup option dialog proposes, for
// 20 seconds from the row's time, the chosen end's second included. A
// recorder's recordings start and end at whole seconds at best: its first
// frame may come a second late, its last a second early.
constexpr int kAskedSeconds = 21;
constexpr int kRecorderGranularitySeconds = 1;

// The frames of a backup (the index entries of all its segments, found by
// the name of its group file `group`; the group file itself is not read)
// cover the span asked from `rowTime`.
void expectCoversAskedSpan(const fs::path& group, const std::string& rowTime) {
  const QDateTime start =
      QDateTime::fromString(QString::fromStdString(rowTime), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  ASSERT_TRUE(start.isValid()) << rowTime;
  const QDateTime from(start.date(), start.time(), Qt::UTC);
  const QDateTime to = from.addSecs(kAskedSeconds);
  const std::string stem = fs::path(group).replace_extension().string();
  std::vector<testreader::IndexEntry> entries;
  for (uint32_t segment = 0;; ++segment) {
    const fs::path index = recfile::SegmentIndexPath(stem, segment);
    if (!fs::exists(index)) break;
    const auto more = testreader::readIndex(index);
    entries.insert(entries.end(), more.begin(), more.end());
  }
  std::vector<QDateTime> times;
  for (const auto& e : entries)
    if (!e.time.zero()) times.push_back(recorderTime(e.time));
  ASSERT_FALSE(times.empty()) << "the backup " << group << " holds no frame with a time";
  const auto [first, last] = std::minmax_element(times.begin(), times.end());
  EXPECT_LE(*first, from.addSecs(kRecorderGranularitySeconds))
      << "the backup starts at " << first->toString().toStdString() << ", asked from "
      << from.toString().toStdString();
  EXPECT_GE(*last, to.addSecs(-kRecorderGranularitySeconds))
      << "the backup ends at " << last->toString().toStdString() << ", asked to "
      << to.toString().toStdString();
}

}  // namespace

// In a live view of a recorder: its disk search, its list, and a backup of
// the first row found, to its end, into `video`, which then holds `backups`
// group files and `streams` stream files (with their index files).
void backUpFirstFoundRow(const std::string& show, const fs::path& video, size_t backups,
                         size_t streams, const std::string& rowTime) {
  std::set<fs::path> earlier;
  for (const fs::path& group : filesIn(video, ".grp")) earlier.insert(group);
  click(show, kRecorderSearchKey.x(), kRecorderSearchKey.y());
  const std::string disks = waitWindow("HDD Option");
  ASSERT_FALSE(disks.empty()) << "no disk choice";
  ASSERT_TRUE(waitDrawn(disks));
  // A small dialog, as tall as its rows; List stands at its foot.
  click(disks, kDiskListButton.x(), shootWindow(disks).height() - kDiskListButton.y());
  const std::string found = waitWindow("Search List");
  ASSERT_FALSE(found.empty()) << "no search list";
  // The rows arrive from the recorder; a chosen row enables Backup.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return colours(shootWindow(found), kFirstFoundRowArea) > 2; }, kStepMs))
      << "the search found nothing";
  ASSERT_TRUE(waitAreaChanges(found, kFoundRowBackupArea, [&] {
    click(found, kFirstFoundRow.x(), kFirstFoundRow.y());
  })) << "choosing a row did not enable Backup";
  click(found, kFoundRowBackup.x(), kFoundRowBackup.y());
  const std::string options = waitWindow("Backup Option");
  ASSERT_FALSE(options.empty()) << "no backup options";
  ASSERT_TRUE(waitDrawn(options));
  // The dialog is as tall as its rows; Start stands at its foot.
  click(options, kBackupStart.x(), shootWindow(options).height() - kBackupStart.y());
  ASSERT_TRUE(QTest::qWaitFor([&] { return filesIn(video, ".grp").size() == backups; }, kStepMs))
      << "no backup in " << video;
  // A download's bound, only against a hang: on a loaded machine a recorder
  // behind a relay of the test's own sends slowly.
  ASSERT_TRUE(waitWindowCount("Backup...", 0, 4 * kStepMs)) << "the backup does not end";
  // A listing taken while a window goes away may miss the others: the main
  // window alone is waited for, and a message box would stay beside it.
  EXPECT_TRUE(waitWindowCount("Orbisview", 1)) << "a message came with the backup";
  EXPECT_EQ(filesIn(video, ".qmx").size(), streams);
  EXPECT_EQ(filesIn(video, ".idx").size(), streams);
  // Not only files: the backup holds the span it asked for.
  for (const fs::path& group : filesIn(video, ".grp"))
    if (!earlier.count(group)) expectCoversAskedSpan(group, rowTime);
}
}  // namespace journey

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc > 1) journey::gProgram = argv[1];
  return RUN_ALL_TESTS();
}
