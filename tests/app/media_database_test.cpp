/*
 * Exercises CMediaDatabase and the functions around it against a real SQLite store and real files
 * in a temporary folder. The fixture points the process-wide media places at that folder, and the
 * tests then open one or more handles on the one store, write records, and compare what the
 * handles read back with what is left on disk. Much of the behaviour under test happens inside
 * Open, which drops stale records and undersized recordings, so several tests close a first handle
 * and open a second to trigger it. Other tests damage, lock or block the store file itself, which
 * they do through SQLite or the file system rather than through the class. Sequence numbers start
 * at 1 in a new store, and the expected values rest on that.
 */
#include "app/shell/media_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "app_test_support.h"

namespace {
using namespace shell;
using apptest::TempDir;
using apptest::writeFile;
namespace fs = std::filesystem;

// Gives 17 May 2024, 10:MM:30, with the weekday field left at 0. The store rebuild test relies on
// these values: at(10) is the time spelled by the file name stem 20240517101030.
platform::SystemTime at(int minute) {
  return platform::SystemTime{2024, 5, 0, 17, 10, static_cast<uint16_t>(minute), 30, 0};
}

// Member order matters here: dir is initialised first because the three paths below are built from
// it.
struct MediaFixture : ::testing::Test {
  TempDir dir;
  fs::path image = dir.path / "data" / "Image";
  fs::path video = dir.path / "data" / "Video";
  fs::path removable = dir.path / "media";

  void SetUp() override {
    fs::create_directories(image);
    fs::create_directories(video);
    fs::create_directories(removable);
    MediaPlaces places;
    places.database = dir.path / "data" / "Media.db";
    places.imageFolder = image;
    places.videoFolder = video;
    places.removableRoots = {removable};
    places.mountTable = dir.path / "mounts";
    // The mount table starts out empty, so nothing below the removable root counts as a mounted
    // card until a test writes an entry.
    writeFile(places.mountTable, "");
    SetMediaPlaces(places);
  }
  // The places are global and outlive the fixture object, so they are reset instead of still
  // naming this test's folder.
  void TearDown() override { SetMediaPlaces(MediaPlaces{}); }

  // Some callers name folders that do not exist yet, such as outside or docs, so writeFile is
  // relied on to create the parents. The contents are filler; just the size and the name matter to
  // the tests.
  std::string file(const fs::path& path, size_t bytes) {
    writeFile(path, std::string(bytes, 'x'));
    return path.string();
  }
  // Walks from the first record until kReadNext fails, so the result is in the handle's own sort
  // order. It moves the handle's current record and leaves it on the last one.
  static std::vector<uint32_t> sequences(CMediaDatabase& db) {
    std::vector<uint32_t> out;
    NotifyRecord r;
    for (bool ok = db.ReadRecord(kReadFirst, 0, r); ok; ok = db.ReadRecord(kReadNext, 0, r))
      out.push_back(r.sequence);
    return out;
  }
};

TEST_F(MediaFixture, TheTwentyFirstEventPushesOutTheOldest) {
  CMediaDatabase db;
  ASSERT_TRUE(db.Open(kNotifyDatabase, true));
  for (int i = 0; i < 21; ++i) {
    // The sequence is passed as 0 and WriteRecord fills in the assigned number, which is why r is
    // not const.
    NotifyRecord r{0, at(i), "10.0.0." + std::to_string(i), at(i), 5};
    ASSERT_TRUE(db.WriteRecord(r, true));
    EXPECT_EQ(r.sequence, static_cast<uint32_t>(i + 1));
  }
  EXPECT_EQ(db.Count(), kNotifyLimit);
  std::vector<uint32_t> expected;
  // The 21 writes leave sequences 21 down to 2, which is 20 records. The loop ends at s == 1, so
  // the unsigned counter never wraps below zero.
  for (uint32_t s = 21; s >= 2; --s) expected.push_back(s);
  EXPECT_EQ(sequences(db), expected) << "newest first, sequence 1 gone";

  // Ascending order: the oldest still goes, not the last in sort order.
  CMediaDatabase up;
  // The second argument of Open picks the order: true lists the newest first, false the oldest
  // first. The first handle is still open on the same store at this point.
  ASSERT_TRUE(up.Open(kNotifyDatabase, false));
  NotifyRecord r{0, at(30), "x", at(30), 1};
  ASSERT_TRUE(up.WriteRecord(r, true));
  EXPECT_EQ(r.sequence, 22u) << "the next sequence survives a reopen";
  std::vector<uint32_t> ascending;
  // Writing 22 pushes out 2, the lowest sequence left, so 3 to 22 remain and the count is 20
  // again.
  for (uint32_t s = 3; s <= 22; ++s) ascending.push_back(s);
  EXPECT_EQ(sequences(up), ascending);
}

// Four writes give sequences 1 to 4, and newest first puts them at indexes 0 to 3 as 4, 3, 2, 1.
TEST_F(MediaFixture, NavigationAsATable) {
  CMediaDatabase db;
  ASSERT_TRUE(db.Open(kNotifyDatabase, true));
  for (int i = 0; i < 4; ++i) {
    NotifyRecord r{0, at(i), "d", at(i), 0};
    ASSERT_TRUE(db.WriteRecord(r, true));
  }
  struct Step {
    int navigation;
    int index;
    bool ok;
    uint32_t sequence;  // of the record read (unchanged when not ok)
  };
  // The rows share one cursor, so their order is part of the test: each starts from where the last
  // successful read stopped. After kReadLast stands on 1, a failed kReadNext stays there and
  // kReadPrevious gives 2. Index 4 is one past the end, and 9 is no known navigation value.
  const Step steps[] = {
      {kReadNext, 0, true, 3},  // no current record: from the first (4) on
      {kReadCurrent, 0, true, 3}, {kReadLast, 0, true, 1},
      {kReadNext, 0, false, 1},   {kReadPrevious, 0, true, 2},
      {kReadFirst, 0, true, 4},   {kReadPrevious, 0, false, 4},
      {kReadIndex, 2, true, 2},   {kReadIndex, 4, false, 2},
      {kReadIndex, -1, false, 2}, {9, 0, false, 2},
  };
  // One record is reused across the steps, so a failed read that cleared or altered it would show
  // up as a wrong sequence in that row.
  NotifyRecord r;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "navigation " << s.navigation << " index " << s.index);
    EXPECT_EQ(db.ReadRecord(s.navigation, s.index, r), s.ok);
    EXPECT_EQ(r.sequence, s.sequence);
  }
  // The last successful step was index 2, and the three failures after it left r alone, so it
  // still holds sequence 2.
  EXPECT_EQ(r.device, "d");
  EXPECT_EQ(r.deviceTime.wMinute, 1) << "sequence 2 was written second";
  EXPECT_EQ(r.deviceTime.wYear, 2024);
}

