// The names of a recording's file set: segment names, the free-name rule and
// the deletion of a download's set by its group file.
#include "streamcore/recfile/file_set.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "recfile/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace recfile;

// Checks how the files of one recording are named, found and deleted together, using small files
// in a temporary folder. The name tests are pure string work; the free-name and deletion tests
// create files with touch and writeGroup, call the code once and compare the folder through
// namesIn. Deletion is driven by the segment count stored in the group file and goes through a
// callback, which lets the tests record the order of the requests and refuse one.
struct TempDir : recfiletest::TempDir {
  TempDir() : recfiletest::TempDir("fileset") {}
};

// Creates the file or replaces its content; the tests look at names and not at content, so one
// byte is enough.
void touch(const fs::path& file, size_t bytes = 1) {
  std::ofstream(file, std::ios::binary) << std::string(bytes, 'x');
}

// A sorted set makes the comparison independent of the order in which the folder lists its
// entries.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

TEST(FileSet, SegmentAndCompanionNames) {
  // Segment 0 carries no number; later ones get an underscore and the number before the extension.
  // The group file belongs to the whole set and has just the stem.
  EXPECT_EQ(SegmentStreamPath("/v/20100414072252", 0), "/v/20100414072252.qmx");
  EXPECT_EQ(SegmentIndexPath("/v/20100414072252", 0), "/v/20100414072252.idx");
  EXPECT_EQ(SegmentStreamPath("/v/20100414072252", 2), "/v/20100414072252_2.qmx");
  EXPECT_EQ(SegmentIndexPath("/v/20100414072252", 12), "/v/20100414072252_12.idx");
  EXPECT_EQ(GroupPath("/v/20100414072252"), "/v/20100414072252.grp");
  // The extension is the file name's own: folders may hold dots.
  EXPECT_EQ(WithExtension("/my.videos/clip.qmx", kGroupExtension), "/my.videos/clip.grp");
  EXPECT_EQ(WithExtension("/my.videos/clip_1.qmx", kIndexExtension), "/my.videos/clip_1.idx");
  EXPECT_EQ(WithExtension("/my.videos/clip", kIndexExtension), "/my.videos/clip.idx");
}

TEST(FileSet, SegmentNumbers) {
  // The number is what stands between the first file's stem plus an underscore and the .qmx
  // extension. Digits alone count, six at most: 123456 is accepted and 1234567 gives -1. The first
  // file itself is 0; another folder, another extension or an empty number gives -1.
  struct Case {
    const char* stream;
    int number;
  };
  const Case cases[] = {
      {"/v/clip.qmx", 0},   {"/v/clip_1.qmx", 1},           {"/v/clip_37.qmx", 37},
      {"/v/clip_.qmx", -1}, {"/v/clip_1a.qmx", -1},         {"/v/clip_1.idx", -1},
      {"/v/clip1.qmx", -1}, {"/w/clip_1.qmx", -1},          {"/v/clip_1234567.qmx", -1},
      {"/v/clip.grp", -1},  {"/v/clip_123456.qmx", 123456},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    EXPECT_EQ(SegmentNumberOf("/v/clip.qmx", c.stream), c.number);
  }
  // The name has three characters and the extension .qmx four, so cutting off the extension
  // without a length check would run below zero.
  EXPECT_EQ(SegmentNumberOf("qmx", "qmx_1.qmx"), -1) << "a first file too short for its extension";
}

// The rule of both the program and the download library: the stem, else the
// stem followed by a number, the first whose whole set is free in any case.
TEST(FileSet, FreeNameRule) {
  struct Case {
    const char* name;
    std::vector<const char*> present;
    const char* expected;
  };
  // A number is appended without an underscore, so 20100414072252 becomes 201004140722521, a new
  // stem and not a segment of the old one. Stream, index, group file and segment 1 block a stem,
  // whatever their letter case. In the case with three files the plain stem, 1 and 2 are taken, so
  // 3 is the answer.
  const Case cases[] = {
      {"an empty folder", {}, "20100414072252"},
      {"the stream file taken", {"20100414072252.qmx"}, "201004140722521"},
      {"in another case", {"20100414072252.QMX"}, "201004140722521"},
      {"only the index left", {"20100414072252.idx"}, "201004140722521"},
      {"only the group file left", {"20100414072252.Grp"}, "201004140722521"},
      {"only a second segment left", {"20100414072252_1.qmx"}, "201004140722521"},
      {"a later segment alone does not count", {"20100414072252_2.qmx"}, "20100414072252"},
      {"the first numbers taken too",
       {"20100414072252.qmx", "201004140722521.qmx", "201004140722522.grp"},
       "201004140722523"},
      {"another stem's files", {"20100414072253.qmx", "x.qmx"}, "20100414072252"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const char* file : c.present) touch(dir.path / file);
    EXPECT_EQ(FreeFileSetStem(dir.path, "20100414072252"), c.expected);
    EXPECT_EQ(namesIn(dir.path).size(), c.present.size()) << "nothing is created";
  }
}

