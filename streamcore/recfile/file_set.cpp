/*
 * Names the files of one recording, finds a stem not yet in use and deletes a whole set. A set is
 * one group file plus a stream and an index file per segment, all built on one stem by the path
 * functions, which the free-stem search and the deletion both go through. SegmentNumberOf takes
 * the stream names apart by its own parsing, so a change of naming must be made there too.
 */
#include "streamcore/recfile/file_set.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <fstream>
#include <unordered_set>

#include "common/byte_order.h"
#include "streamcore/recfile/index_record.h"

namespace recfile {

namespace fs = std::filesystem;

namespace {

std::string lowerText(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string SegmentStreamPath(const std::string& base, uint32_t segment) {
  if (segment == 0) return base + std::string(kStreamExtension);
  return base + "_" + std::to_string(segment) + std::string(kStreamExtension);
}

std::string SegmentIndexPath(const std::string& base, uint32_t segment) {
  if (segment == 0) return base + std::string(kIndexExtension);
  return base + "_" + std::to_string(segment) + std::string(kIndexExtension);
}

std::string GroupPath(const std::string& base) {
  return base + std::string(kGroupExtension);
}

std::string WithExtension(const std::string& path, std::string_view extension) {
  fs::path p = path;
  return p.replace_extension(extension).string();
}

int SegmentNumberOf(const std::string& firstStream, const std::string& stream) {
  const size_t ext = kStreamExtension.size();
  if (firstStream.size() < ext) return -1;
  if (stream == firstStream) return 0;
  const std::string prefix = firstStream.substr(0, firstStream.size() - ext) + "_";
  // The length test leaves at least one character for the number, so std::stoi below never gets an
  // empty text. With the first stream's stem "rec", "rec_12" plus the extension gives 12.
  if (stream.size() <= prefix.size() + ext || stream.compare(0, prefix.size(), prefix) != 0 ||
      stream.compare(stream.size() - ext, ext, kStreamExtension) != 0)
    return -1;
  const std::string number = stream.substr(prefix.size(), stream.size() - prefix.size() - ext);
  // Six digits are far beyond any download (a segment is 500 MB) and keep
  // the number an int.
  if (number.size() > 6 ||
      !std::all_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c); }))
    return -1;
  return std::stoi(number);
}

std::string FreeFileSetStem(const fs::path& folder, const std::string& stem) {
  std::error_code ec;
  std::unordered_set<std::string> listed;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    listed.insert(lowerText(entry.path().filename().string()));
  // A folder that cannot be listed may still be written: its names are then
  // asked one by one, in their own case.
  auto taken = [&](const std::string& name) {
    struct stat st;
    // The listing catches names that differ only in case; lstat also finds a dangling link, which
    // stat would report as missing.
    return listed.count(lowerText(name)) != 0 || ::lstat((folder / name).c_str(), &st) == 0;
  };
  for (int n = 0; n <= kMaxTakenNumber; ++n) {
    const std::string candidate = n == 0 ? stem : stem + std::to_string(n);
    if (taken(SegmentStreamPath(candidate, 0)) || taken(SegmentIndexPath(candidate, 0)) ||
        taken(GroupPath(candidate)) || taken(SegmentStreamPath(candidate, 1)))
      continue;
    return candidate;
  }
  return {};
}

void DeleteFileSet(
    const fs::path& groupFile,
    const std::function<bool(const fs::path& file, std::string_view extension)>& remove) {
  std::error_code ec;
  // symlink_status does not follow links, so a link in the group file's place is left alone.
  if (!fs::is_regular_file(fs::symlink_status(groupFile, ec))) return;
  uint32_t segments = 0;
  bool counted = false;
  {
    std::ifstream in(groupFile, std::ios::binary);
    if (!in) return;
    // Reads just up to the end of segmentCount. The count must be taken before the group file
    // goes; if the file is too short for it, only the group file is removed.
    uint8_t header[offsetof(GroupFileHeader, segmentCount) + 4];
    counted = static_cast<bool>(in.read(reinterpret_cast<char*>(header), sizeof header));
    if (counted) segments = common::getLe32(header + offsetof(GroupFileHeader, segmentCount));
  }
  if (!remove(groupFile, kGroupExtension)) return;
  if (!counted || segments == 0) return;
  fs::path base = groupFile;
  base.replace_extension();
  for (uint32_t n = 0; n < segments; ++n) {
    const bool stream = remove(SegmentStreamPath(base.string(), n), kStreamExtension);
    const bool index = remove(SegmentIndexPath(base.string(), n), kIndexExtension);
    // Bounds the loop when the count is too high: with a count of 5 and only segments 0 and 1
    // present, it ends at 2. Segment 0 may be gone without stopping the rest.
    if (!stream && !index && n > 0) break;
  }
}

}  // namespace recfile