TEST_F(MediaFixture, OpeningCleansUpVideoRecords) {
  const std::string small = file(video / "small.qmx", 1500);
  // The smallest accepted size lies between these two files: 1500 bytes is too small, while
  // exactly 2048 is kept.
  const std::string exact = file(video / "exact.qmx", 2048);
  // Too small recordings with the rest of their sets: a local one's index, a
  // download's index and group file (one that names its segment, one that
  // names none).
  const std::vector<std::string> smallSets = {
      file(video / "small.idx", 40),    file(video / "empty.qmx", 0),
      file(video / "empty.idx", 0),     file(video / "dl.qmx", 100),
      file(video / "dl.idx", 40),       file(video / "dl.grp", 0),
      file(video / "unnamed.qmx", 100), file(video / "unnamed.idx", 40),
      file(video / "unnamed.grp", 0)};
  {
    // The group header's frame count, then its segment count: one.
    const char header[8] = {0, 0, 0, 0, 1, 0, 0, 0};
    // Replaces the empty dl.grp with an 8-byte header whose second little-endian field is 1. The
    // file unnamed.grp stays empty and so gives no segment count, yet its set has to go as well.
    std::ofstream(video / "dl.grp", std::ios::binary).write(header, sizeof header);
  }
  {
    // The inner scope closes this handle before the next Open, and it is that second Open that
    // does the cleaning. Nothing is removed while the records are being written.
    CMediaDatabase db;
    ASSERT_TRUE(db.Open(kVideoDatabase, true));
    // Neither gone.qmx nor the card's a.qmx exists, but they are treated differently: the first is
    // missing from a folder that is there, the second sits on a medium that is not mounted.
    for (const std::string& path :
         {small, exact, exact, (video / "gone.qmx").string(),
          (removable / "card" / "a.qmx").string(), (video / "empty.qmx").string()}) {
      VideoRecord r{0, kVideoRecording, at(1), "cam", path};
      ASSERT_TRUE(db.WriteRecord(r, true));
    }
    // These are written as downloads, the kind that has a group file beside the recording and its
    // index.
    for (const char* name : {"dl.qmx", "unnamed.qmx"}) {
      VideoRecord r{0, kVideoDownload, at(1), "rec", (video / name).string()};
      ASSERT_TRUE(db.WriteRecord(r, true));
    }
  }
  CMediaDatabase db;
  ASSERT_TRUE(db.Open(kVideoDatabase, true));
  std::vector<std::string> kept;
  VideoRecord r;
  for (bool ok = db.ReadRecord(kReadFirst, 0, r); ok; ok = db.ReadRecord(kReadNext, 0, r))
    kept.push_back(r.filePath);
  // The card's record was written after both records of the exact file, so newest first puts it
  // ahead of the one that is kept.
  EXPECT_EQ(kept, (std::vector<std::string>{(removable / "card" / "a.qmx").string(), exact}))
      << "an absent medium keeps its record; the duplicate, the missing and the small go";
  EXPECT_FALSE(fs::exists(small)) << "a too small recording loses its file";
  for (const std::string& left : smallSets) EXPECT_FALSE(fs::exists(left)) << left;
  EXPECT_TRUE(fs::exists(exact));
}

