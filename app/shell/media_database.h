// The program's media databases: snapshots, recordings, events, options and
// folders, one table each in one SQLite file in the program folder (mode 0600).
//
// A CMediaDatabase object wraps one of them: open (or create) it with its sort
// order, walk its records, append or overwrite, delete records together with the
// files they name, and clean up records whose files have gone. The table follows
// from the name given to Open. Image, Video and Notify are sorted by sequence
// number (descending: newest first); Option and Path keep insertion order.
//
// Files named in records are deleted only when they are regular files (not
// links) with the extension the record kind expects, named by an absolute path
// without "..", and either inside the current image or video folder or named
// as the program names its own recordings, downloads and snapshots (records
// kept from a folder the user chose before): a record is never a way to delete
// an arbitrary file.
//
// All statements use bound parameters. One object may be used from several
// threads (the download writer frees old recordings); its own lock serialises
// them.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/media_records.h"

namespace shell {

// Where the databases and the files they name live. Set by the start-up (and the
// settings, when the folders change) before any database is opened.
struct MediaPlaces {
  std::filesystem::path database;  // the SQLite file
  std::filesystem::path imageFolder;
  std::filesystem::path videoFolder;
  // Mount roots of removable media: records there are kept while the medium is
  // away.
  std::vector<std::filesystem::path> removableRoots{"/media", "/run/media", "/mnt"};
  // The mount table read by IsOnStorageCard.
  std::filesystem::path mountTable = "/proc/self/mounts";
};
void SetMediaPlaces(const MediaPlaces& places);
MediaPlaces CurrentMediaPlaces();

// Told whenever the store refuses to add, change or delete a record of an
// open database (a folder or journal it cannot write, a full disk, a lock held
// too long). Runs on the writing thread under that database's lock: it may
// only note or post. Null: nobody is told.
using StoreRefusalSink = std::function<void()>;
void SetStoreRefusalSink(StoreRefusalSink sink);

enum class MediaKind { kNone, kImage, kVideo, kNotify, kOption, kPath };
MediaKind MediaKindOf(std::string_view name);  // any letter case

// Navigation of ReadRecord.
enum Navigation : int {
  kReadCurrent = 0,
  kReadNext = 1,
  kReadPrevious = 2,
  kReadFirst = 3,
  kReadLast = 4,
  kReadIndex = 5,  // the record at `index` from the first
};

class CMediaDatabase {
 public:
  CMediaDatabase() = default;
  ~CMediaDatabase();
  CMediaDatabase(const CMediaDatabase&) = delete;
  CMediaDatabase& operator=(const CMediaDatabase&) = delete;

  // Opens or creates the database; true when open. The sorted kinds are then
  // cleaned up (see the source) and their next sequence number found.
  bool Open(std::string_view name, bool descending);
  bool Reopen(std::string_view name, bool descending);
  void Close();
  bool IsOpen() const;
  int Count() const;
  MediaKind Kind() const { return kind_; }

  // Append, or (append false, database not empty) overwrite the first record
  // (a path record: the record of the same folder). An appended Image, Video or
  // Notify record gets the next sequence number, written back into `record`.
  // False when closed, for a record of another kind, or for a time that is not
  // a valid calendar time.
  bool WriteRecord(ImageRecord& record, bool append);
  bool WriteRecord(VideoRecord& record, bool append);
  bool WriteRecord(NotifyRecord& record, bool append);
  bool WriteRecord(OptionRecord& record, bool append);
  bool WriteRecord(PathRecord& record, bool append);

  bool ReadRecord(int navigation, int index, ImageRecord& record);
  bool ReadRecord(int navigation, int index, VideoRecord& record);
  bool ReadRecord(int navigation, int index, NotifyRecord& record);
  bool ReadRecord(int navigation, int index, OptionRecord& record);
  bool ReadRecord(int navigation, int index, PathRecord& record);
  // Forgets the current record, so the next read starts at the first.
  void ResetPosition();

  // Video and Notify: finds the record with that sequence number.
  bool FindBySequence(uint32_t sequence, VideoRecord& record);
  bool FindBySequence(uint32_t sequence, NotifyRecord& record);

  // all: every record with its files. Otherwise Video and Notify delete the
  // record with `sequence`, Image and Option the record read last. `bytesFreed`
  // (may be null) gets the size of the files deleted.
  bool DeleteRecord(bool all, uint32_t sequence, uint64_t* bytesFreed);

  // Deletes a download's group file and its segment files; the bytes freed.
  static uint64_t DeleteSegments(const std::filesystem::path& groupFile);
  // True when the path lies on a mounted removable medium.
  static bool IsOnStorageCard(const std::filesystem::path& path);
  // The mount points of the removable media mounted now.
  static std::vector<std::filesystem::path> MountedStorageCards();

 private:
  struct Row;
  bool openLocked(std::string_view name, bool descending);
  void closeLocked();
  void cleanUpLocked();
  bool exec(const char* sql);
  int countLocked();
  std::vector<int64_t> orderedRowIds();
  bool position(int navigation, int index);
  bool readRow(int64_t rowId, Row& row);
  bool writeRow(const Row& row, bool append, int overwriteIndex, int32_t pathWhich);
  bool deleteRow(int64_t rowId);
  uint64_t deleteFilesOf(const Row& row);
  bool findBySequence(uint32_t sequence, Row& row);

  mutable std::mutex mutex_;
  sqlite3* db_ = nullptr;
  MediaKind kind_ = MediaKind::kNone;
  std::string table_;
  bool descending_ = false;
  int64_t current_ = 0;  // rowid of the current record; 0 none
  int count_ = 0;
  uint32_t nextSequence_ = 1;
};

// Deletes `file` when it is a regular file (not a link) whose extension is one
// of `extensions` (lower case, with the dot, compared in any case), named by an
// absolute path without "..", and inside `folder` or named as the program
// names its own media files (IsProgramMediaName); adds its size to `freed`.
// False when it was left alone.
bool DeleteMediaFile(const std::filesystem::path& file, const std::filesystem::path& folder,
                     std::initializer_list<std::string_view> extensions, uint64_t* freed);
// A store that fails SQLite's integrity check (or an empty file) is moved
// aside before anything opens it: renamed, with its journal, to
// "<file>.damaged-YYYYMMDDhhmmss" beside it and kept. A fresh store takes its
// place with the records of every table that still reads whole. Returns the
// name it was moved to; empty when the store was sound or absent. Run before
// any database of `database` is opened.
std::filesystem::path SetAsideDamagedStore(const std::filesystem::path& database);

// Appends a record for every recording, download and snapshot the program
// wrote into these folders that no record names, oldest first: after a
// damaged store was set aside, and for the files written while the store
// refused their records. Their times come from their names; the device they
// came from is not in the files and stays empty. A file is matched by where
// it really lies, so a folder named twice (or through a link) lists it once.
// The number of records added.
int AddMissingMediaRecords(CMediaDatabase& images, CMediaDatabase& videos,
                           const std::vector<std::filesystem::path>& imageFolders,
                           const std::vector<std::filesystem::path>& videoFolders);

// Whether the file's name (without its extension) is one the program gives its
// recordings, downloads and their segments, or snapshots: the local time as
// "YYYYMMDDhhmmss" and the channel, number or session suffixes it adds.
bool IsProgramMediaName(const std::filesystem::path& file);

}  // namespace shell
