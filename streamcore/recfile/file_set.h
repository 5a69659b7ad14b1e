// A recording's file set and its names: the stream file "<base>.qmx" with its
// index "<base>.idx"; a download adds the group file "<base>.grp" and, from
// its second segment on, "<base>_N.qmx" with "<base>_N.idx" (N = 1, 2, ...).
// <base> is the stream file's path without its extension. The download
// writer, the program's media store and its backup dialogs all name, choose
// and delete these files here, so that what one writes the others find.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace recfile {

inline constexpr std::string_view kStreamExtension = ".qmx";
inline constexpr std::string_view kIndexExtension = ".idx";
inline constexpr std::string_view kGroupExtension = ".grp";

// The stream and index files of segment `segment` (0 the first) of the set
// whose base is `base`, and its group file.
std::string SegmentStreamPath(const std::string& base, uint32_t segment);
std::string SegmentIndexPath(const std::string& base, uint32_t segment);
std::string GroupPath(const std::string& base);

// `path` with the extension of its file name (from its last dot on) replaced
// by `extension`; a name without a dot gets it appended. Gives a stream
// file's index or group file.
std::string WithExtension(const std::string& path, std::string_view extension);

// The segment number of `stream` in the set whose first stream file is
// `firstStream`: 0 for that file itself, N for "<base>_N.qmx"; -1 for a file
// of no segment of that set.
int SegmentNumberOf(const std::string& firstStream, const std::string& stream);

// The largest number the free-name rule tries.
inline constexpr int kMaxTakenNumber = 99999;

// The free-name rule: `stem` itself, else `stem` followed by 1, 2, ... (as
// "201004140722521"): the first whose set is free in `folder`. A set is taken
// when its stream, index or group file, or its second segment's stream file,
// exists in any letter case (a dangling link counts): the writer never
// overwrites a file, and a set that shared a name with another in another
// case could not be told apart on a card that ignores case. Empty when every
// number up to kMaxTakenNumber is taken.
std::string FreeFileSetStem(const std::filesystem::path& folder, const std::string& stem);

// Deletes a download's set by its group file: the group file, then the
// stream and index files of as many segments as the group header counts,
// believed only as far as segments exist (the count comes from a file).
// `remove` deletes one file (its extension given, with the dot) and says
// whether it did; the caller decides which files may go. Nothing else is
// deleted when the group file is not a regular file or `remove` refuses it.
void DeleteFileSet(const std::filesystem::path& groupFile,
                   const std::function<bool(const std::filesystem::path& file,
                                            std::string_view extension)>& remove);

}  // namespace recfile