TEST_F(MediaFixture, OpeningCleansUpImageRecords) {
  const std::string a = file(image / "a.jpg", 10);
  {
    CMediaDatabase db;
    ASSERT_TRUE(db.Open(kImageDatabase, true));
    // The picture is named by sequences 1 and 2. Newest first, 2 is met before 1, so 1 is the
    // duplicate. Its 10 bytes also show that the size limit for recordings does not apply to
    // pictures.
    for (const std::string& path : {a, a, (image / "gone.jpg").string()}) {
      ImageRecord r{0, at(1), at(2), "cam", path};
      ASSERT_TRUE(db.WriteRecord(r, true));
    }
  }
  CMediaDatabase db;
  ASSERT_TRUE(db.Open(kImageDatabase, true));
  EXPECT_EQ(db.Count(), 1);
  ImageRecord r;
  ASSERT_TRUE(db.ReadRecord(kReadFirst, 0, r));
  EXPECT_EQ(r.sequence, 2u) << "of two records naming one picture the second in order goes";
  // The dropped duplicate names the same file as the surviving record, so removing it must not
  // delete the picture.
  EXPECT_TRUE(fs::exists(a));
}

TEST_F(MediaFixture, ADownloadLosesItsGroupFileAndAllSegments) {
  const fs::path base = video / "dl";
  // The second little-endian field says three segments: dl itself, dl_1 and dl_2. The length 8 is
  // given because the literal contains zero bytes, which would otherwise end the string after its
  // first byte.
  const std::string group("\x01\x00\x00\x00\x03\x00\x00\x00", 8);
  writeFile(video / "dl.grp", group + std::string(92, 'g'));
  for (const char* name : {"dl.qmx", "dl.idx", "dl_1.qmx", "dl_1.idx", "dl_2.qmx", "dl_2.idx"})
    file(video / name, 1000);
  file(video / "dl_3.qmx", 1000);  // not a segment of this download
  CMediaDatabase db;
  ASSERT_TRUE(db.Open(kVideoDatabase, true));
  VideoRecord r{0, kVideoDownload, at(1), "cam", (video / "dl.qmx").string()};
  ASSERT_TRUE(db.WriteRecord(r, true));
  uint64_t freed = 0;
  ASSERT_TRUE(db.DeleteRecord(false, r.sequence, &freed));
  // The group file is 8 + 92 = 100 bytes, and three segments of two files add 6000, so 6100 bytes
  // are expected. A single companion left behind would make the sum fall short.
  EXPECT_EQ(freed, 100u + 6 * 1000);
  for (const char* name : {"dl.grp", "dl.qmx", "dl.idx", "dl_1.qmx", "dl_1.idx", "dl_2.qmx"})
    EXPECT_FALSE(fs::exists(video / name)) << name;
  EXPECT_TRUE(fs::exists(video / "dl_3.qmx"));
  EXPECT_EQ(db.Count(), 0);
}

TEST_F(MediaFixture, ASegmentCountBeyondTheFilesStopsAtTheFiles) {
  // The segment count reads as 4294967295 although just two segments exist. Deletion must end
  // where the files end, and the absent index files must not stop it.
  writeFile(video / "big.grp", std::string("\x01\x00\x00\x00\xff\xff\xff\xff", 8));
  file(video / "big.qmx", 10);
  file(video / "big_1.qmx", 10);
  // DeleteSegments is static and needs no open database. The 8 bytes of the group file plus two
  // recordings of 10 make 28.
  EXPECT_EQ(CMediaDatabase::DeleteSegments(video / "big.grp"), 8u + 20);
}

TEST_F(MediaFixture, DeletionsNeverLeaveTheMediaFolders) {
  const fs::path outside = dir.path / "outside";
  const std::string victim = file(outside / "victim.jpg", 10);
  const std::string victimQmx = file(outside / "victim.qmx", 5000);
  const std::string wrongKind = file(image / "notes.txt", 10);
  // The link lies inside the image folder and has a picture's extension, but its target is
  // outside, so a check on the written path alone would let it through.
  fs::create_symlink(victim, image / "link.jpg");
  // Starts with the image folder's path yet resolves to the outside folder, so comparing path
  // prefixes is not enough.
  const std::string climbing = (image / ".." / ".." / "outside" / "victim.jpg").string();

  CMediaDatabase images;
  ASSERT_TRUE(images.Open(kImageDatabase, true));
  for (const std::string& path : {victim, (image / "link.jpg").string(), climbing, wrongKind}) {
    ImageRecord r{0, at(1), at(1), "cam", path};
    ASSERT_TRUE(images.WriteRecord(r, true));
  }
  CMediaDatabase videos;
  ASSERT_TRUE(videos.Open(kVideoDatabase, true));
  VideoRecord v{0, kVideoRecording, at(1), "cam", victimQmx};
  ASSERT_TRUE(videos.WriteRecord(v, true));
  // The same file is recorded a second time as a download, so that deleting by way of a group file
  // and segments is tried on it too.
  VideoRecord d{0, kVideoDownload, at(1), "cam", victimQmx};
  ASSERT_TRUE(videos.WriteRecord(d, true));

  // Starts at a non-zero value, so the zero expected below has to be set by the calls.
  uint64_t freed = 99;
  // Passing true deletes the whole list. The call succeeds and the records go even though their
  // files are refused, so a bad path cannot leave a record stuck in the list.
  EXPECT_TRUE(images.DeleteRecord(true, 0, &freed));
  EXPECT_TRUE(videos.DeleteRecord(true, 0, &freed));
  EXPECT_EQ(freed, 0u);
  EXPECT_EQ(images.Count(), 0);
  EXPECT_EQ(videos.Count(), 0);
  for (const std::string& path : {victim, victimQmx, wrongKind}) EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::is_symlink(image / "link.jpg"));
}