TEST(FileSet, ALinkCountsAsTakenEvenWhenItLeadsNowhere) {
  TempDir dir;
  // The link's target does not exist. A check that follows links would report the name as free,
  // and a recording would then be created through the link.
  ASSERT_EQ(::symlink((dir.path / "nowhere").c_str(), (dir.path / "clip.qmx").c_str()), 0);
  EXPECT_EQ(FreeFileSetStem(dir.path, "clip"), "clip1");
}

// A download's group file: counters, then the segment count.
void writeGroup(const fs::path& file, uint32_t segments) {
  uint8_t header[12] = {};
  // The count is little-endian at offset 4. Its two low bytes are written, enough for counts up to
  // 65535; the frame total in front of it stays zero.
  header[4] = static_cast<uint8_t>(segments);
  header[5] = static_cast<uint8_t>(segments >> 8);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(header), sizeof header);
}

TEST(FileSet, DeletingADownloadTakesItsSegmentsAsFarAsTheyExist) {
  struct Case {
    const char* name;
    uint32_t counted;
    int made;  // segments on disk
    std::set<std::string> left;
  };
  const Case cases[] = {
      {"three segments", 3, 3, {"other.qmx"}},
      {"a count beyond the segments made", 9, 2, {"other.qmx"}},
      // A count that is too small leaves what it does not name.
      {"a count of one", 1, 2, {"other.qmx", "d_1.qmx", "d_1.idx"}},
      {"a count of none", 0, 1, {"other.qmx", "d.qmx", "d.idx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    touch(dir.path / "other.qmx");
    writeGroup(dir.path / "d.grp", c.counted);
    for (int n = 0; n < c.made; ++n) {
      touch(SegmentStreamPath((dir.path / "d").string(), n));
      touch(SegmentIndexPath((dir.path / "d").string(), n));
    }
    std::vector<std::string> asked;
    // The callback does the deleting and reports whether the file went. It is also given the
    // extension, dot included, which must agree with the path it comes with.
    DeleteFileSet(dir.path / "d.grp", [&](const fs::path& file, std::string_view extension) {
      asked.push_back(file.filename().string());
      EXPECT_EQ(file.extension().string(), extension);
      return fs::remove(file);
    });
    EXPECT_EQ(namesIn(dir.path), c.left);
    EXPECT_EQ(asked.front(), "d.grp") << "the group file goes first";
  }
}

TEST(FileSet, NothingGoesWhenTheGroupFileIsRefusedOrMissing) {
  TempDir dir;
  writeGroup(dir.path / "d.grp", 1);
  touch(dir.path / "d.qmx");
  touch(dir.path / "d.idx");
  int asked = 0;
  DeleteFileSet(dir.path / "d.grp", [&](const fs::path&, std::string_view) {
    ++asked;
    // Refusing the first request, the group file, must stop the rest: one call is counted and the
    // stream and index files stay.
    return false;
  });
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"d.grp", "d.qmx", "d.idx"}));

  // A group file that is a link is not read through.
  ASSERT_EQ(::symlink((dir.path / "d.grp").c_str(), (dir.path / "e.grp").c_str()), 0);
  // The link leads to a valid group file that counts one segment, so following it would ask for
  // deletions. The counter staying at 1 shows that neither the link nor the missing file led to a
  // request.
  DeleteFileSet(dir.path / "e.grp", [&](const fs::path&, std::string_view) {
    ++asked;
    return true;
  });
  DeleteFileSet(dir.path / "missing.grp", [&](const fs::path&, std::string_view) {
    ++asked;
    return true;
  });
  EXPECT_EQ(asked, 1);
}

}  // namespace