// After the storage folders changed, the records of the folders left behind
// still delete the program's own files there, companions included, and never
// a file the program did not write.
TEST_F(MediaFixture, RecordsOfFoldersLeftBehindDeleteOnlyTheProgramsOwnFiles) {
  // Neither old folder is among the current media places, so a file here can be recognised as the
  // program's own only by its name and by how it is reached.
  const fs::path oldVideo = dir.path / "old" / "Video";
  const fs::path oldImage = dir.path / "old" / "Image";
  const fs::path docs = dir.path / "docs";
  const std::string document = file(docs / "report.qmx", 5000);
  const std::string picture = file(docs / "holiday.jpg", 100);
  // Has the name of a program recording but lies among the user's documents. Its case reaches it
  // through the old video folder and two steps up, and that detour must be enough to refuse it.
  const std::string namedLikeOurs = file(docs / "20240517101030_1.qmx", 5000);
  file(docs / "20240517101030_1.idx", 100);
  const std::string namedLikeOursText = file(docs / "20240517101030_2.txt", 10);
  fs::create_directories(oldImage);
  // The link's name follows the program's pattern while its target is the user's picture. Neither
  // the link nor the target may be deleted.
  fs::create_symlink(picture, oldImage / "20240517101230_1.jpg");
  struct Case {
    const char* name;
    MediaKind kind;
    uint16_t videoKind;
    std::string path;
    std::vector<std::string> gone;  // file names below the record's folder
    std::vector<std::string> kept;  // whole paths
  };
  // Building this table also creates most of the files, because file() writes them and returns
  // their paths. The companions are written afterwards, before the first case runs.
  const Case cases[] = {
      {"a recording and its index",
       MediaKind::kVideo,
       kVideoRecording,
       file(oldVideo / "20240517101030_1.qmx", 5000),
       {"20240517101030_1.idx"},
       {}},
      {"a second pair of the same second",
       MediaKind::kVideo,
       kVideoRecording,
       file(oldVideo / "20240517101030_2_1.qmx", 5000),
       {"20240517101030_2_1.idx"},
       {}},
      {"a download with its group and segments",
       MediaKind::kVideo,
       kVideoDownload,
       file(oldVideo / "20240517101130(1).qmx", 5000),
       {"20240517101130(1).idx", "20240517101130(1).grp", "20240517101130(1)_1.qmx",
        "20240517101130(1)_1.idx"},
       {}},
      {"a snapshot", MediaKind::kImage, 0, file(oldImage / "20240517101030_3.jpg", 100), {}, {}},
      {"a second snapshot of the same second",
       MediaKind::kImage,
       0,
       file(oldImage / "20240517101030_3-2.jpg", 100),
       {},
       {}},
      {"a user's document", MediaKind::kVideo, kVideoRecording, document, {}, {document}},
      {"a user's picture", MediaKind::kImage, 0, picture, {}, {picture}},
      {"a name like ours reached through ..",
       MediaKind::kVideo,
       kVideoRecording,
       (oldVideo / ".." / ".." / "docs" / "20240517101030_1.qmx").string(),
       {},
       {namedLikeOurs}},
      {"a name like ours that is a link",
       MediaKind::kImage,
       0,
       (oldImage / "20240517101230_1.jpg").string(),
       {},
       {picture}},
      {"a name like ours of another kind",
       MediaKind::kImage,
       0,
       namedLikeOursText,
       {},
       {namedLikeOursText}},
  };
  // The download's group file: two segments.
  writeFile(oldVideo / "20240517101130(1).grp", std::string("GRP0\x02\0\0\0", 8));
  // The group file above counts two segments, the download itself and the one ending in _1, so
  // these are the remaining files of that set.
  for (const char* name :
       {"20240517101130(1).idx", "20240517101130(1)_1.qmx", "20240517101130(1)_1.idx"})
    file(oldVideo / name, 100);
  for (const char* name : {"20240517101030_1.idx", "20240517101030_2_1.idx"})
    file(oldVideo / name, 100);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens its own handle on the shared store. The case before has emptied the list, so
    // the record written here is the only one and Count must return to 0.
    CMediaDatabase db;
    ASSERT_TRUE(db.Open(c.kind == MediaKind::kImage ? kImageDatabase : kVideoDatabase, true));
    if (c.kind == MediaKind::kImage) {
      ImageRecord r{0, at(1), at(1), "cam", c.path};
      ASSERT_TRUE(db.WriteRecord(r, true));
      // A sequence of 0 in DeleteRecord stands for the current record, so one has to be read
      // first. The video branch passes the sequence instead, which covers both ways of choosing a
      // record.
      ASSERT_TRUE(db.ReadRecord(kReadFirst, 0, r));
      EXPECT_TRUE(db.DeleteRecord(false, 0, nullptr));
    } else {
      VideoRecord r{0, c.videoKind, at(1), "cam", c.path};
      ASSERT_TRUE(db.WriteRecord(r, true));
      EXPECT_TRUE(db.DeleteRecord(false, r.sequence, nullptr));
    }
    EXPECT_EQ(db.Count(), 0);
    // An empty kept list means that the record's own file is expected to go. Cases that keep a
    // file check it by its real path below.
    if (c.kept.empty()) {
      EXPECT_FALSE(fs::exists(c.path));
    }
    for (const std::string& name : c.gone)
      EXPECT_FALSE(fs::exists(fs::path(c.path).parent_path() / name)) << name;
    for (const std::string& path : c.kept) EXPECT_TRUE(fs::exists(path)) << path;
  }
  EXPECT_TRUE(fs::exists(docs / "20240517101030_1.idx"));
  EXPECT_TRUE(fs::is_symlink(oldImage / "20240517101230_1.jpg"));
}

// A store damaged on disk is set aside whole, a fresh one keeps what still
// reads, and the recordings and pictures in the folders are listed again with
// what the lists show: kind, time and file.
TEST_F(MediaFixture, ADamagedStoreIsSetAsideAndRebuiltFromTheFolders) {
  enum Damage { kRandomBytes, kEmptyFile, kVideoTable };
  struct Case {
    const char* name;
    Damage damage;
  };
  const fs::path store = CurrentMediaPlaces().database;
  // Each round starts over with no store and empty media folders, so the counts expected below do
  // not depend on the damage done before.
  for (const Case& c : {Case{"random bytes", kRandomBytes}, Case{"an empty file", kEmptyFile},
                        Case{"only the video table", kVideoTable}}) {
    SCOPED_TRACE(c.name);
    fs::remove(store);
    for (const fs::path& folder : {image, video}) {
      fs::remove_all(folder);
      fs::create_directories(folder);
    }
    // With the record lost, the list entry must come from the files: the stem 20240517101030 gives
    // 10:10:30 on 17 May 2024. The download below has a group file beside it, the recording has
    // none.
    const std::string recording = file(video / "20240517101030_1.qmx", 5000);
    file(video / "20240517101030_1.idx", 100);
    const std::string download = file(video / "20240517101130.qmx", 5000);
    file(video / "20240517101130.idx", 100);
    writeFile(video / "20240517101130.grp", std::string("GRP0\x02\0\0\0", 8));
    file(video / "20240517101130_1.qmx", 5000);  // its second segment
    file(video / "notes.qmx", 5000);             // not the program's
    const std::string snapshot = file(image / "20240517101030_2.jpg", 100);
    {
      // The handles live in an inner scope so that the store is closed before its bytes are read,
      // damaged and written back.
      CMediaDatabase images, videos, options;
      ASSERT_TRUE(images.Open(kImageDatabase, true));
      ASSERT_TRUE(videos.Open(kVideoDatabase, true));
      ASSERT_TRUE(options.Open(kOptionDatabase, false));
      ImageRecord i{0, at(10), at(9), "10.0.0.5", snapshot};
      VideoRecord r{0, kVideoRecording, at(10), "10.0.0.5", recording};
      VideoRecord d{0, kVideoDownload, at(11), "10.0.0.5", download};
      OptionRecord o{kOptionMemoryOverwrite | kOptionPlaySound, 5, 6};
      ASSERT_TRUE(images.WriteRecord(i, true) && videos.WriteRecord(r, true) &&
                  videos.WriteRecord(d, true) && options.WriteRecord(o, true));
    }
    std::string bytes = apptest::readFile(store);
    if (c.damage == kRandomBytes) {
      uint32_t x = 12345;
      // A generator with a fixed seed yields the same garbage on every run. The unsigned
      // multiplication wraps by definition, and the top byte of each value is used.
      for (char& b : bytes) b = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    } else if (c.damage == kEmptyFile) {
      // SQLite itself opens a zero-length file as a new, empty database without complaint, so this
      // case needs a check of its own to be noticed as damage.
      bytes.clear();
    } else {
      // Asks SQLite where the video table's root page lies, so that just this table becomes
      // unreadable and the others stay intact.
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db,
                                   "SELECT rootpage, (SELECT page_size FROM pragma_page_size) "
                                   "FROM sqlite_master WHERE name = 'OrbisviewVideo'",
                                   -1, &st, nullptr),
                SQLITE_OK);
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      const size_t page = static_cast<size_t>(sqlite3_column_int(st, 0));
      const size_t size = static_cast<size_t>(sqlite3_column_int(st, 1));
      // The statement is finalized before closing, since sqlite3_close refuses to close a
      // connection that still has one.
      sqlite3_finalize(st);
      sqlite3_close(db);
      ASSERT_LE(page * size, bytes.size());
      // Page numbers start at 1, hence the minus one. Root page 3 with 4096-byte pages, for
      // instance, would cover bytes 8192 to 12287.
      for (size_t at = (page - 1) * size; at < page * size; ++at) bytes[at] = '\x5a';
    }
    writeFile(store, bytes);

    const fs::path aside = SetAsideDamagedStore(store);
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(aside.parent_path(), store.parent_path());
    EXPECT_EQ(apptest::readFile(aside), bytes) << "the damaged file is kept as it was";
    // The first call has already put a new store in place, so a second finds nothing to set aside
    // and returns an empty path.
    EXPECT_EQ(SetAsideDamagedStore(store), fs::path()) << "the fresh store is sound";

    CMediaDatabase images, videos, options;
    ASSERT_TRUE(images.Open(kImageDatabase, true));
    ASSERT_TRUE(videos.Open(kVideoDatabase, true));
    ASSERT_TRUE(options.Open(kOptionDatabase, false));
    // Only when the video table alone was hit can the image and option records still be read from
    // the damaged file.
    const bool salvaged = c.damage == kVideoTable;
    // The recording and the download are missing in each case, and the snapshot as well when
    // nothing was salvaged, giving 2 or 3. The file notes.qmx and the download's second segment
    // must not get entries of their own.
    EXPECT_EQ(AddMissingMediaRecords(images, videos, {image}, {video}), salvaged ? 2 : 3);
    ASSERT_TRUE(videos.Reopen(kVideoDatabase, true));
    ASSERT_TRUE(images.Reopen(kImageDatabase, true));
    // Newest first, as the recordings list shows them.
    ASSERT_EQ(videos.Count(), 2);
    VideoRecord first, second;
    ASSERT_TRUE(videos.ReadRecord(kReadFirst, 0, first));
    ASSERT_TRUE(videos.ReadRecord(kReadNext, 0, second));
    EXPECT_EQ(first.filePath, download);
    EXPECT_EQ(first.kind, kVideoDownload);
    EXPECT_EQ(first.startTime.wHour, 10);
    EXPECT_EQ(first.startTime.wMinute, 11);
    EXPECT_EQ(first.startTime.wSecond, 30);
    EXPECT_EQ(second.filePath, recording);
    EXPECT_EQ(second.kind, kVideoRecording);
    EXPECT_EQ(second.startTime.wMinute, 10);
    EXPECT_EQ(second.startTime.wDay, 17);
    ASSERT_EQ(images.Count(), 1);
    ImageRecord picture;
    ASSERT_TRUE(images.ReadRecord(kReadFirst, 0, picture));
    EXPECT_EQ(picture.picturePath, snapshot);
    EXPECT_EQ(picture.device, salvaged ? "10.0.0.5" : "") << "what still read is kept";
    // Options leave no trace in the media folders, so they come back by salvage or not at all.
    EXPECT_EQ(options.Count(), salvaged ? 1 : 0);
    for (const fs::path& f : {video / "notes.qmx", video / "20240517101130_1.qmx"})
      EXPECT_TRUE(fs::exists(f));
    fs::remove(aside);
  }
}

// The store's journal cannot be made (as in a folder the program may not
// write; a dangling link in its place stops root too): records still read,
// and every refused change is told, while the files it names stay.
TEST_F(MediaFixture, ARefusedRecordIsToldAndTheStoreStillReads) {
  int refused = 0;
  SetStoreRefusalSink([&] { ++refused; });
  CMediaDatabase videos, events;
  ASSERT_TRUE(videos.Open(kVideoDatabase, true));
  ASSERT_TRUE(events.Open(kNotifyDatabase, true));
  const std::string kept = file(video / "20240517101000_1.qmx", 4096);
  VideoRecord r{0, kVideoRecording, at(10), "10.0.0.5", kept};
  ASSERT_TRUE(videos.WriteRecord(r, true));
  EXPECT_EQ(refused, 0);

  const fs::path journal = CurrentMediaPlaces().database.string() + "-journal";
  // SQLite names its rollback journal after the store and needs it before changing a page. The
  // link's target lies in a folder that does not exist, so the journal cannot be created, while
  // reading needs none.
  fs::create_symlink(dir.path / "nowhere" / "journal", journal);
  VideoRecord more{0, kVideoRecording, at(11), "10.0.0.5", file(video / "x.qmx", 4096)};
  EXPECT_FALSE(videos.WriteRecord(more, true));
  NotifyRecord event{0, at(12), "10.0.0.5", at(12), 1};
  EXPECT_FALSE(events.WriteRecord(event, true));
  EXPECT_FALSE(videos.DeleteRecord(false, r.sequence, nullptr));
  // Two refused writes and one refused deletion, made through two handles, all reach the one sink.
  EXPECT_EQ(refused, 3);
  ASSERT_TRUE(videos.Reopen(kVideoDatabase, true)) << "it still opens";
  VideoRecord back;
  ASSERT_EQ(videos.Count(), 1);
  ASSERT_TRUE(videos.ReadRecord(kReadFirst, 0, back));
  EXPECT_EQ(back.filePath, kept);

  fs::remove(journal);
  refused = 0;
  // The same record object is written again once the journal can be made, so the earlier refusal
  // must not have left the handle unusable.
  EXPECT_TRUE(videos.WriteRecord(more, true));
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(videos.Count(), 2);
  // The sink captures a local variable by reference, so it must not stay registered after this
  // test body ends.
  SetStoreRefusalSink(nullptr);
}

// The folders may be named twice, with a trailing separator or through a
// link, and a record may name its file another way than the folder does:
// every file is listed once.
TEST_F(MediaFixture, FilesWithoutARecordAreListedOnceHoweverTheirFolderIsNamed) {
  const fs::path link = dir.path / "clips";
  fs::create_directory_symlink(video, link);
  CMediaDatabase images, videos;
  ASSERT_TRUE(images.Open(kImageDatabase, true));
  ASSERT_TRUE(videos.Open(kVideoDatabase, true));
  file(video / "20240517101000_1.qmx", 4096);
  // The record spells the path through the link, while the folder list begins with the real
  // folder. Comparing the strings would take this file for an unlisted one.
  VideoRecord r{0, kVideoRecording, at(10), "10.0.0.5", (link / "20240517101000_1.qmx").string()};
  ASSERT_TRUE(videos.WriteRecord(r, true));
  const std::string unlisted = file(video / "20240517101100_2.qmx", 4096);
  const std::vector<fs::path> folders = {video, video.string() + "/", link};
  EXPECT_EQ(AddMissingMediaRecords(images, videos, {}, folders), 1);
  // A repeated run adds nothing, so the files listed by the first run are recognised too.
  EXPECT_EQ(AddMissingMediaRecords(images, videos, {}, folders), 0);
  std::vector<std::string> paths;
  VideoRecord v;
  for (bool ok = videos.ReadRecord(kReadFirst, 0, v); ok; ok = videos.ReadRecord(kReadNext, 0, v))
    paths.push_back(v.filePath);
  ASSERT_EQ(paths.size(), 2u);
  // Only the file names are compared, because the test does not fix which of the folder's three
  // names ends up in the new record.
  EXPECT_EQ(fs::path(paths[0]).filename(), fs::path(unlisted).filename());
}

// A sound store that another holder keeps locked is not damaged: it stays.
TEST_F(MediaFixture, ABusyStoreIsNotSetAside) {
  const fs::path store = CurrentMediaPlaces().database;
  {
    // Opening a handle creates the store file. The scope closes it again so that the lock below is
    // the only one held.
    CMediaDatabase videos;
    ASSERT_TRUE(videos.Open(kVideoDatabase, true));
  }
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &holder), SQLITE_OK);
  // An exclusive transaction keeps other connections from reading in the default journal mode, so
  // the check of the store fails as busy, which must not be mistaken for corruption.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(SetAsideDamagedStore(store), fs::path());
  sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_TRUE(fs::exists(store));
  EXPECT_EQ(SetAsideDamagedStore(store), fs::path());
}

TEST_F(MediaFixture, DeletingOneRecord) {
  CMediaDatabase images;
  ASSERT_TRUE(images.Open(kImageDatabase, true));
  const std::string a = file(image / "a.jpg", 10), b = file(image / "b.jpg", 20);
  for (const std::string& path : {a, b}) {
    ImageRecord r{0, at(1), at(1), "cam", path};
    ASSERT_TRUE(images.WriteRecord(r, true));
  }
  // Writing a record does not make it the current one, so deleting the current record fails until
  // something has been read.
  EXPECT_FALSE(images.DeleteRecord(false, 0, nullptr)) << "no record read yet";
  ImageRecord r;
  ASSERT_TRUE(images.ReadRecord(kReadFirst, 0, r));
  uint64_t freed = 0;
  ASSERT_TRUE(images.DeleteRecord(false, 0, &freed));
  EXPECT_EQ(freed, 20u) << "the newest, b, was read and deleted";
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(a));

  CMediaDatabase notify;
  ASSERT_TRUE(notify.Open(kNotifyDatabase, true));
  for (int i = 0; i < 3; ++i) {
    NotifyRecord n{0, at(i), "d", at(i), 1};
    ASSERT_TRUE(notify.WriteRecord(n, true));
  }
  NotifyRecord n;
  // Makes sequence 1 the current record, so that the deletion of sequence 2 below shows that a
  // given sequence takes precedence over the cursor.
  ASSERT_TRUE(notify.ReadRecord(kReadLast, 0, n));
  ASSERT_TRUE(notify.DeleteRecord(false, 2, nullptr)) << "by sequence, not the one read";
  EXPECT_EQ(sequences(notify), (std::vector<uint32_t>{3, 1}));
  EXPECT_FALSE(notify.FindBySequence(2, n));
  EXPECT_TRUE(notify.FindBySequence(3, n));
}

TEST_F(MediaFixture, PathAndOptionRecords) {
  CMediaDatabase paths;
  ASSERT_TRUE(paths.Open(kPathDatabase, false));
  PathRecord video{kPathVideo, "", "/data/Video"};
  ASSERT_TRUE(paths.WriteRecord(video, false));
  EXPECT_EQ(paths.Count(), 1) << "the video folder alone is record 0";
  // A record that sets both folders at once is refused; they have to be written one at a time. A
  // record that names neither is accepted but adds nothing, as the later count of 2 shows.
  PathRecord both{kPathBoth, "/a", "/b"};
  EXPECT_FALSE(paths.WriteRecord(both, false));
  PathRecord none{0, "", ""};
  EXPECT_TRUE(paths.WriteRecord(none, false));
  PathRecord imageFolder{kPathImage, "/data/Image", ""};
  ASSERT_TRUE(paths.WriteRecord(imageFolder, false));
  PathRecord video2{kPathVideo, "", "/data/Video2"};
  ASSERT_TRUE(paths.WriteRecord(video2, false));
  EXPECT_EQ(paths.Count(), 2) << "each folder overwrites its own record";
  PathRecord read;
  // Both records are read into the same object, and the two folders are checked only after the
  // second read.
  ASSERT_TRUE(paths.ReadRecord(kReadFirst, 0, read));
  ASSERT_TRUE(paths.ReadRecord(kReadNext, 0, read));
  EXPECT_EQ(read.imageFolder, "/data/Image");
  EXPECT_EQ(read.videoFolder, "/data/Video2");

  CMediaDatabase options;
  ASSERT_TRUE(options.Open(kOptionDatabase, false));
  OptionRecord o{kOptionPlaySound | kOptionLogUnanswered, 2, 3};
  ASSERT_TRUE(options.WriteRecord(o, false));
  // The option list holds a single record, so the second write replaces the first and Count stays
  // at 1.
  o.postTime = 5;
  ASSERT_TRUE(options.WriteRecord(o, false));
  EXPECT_EQ(options.Count(), 1);
  OptionRecord back;
  ASSERT_TRUE(options.ReadRecord(kReadFirst, 0, back));
  EXPECT_EQ(back.optionFlags, kOptionPlaySound | kOptionLogUnanswered);
  EXPECT_EQ(back.postTime, 5);
  EXPECT_FALSE(options.WriteRecord(video, true)) << "a record of another kind";
}

TEST_F(MediaFixture, ClosedDatabasesAndBadTimesFail) {
  // This handle has not been opened yet, so writing, reading and deleting must report failure.
  CMediaDatabase db;
  NotifyRecord r{0, at(1), "d", at(1), 0};
  EXPECT_FALSE(db.WriteRecord(r, true));
  EXPECT_FALSE(db.ReadRecord(kReadFirst, 0, r));
  EXPECT_FALSE(db.DeleteRecord(true, 0, nullptr));
  EXPECT_FALSE(db.Open("OrbisviewSomethingElse", true));
  ASSERT_TRUE(db.Open("orbisviewnotify", true)) << "names in any case";
  // The record was valid up to here; only its device time is changed, so the refusal below comes
  // from the impossible date.
  r.deviceTime = platform::SystemTime{2023, 2, 0, 30, 0, 0, 0, 0};
  EXPECT_FALSE(db.WriteRecord(r, true)) << "30 February is no time";
  EXPECT_EQ(db.Count(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(CurrentMediaPlaces().database.c_str(), &st), 0);
  // The mask strips the file type bits from the mode. What remains must be read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MediaFixture, StorageCardsAreMountedMediaBelowTheRemovableRoots) {
  // Mount tables write a space in a path as the octal escape \040, which has to be decoded before
  // comparing. The second entry mounts the root folder, an ancestor of every path here, and must
  // not make everything count as a card.
  writeFile(dir.path / "mounts", "/dev/sdb1 " + (removable / "my\\040card").string() +
                                     " vfat rw 0 0\n/dev/sda1 / ext4 rw 0 0\n");
  EXPECT_TRUE(CMediaDatabase::IsOnStorageCard(removable / "my card" / "Video" / "a.qmx"));
  // Lies below the removable root, but nothing is mounted there, so the location alone does not
  // make it a card.
  EXPECT_FALSE(CMediaDatabase::IsOnStorageCard(removable / "other" / "a.qmx"));
  EXPECT_FALSE(CMediaDatabase::IsOnStorageCard(video / "a.qmx"));
}

}  // namespace
