/*
 * Keeps media records in one SQLite file, with a table per kind, and deletes the media files that
 * records name. An object opens one table by name; opening creates it if needed and clears stale
 * records of the sorted kinds. Typed reads and writes pass through a Row of generic slots, which a
 * schema maps to that table's columns. Entry points lock mutex_ and the helpers beneath them
 * expect it held, while the folders and the refusal sink are shared by the process under their own
 * locks. The last part replaces a damaged store and rebuilds records from files on disk.
 */
#include "app/shell/media_database.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <regex>
#include <unordered_set>

#include "app/shell/damaged_file.h"
#include "app/shell/warnings.h"
#include "platform/time/time.h"
#include "streamcore/recfile/recfile.h"

namespace shell {
namespace fs = std::filesystem;

namespace {

std::mutex gPlacesMutex;
// Guarded by gPlacesMutex. Readers take a whole copy through CurrentMediaPlaces, so the fields
// they work with belong together even when another thread replaces them.
MediaPlaces gPlaces;

std::mutex gRefusalMutex;
StoreRefusalSink gRefusalSink;  // guarded by gRefusalMutex

// Called under the lock, so that once SetStoreRefusalSink has replaced a sink
// no thread is still inside the old one (its owner may be gone). A sink only
// posts, and takes no lock of ours.
void tellRefusal() {
  std::lock_guard lock(gRefusalMutex);
  if (gRefusalSink) gRefusalSink();
}

// Every table has the same seven value slots; a kind names the ones it uses.
enum Slot { kSeq, kNum, kNum2, kTime1, kTime2, kText1, kText2, kSlotCount };

// Table and column names are pasted into SQL text, so they must stay constants from this table;
// record values are bound as parameters instead.
struct Schema {
  MediaKind kind;
  const char* table;
  const char* columns[kSlotCount];  // null: not used by this kind
  // Sorted kinds are ordered by sequence and cleaned up on opening. The others keep rowid order
  // and ignore a request for descending order.
  bool sorted;
  bool uniqueSequence;
};

// A slot's name gives its position, not always its meaning: Option keeps its flags in kSeq and
// Path its folder in kText1. Columns are created in slot order, and SetAsideDamagedStore copies by
// position, so reordering entries would mix up columns.
constexpr Schema kSchemas[] = {
    {MediaKind::kImage,
     "OrbisviewImage",
     {"sequence", nullptr, nullptr, "log_time", "server_time", "device", "picture_path"},
     true,
     false},
    {MediaKind::kVideo,
     "OrbisviewVideo",
     {"sequence", "kind", nullptr, "start_time", nullptr, "device", "file_path"},
     true,
     true},
    {MediaKind::kNotify,
     "OrbisviewNotify",
     {"sequence", "channel_mask", nullptr, "logged_time", "device_time", "device", nullptr},
     true,
     false},
    {MediaKind::kOption,
     "OrbisviewOption",
     {"option_flags", "pre_time", "post_time", nullptr, nullptr, nullptr, nullptr},
     false,
     false},
    {MediaKind::kPath,
     "OrbisviewPath",
     {nullptr, "which", nullptr, nullptr, nullptr, "folder", nullptr},
     false,
     false},
};

// Null for a kind without a table, such as kNone. Only openLocked tests for that; the other
// callers run while a database is open, when kind_ is one of the listed kinds.
const Schema* schemaOf(MediaKind kind) {
  for (const Schema& s : kSchemas)
    if (s.kind == kind) return &s;
  return nullptr;
}

bool isTextSlot(int slot) {
  return slot == kText1 || slot == kText2;
}

// Times are kept as the handheld's file times: 100-nanosecond steps since 1601
// of the calendar fields (no time-zone shift: the fields are local already).
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;

// One and a half seconds after the Unix epoch gives 1 * 10000000 + 500 * 10000 = 15000000 steps,
// plus the epoch offset. When the fields are refused, `out` keeps its old value.
bool toFileTime(const platform::SystemTime& t, int64_t& out) {
  int64_t seconds = 0;
  if (!platform::toUnixSeconds(t, seconds)) return false;
  out = seconds * 10000000 + static_cast<int64_t>(t.wMilliseconds) * 10000 + kUnixEpochAsFileTime;
  return true;
}

platform::SystemTime fromFileTime(int64_t value) {
  const int64_t since = value - kUnixEpochAsFileTime;
  int64_t seconds = since / 10000000;
  int64_t rest = since % 10000000;
  // Division truncates towards zero, so a time before 1970 leaves a negative rest. Half a second
  // before the epoch is -5000000: seconds 0 and rest -5000000 become seconds -1 and rest 5000000,
  // that is 500 ms into the second before.
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  return platform::fromUnixSeconds(seconds, static_cast<uint16_t>(rest / 10000));
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because tolower is undefined for a negative char, which a
           // non-ASCII byte is where char is signed.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Compares whole path parts, not characters, so "/media/card2" is not inside "/media/card". A
// folder counts as inside itself. Links and ".." are not resolved here, so callers normalise or
// canonicalise first where that matters.
bool isInside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Tests by opening, so a file that exists but may not be read counts as missing too.
bool fileOpens(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return static_cast<bool>(in);
}

// Whether `path` lies below one of the removable-media roots.
bool underRemovableRoot(const fs::path& path, const MediaPlaces& places) {
  // Works on the text of the path alone, so it still answers while the medium is away and nothing
  // exists below the root.
  const fs::path p = path.lexically_normal();
  for (const fs::path& root : places.removableRoots)
    if (!root.empty() && isInside(p, root.lexically_normal())) return true;
  return false;
}

// The mount table escapes blanks and backslashes as octal.
std::string unescapeMount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      // Three octal digits make one byte: "\040" is 0 * 64 + 4 * 8 + 0 = 32, a blank, so
      // "My\040Card" becomes "My Card". A backslash with fewer than three characters after it is
      // kept as it stands.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// The one record shape shared by the tables. A slot below kText1 indexes `values` directly; a text
// slot is found at texts[slot - kText1].
struct CMediaDatabase::Row {
  // Zero means "no row" here and in current_ and the local row ids below, since SQLite numbers
  // rows from 1 by itself.
  int64_t rowId = 0;
  int64_t values[kText1] = {};  // kSeq .. kTime2
  std::string texts[2];         // kText1, kText2
};

void SetMediaPlaces(const MediaPlaces& places) {
  std::lock_guard lock(gPlacesMutex);
  gPlaces = places;
}

MediaPlaces CurrentMediaPlaces() {
  std::lock_guard lock(gPlacesMutex);
  return gPlaces;
}

void SetStoreRefusalSink(StoreRefusalSink sink) {
  std::lock_guard lock(gRefusalMutex);
  gRefusalSink = std::move(sink);
}

// The whole table name must match, in upper or lower case. An unknown name gives kNone, for which
// openLocked finds no schema and refuses.
MediaKind MediaKindOf(std::string_view name) {
  for (const Schema& s : kSchemas)
    if (equalsNoCase(name, s.table)) return s.kind;
  return MediaKind::kNone;
}

bool IsProgramMediaName(const fs::path& file) {
  // Recordings "YYYYMMDDhhmmss_c" (another pair of the same second "_c_n"),
  // downloads "YYYYMMDDhhmmss", "...n" or "...(n)" with segments "_n", and
  // snapshots "YYYYMMDDhhmmss_s" or "..._s-n".
  static const std::regex kName(R"(^[0-9]{14,}(\([0-9]+\))?(_[0-9]+){0,2}(-[0-9]+)?$)");
  // Only the stem is tested, so the extension must be checked separately. After the digits at most
  // two "_n" parts are accepted: "..._1_2" matches, "..._1_2_3" does not.
  return std::regex_match(file.stem().string(), kName);
}

// The checks run from cheap to costly, and nothing is touched until they have passed. `freed` is
// added to, not set, so a caller can sum several files in one counter; it may be null.
bool DeleteMediaFile(const fs::path& file, const fs::path& folder,
                     std::initializer_list<std::string_view> extensions, uint64_t* freed) {
  if (file.empty() || !file.is_absolute()) return false;
  // The program never writes a ".." into a record: such a path is a way out.
  if (std::any_of(file.begin(), file.end(), [](const fs::path& part) { return part == ".."; }))
    return false;
  std::error_code ec;
  // symlink_status looks at the link itself, so a link is refused here as not regular, and the
  // later canonical call needs to resolve only the parent folder.
  const fs::file_status status = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const std::string ext = file.extension().string();
  if (std::none_of(extensions.begin(), extensions.end(),
                   [&](std::string_view e) { return equalsNoCase(ext, e); }))
    return false;
  // Inside the current folder any file of the kind's extension may go; one
  // left in a folder the user chose before only when the program named it.
  const fs::path realFolder = fs::canonical(file.parent_path(), ec);
  if (ec) return false;
  const fs::path realRoot = folder.empty() ? fs::path() : fs::canonical(folder, ec);
  const bool inFolder = !realRoot.empty() && !ec && isInside(realFolder, realRoot);
  if (!inFolder && !IsProgramMediaName(file)) return false;
  // Measured before the removal, because afterwards there is nothing left to measure.
  const uint64_t size = fs::file_size(file, ec);
  if (!fs::remove(file, ec)) return false;
  if (freed) *freed += ec ? 0 : size;
  return true;
}

// True only while a medium is mounted over the path: lying below a removable root is not enough.
// With root "/media" and a mount at "/media/card", "/media/card/x" qualifies; after unmounting it
// no longer does, even if the empty folder remains.
bool CMediaDatabase::IsOnStorageCard(const fs::path& path) {
  const MediaPlaces places = CurrentMediaPlaces();
  if (!underRemovableRoot(path, places)) return false;
  std::ifstream mounts(places.mountTable);
  std::string device, mountPoint, rest;
  const fs::path p = path.lexically_normal();
  // Takes the first two fields of a line and lets getline swallow the rest, so the next round
  // starts on a new line. A mount table that cannot be read behaves like one without mounts.
  while (mounts >> device >> mountPoint && std::getline(mounts, rest)) {
    const fs::path point = fs::path(unescapeMount(mountPoint)).lexically_normal();
    // A medium is mounted below a root, never on the root itself.
    const bool belowRoot = std::any_of(
        places.removableRoots.begin(), places.removableRoots.end(), [&](const fs::path& root) {
          return point != root.lexically_normal() && isInside(point, root);
        });
    if (belowRoot && isInside(p, point)) return true;
  }
  return false;
}

std::vector<fs::path> CMediaDatabase::MountedStorageCards() {
  const MediaPlaces places = CurrentMediaPlaces();
  std::vector<fs::path> cards;
  std::ifstream mounts(places.mountTable);
  std::string device, mountPoint, rest;
  while (mounts >> device >> mountPoint && std::getline(mounts, rest)) {
    const fs::path point = fs::path(unescapeMount(mountPoint)).lexically_normal();
    for (const fs::path& root : places.removableRoots)
      if (point != root.lexically_normal() && isInside(point, root)) {
        cards.push_back(point);
        // Roots may overlap; stopping at the first match lists this mount entry once.
        break;
      }
  }
  return cards;
}

// The walk over the set only proposes files. DeleteMediaFile decides on each with its own
// extension as the one allowed, so a refused file stays and adds nothing to the sum.
uint64_t CMediaDatabase::DeleteSegments(const fs::path& groupFile) {
  const fs::path videoFolder = CurrentMediaPlaces().videoFolder;
  uint64_t freed = 0;
  recfile::DeleteFileSet(groupFile, [&](const fs::path& file, std::string_view extension) {
    return DeleteMediaFile(file, videoFolder, {extension}, &freed);
  });
  return freed;
}

CMediaDatabase::~CMediaDatabase() {
  Close();
}

bool CMediaDatabase::Open(std::string_view name, bool descending) {
  std::lock_guard lock(mutex_);
  return openLocked(name, descending);
}

bool CMediaDatabase::Reopen(std::string_view name, bool descending) {
  std::lock_guard lock(mutex_);
  closeLocked();
  return openLocked(name, descending);
}

void CMediaDatabase::Close() {
  std::lock_guard lock(mutex_);
  closeLocked();
}

// Needs mutex_ held and may be called when nothing is open. With kind_ back at kNone the typed
// reads and writes refuse, so table_ and nextSequence_ can keep old values until the next opening
// sets them.
void CMediaDatabase::closeLocked() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  kind_ = MediaKind::kNone;
  count_ = 0;
  current_ = 0;
}

bool CMediaDatabase::IsOpen() const {
  std::lock_guard lock(mutex_);
  return db_ != nullptr;
}

int CMediaDatabase::Count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool CMediaDatabase::exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool CMediaDatabase::openLocked(std::string_view name, bool descending) {
  // An open database is left alone whatever name or order is asked for, and the answer is still
  // true. Switching to another table or direction takes Reopen.
  if (db_) return true;
  const MediaKind kind = MediaKindOf(name);
  const Schema* schema = schemaOf(kind);
  const fs::path file = CurrentMediaPlaces().database;
  if (!schema || file.empty()) return false;
  // Must be asked before opening, which creates a missing file. Only a fresh file then gets its
  // mode set to owner read and write; an existing file keeps its permissions.
  const bool existed = fs::exists(file);
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and it has to be closed; closing a
    // null one does nothing.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return false;
  }
  if (!existed) ::chmod(file.c_str(), 0600);
  // Another object may be writing the same file for a moment.
  sqlite3_busy_timeout(db_, 5000);
  // For Path this builds "CREATE TABLE IF NOT EXISTS OrbisviewPath (which INTEGER NOT NULL, folder
  // TEXT NOT NULL)". A table that exists already is not altered, so a change to kSchemas does not
  // reach old stores.
  std::string create = std::string("CREATE TABLE IF NOT EXISTS ") + schema->table + " (";
  bool first = true;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (!schema->columns[slot]) continue;
    create += (first ? "" : ", ") + std::string(schema->columns[slot]) +
              (isTextSlot(slot) ? " TEXT NOT NULL" : " INTEGER NOT NULL");
    if (slot == kSeq && schema->uniqueSequence) create += " UNIQUE";
    first = false;
  }
  create += ")";
  if (!exec(create.c_str())) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return false;
  }
  // These fields must be set before the count and the clean-up, which build their SQL from table_,
  // kind_ and descending_.
  kind_ = kind;
  table_ = schema->table;
  descending_ = schema->sorted && descending;
  current_ = 0;
  nextSequence_ = 1;
  count_ = countLocked();
  // Besides dropping stale rows, this lifts nextSequence_ above the stored numbers. Without it the
  // first append would use 1 again, which the unique sequence of the Video table refuses.
  if (schema->sorted && count_ > 0) cleanUpLocked();
  return true;
}

int CMediaDatabase::countLocked() {
  sqlite3_stmt* st = nullptr;
  int n = 0;
  const std::string sql = "SELECT COUNT(*) FROM " + table_;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  return n;
}

// The place in this list is the index that kReadIndex and an overwrite refer to. The rowid breaks
// ties between equal sequence numbers. Callers loop over the finished list, so they may delete
// rows as they go.
std::vector<int64_t> CMediaDatabase::orderedRowIds() {
  const Schema* schema = schemaOf(kind_);
  std::string sql = "SELECT rowid FROM " + table_ + " ORDER BY ";
  const char* dir = descending_ ? " DESC" : " ASC";
  sql += schema->sorted ? std::string("sequence") + dir + ", rowid" + dir : std::string("rowid");
  std::vector<int64_t> ids;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  return ids;
}

bool CMediaDatabase::readRow(int64_t rowId, Row& row) {
  const Schema* schema = schemaOf(kind_);
  std::string sql = "SELECT rowid";
  // A column the kind lacks is replaced by a constant, so slot n is at result column n + 1 for
  // every kind. Path selects "rowid, 0, which, 0, 0, 0, folder, ''".
  for (int slot = 0; slot < kSlotCount; ++slot)
    sql += schema->columns[slot] ? std::string(", ") + schema->columns[slot]
                                 : std::string(isTextSlot(slot) ? ", ''" : ", 0");
  sql += " FROM " + table_ + " WHERE rowid = ?";
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_bind_int64(st, 1, rowId) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW;
  if (ok) {
    row.rowId = sqlite3_column_int64(st, 0);
    for (int slot = 0; slot < kText1; ++slot) row.values[slot] = sqlite3_column_int64(st, slot + 1);
    for (int t = 0; t < 2; ++t) {
      // With kText1 at 5, the two texts are result columns 6 and 7. They are copied into the row
      // here because SQLite's pointer dies with the statement.
      const auto* text = sqlite3_column_text(st, kText1 + t + 1);
      row.texts[t] = text ? reinterpret_cast<const char*>(text) : "";
    }
  }
  sqlite3_finalize(st);
  return ok;
}

bool CMediaDatabase::deleteRow(int64_t rowId) {
  const std::string sql = "DELETE FROM " + table_ + " WHERE rowid = ?";
  sqlite3_stmt* st = nullptr;
  const bool ok = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
                  sqlite3_bind_int64(st, 1, rowId) == SQLITE_OK && sqlite3_step(st) == SQLITE_DONE;
  sqlite3_finalize(st);
  if (!ok) {
    tellRefusal();
    return false;
  }
  // The cursor must not keep pointing at a deleted row; at zero the next read starts from the
  // first record again.
  if (current_ == rowId) current_ = 0;
  count_ = countLocked();
  return true;
}

// Runs on opening, before the caller can read. The row ids are listed first, so deleting inside
// the loop does not disturb the walk.
void CMediaDatabase::cleanUpLocked() {
  const MediaPlaces places = CurrentMediaPlaces();
  std::string previousPath;
  uint32_t highest = 0;
  for (int64_t id : orderedRowIds()) {
    Row row;
    if (!readRow(id, row)) continue;
    // Taken before the row may be removed, so its number is not handed out again by this object:
    // rows 3, 7 and 5 lead to 8 even if 7 goes below.
    highest = std::max(highest, static_cast<uint32_t>(row.values[kSeq]));
    // Events name no file, so for them the loop only looks for the highest number.
    if (kind_ == MediaKind::kNotify) continue;
    const std::string& path = row.texts[1];
    // Compares with the preceding record only, so equal paths are found when they are neighbours
    // in the sort order. The first of a run stays, which in descending order is the newest.
    const bool duplicate = equalsNoCase(path, previousPath);
    previousPath = path;
    bool remove = duplicate;
    if (!remove && !fileOpens(path)) {
      // A record on removable media survives while the medium is away. On a
      // mounted medium a snapshot record stays and a recording record goes.
      if (IsOnStorageCard(path))
        remove = kind_ == MediaKind::kVideo;
      else
        remove = !underRemovableRoot(path, places);
    } else if (!remove && kind_ == MediaKind::kVideo) {
      std::error_code ec;
      const uint64_t size = fs::file_size(path, ec);
      // A size that cannot be read is no proof of a stub, so such a recording is kept.
      if (!ec && size < kSmallestRecording) {
        // None of its files stays: a download's set by its group file, and
        // the first stream and index files also when the group names none.
        deleteFilesOf(row);
        DeleteMediaFile(path, places.videoFolder, {recfile::kStreamExtension}, nullptr);
        DeleteMediaFile(recfile::WithExtension(path, recfile::kIndexExtension), places.videoFolder,
                        {recfile::kIndexExtension}, nullptr);
        remove = true;
      }
    }
    if (remove) deleteRow(id);
  }
  nextSequence_ = highest + 1;
}

// Updates a row when one is to be overwritten and inserts otherwise; an empty table turns an
// overwrite into an insert. `pathWhich` matters for Path alone, and `overwriteIndex` for the other
// kinds.
bool CMediaDatabase::writeRow(const Row& row, bool append, int overwriteIndex, int32_t pathWhich) {
  if (!db_) return false;
  const Schema* schema = schemaOf(kind_);
  int64_t target = 0;
  if (!append && count_ > 0) {
    if (kind_ == MediaKind::kPath) {
      // A path record replaces the stored record of the same folder.
      for (int64_t id : orderedRowIds()) {
        Row stored;
        // When no row holds this folder's kind, target stays zero and the record is inserted.
        // Saving the image folder and then the video folder therefore gives two rows, and saving
        // either again changes its own.
        if (readRow(id, stored) && stored.values[kNum] == pathWhich) target = id;
      }
    } else {
      const std::vector<int64_t> ids = orderedRowIds();
      // Index 0 is the first row in the current order: the lowest sequence when ascending, the
      // highest when descending. An index past the end leaves target at zero and so inserts.
      if (overwriteIndex < static_cast<int>(ids.size())) target = ids[overwriteIndex];
    }
  }
  std::string sql;
  std::vector<int> slots;
  // This one list drives both the SQL text and the binding below, which keeps each placeholder in
  // step with its value.
  for (int slot = 0; slot < kSlotCount; ++slot)
    if (schema->columns[slot]) slots.push_back(slot);
  if (target) {
    sql = "UPDATE " + table_ + " SET ";
    for (size_t i = 0; i < slots.size(); ++i)
      sql += (i ? ", " : "") + std::string(schema->columns[slots[i]]) + " = ?";
    sql += " WHERE rowid = ?";
  } else {
    sql = "INSERT INTO " + table_ + " (";
    std::string marks;
    for (size_t i = 0; i < slots.size(); ++i) {
      sql += (i ? ", " : "") + std::string(schema->columns[slots[i]]);
      marks += i ? ", ?" : "?";
    }
    sql += ") VALUES (" + marks + ")";
  }
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
  int param = 1;
  for (int slot : slots) {
    if (!ok) break;
    if (isTextSlot(slot)) {
      const std::string& text = row.texts[slot - kText1];
      // The length is passed along, and SQLITE_TRANSIENT makes SQLite take its own copy of the
      // text.
      ok = sqlite3_bind_text(st, param++, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
    } else {
      ok = sqlite3_bind_int64(st, param++, row.values[slot]) == SQLITE_OK;
    }
  }
  // After the loop `param` is one past the last value. For Path, "SET which = ?, folder = ? WHERE
  // rowid = ?" has its values at 1 and 2, so the row id goes to 3.
  if (ok && target) ok = sqlite3_bind_int64(st, param, target) == SQLITE_OK;
  ok = ok && sqlite3_step(st) == SQLITE_DONE;
  sqlite3_finalize(st);
  if (!ok) {
    // The file the record names is written already: whoever hears of this
    // tells the user it is not listed yet.
    tellRefusal();
    return false;
  }
  count_ = countLocked();
  return true;
}

// Moves the cursor and leaves the reading to the caller. The order is queried anew each time, so
// rows added or removed since the last call are taken into account.
bool CMediaDatabase::position(int navigation, int index) {
  const std::vector<int64_t> ids = orderedRowIds();
  if (ids.empty()) return false;
  // An unset cursor stands on the first record, not before it: kReadNext straight after a reset
  // gives the second record. Walks therefore begin with kReadFirst.
  if (!current_) current_ = ids.front();
  auto at = std::find(ids.begin(), ids.end(), current_);
  // If the current row has gone from the table, for example through another object, the position
  // falls back to the first record.
  const long here = at == ids.end() ? 0 : at - ids.begin();
  long target = -1;
  switch (navigation) {
    case kReadCurrent:
      target = here;
      break;
    case kReadNext:
      target = here + 1;
      break;
    case kReadPrevious:
      target = here - 1;
      break;
    case kReadFirst:
      target = 0;
      break;
    case kReadLast:
      target = static_cast<long>(ids.size()) - 1;
      break;
    case kReadIndex:
      target = index;
      break;
    default:
      return false;
  }
  // A step beyond either end fails and leaves the cursor on its record, so after kReadNext fails
  // at the last record, kReadCurrent still gives that one.
  if (target < 0 || target >= static_cast<long>(ids.size())) return false;
  current_ = ids[static_cast<size_t>(target)];
  return true;
}

void CMediaDatabase::ResetPosition() {
  std::lock_guard lock(mutex_);
  current_ = 0;
}

// Moves the cursor to the row found, so a following kReadNext goes on from there. On failure the
// cursor stays put.
bool CMediaDatabase::findBySequence(uint32_t sequence, Row& row) {
  if (!db_ || (kind_ != MediaKind::kVideo && kind_ != MediaKind::kNotify)) return false;
  const std::string sql = "SELECT rowid FROM " + table_ + " WHERE sequence = ? LIMIT 1";
  sqlite3_stmt* st = nullptr;
  int64_t id = 0;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_bind_int64(st, 1, sequence) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    id = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  if (!id || !readRow(id, row)) return false;
  current_ = id;
  return true;
}

// A download is removed through its group file, a recording as a stream file with its index file.
// Kinds without media files free nothing. A file that is refused does not stop the caller from
// deleting the record.
uint64_t CMediaDatabase::deleteFilesOf(const Row& row) {
  const MediaPlaces places = CurrentMediaPlaces();
  uint64_t freed = 0;
  const fs::path path = row.texts[1];
  if (kind_ == MediaKind::kImage) {
    DeleteMediaFile(path, places.imageFolder, {".jpg", ".jpeg"}, &freed);
  } else if (kind_ == MediaKind::kVideo) {
    if (row.values[kNum] == kVideoDownload) {
      freed += DeleteSegments(recfile::WithExtension(row.texts[1], recfile::kGroupExtension));
    } else {
      DeleteMediaFile(path, places.videoFolder, {recfile::kStreamExtension}, &freed);
      DeleteMediaFile(recfile::WithExtension(row.texts[1], recfile::kIndexExtension),
                      places.videoFolder, {recfile::kIndexExtension}, &freed);
    }
  }
  return freed;
}

// Files are deleted before their row, because the row holds the only path to them. `bytesFreed` is
// written whenever the database is open, even if the deletion fails part way.
bool CMediaDatabase::DeleteRecord(bool all, uint32_t sequence, uint64_t* bytesFreed) {
  std::lock_guard lock(mutex_);
  if (!db_) return false;
  uint64_t freed = 0;
  bool ok = true;
  if (all) {
    for (int64_t id : orderedRowIds()) {
      Row row;
      if (readRow(id, row)) freed += deleteFilesOf(row);
      if (!deleteRow(id)) {
        // Stops at the first refused row. Rows deleted before it stay deleted, and their files are
        // in the sum.
        ok = false;
        break;
      }
    }
  } else {
    // The kinds without a lookup by number delete the row under the cursor and ignore `sequence`,
    // so one must have been read first; with no current row nothing is deleted.
    Row row;
    // Video and Notify delete by sequence number: the event log deletes the row
    // the user chose, which is not the record it read last.
    const bool found = (kind_ == MediaKind::kVideo || kind_ == MediaKind::kNotify)
                           ? findBySequence(sequence, row)
                           : (current_ && readRow(current_, row));
    ok = found;
    if (found) {
      freed += deleteFilesOf(row);
      ok = deleteRow(row.rowId);
    }
  }
  current_ = 0;
  if (bytesFreed) *bytesFreed = freed;
  return ok;
}

// ---- Typed records ----

namespace {

template <typename Row>
bool setTime(Row& row, int slot, const platform::SystemTime& t) {
  return toFileTime(t, row.values[slot]);
}

}  // namespace

bool CMediaDatabase::WriteRecord(ImageRecord& r, bool append) {
  std::lock_guard lock(mutex_);
  if (kind_ != MediaKind::kImage) return false;
  Row row;
  if (!setTime(row, kTime1, r.logTime) || !setTime(row, kTime2, r.serverTime)) return false;
  // Must match the test in writeRow, which inserts under the same condition. It is kept in a
  // variable because writeRow refreshes count_, which would change the answer afterwards.
  const bool appending = append || count_ == 0;
  row.values[kSeq] = appending ? nextSequence_ : r.sequence;
  row.texts[0] = r.device;
  row.texts[1] = r.picturePath;
  if (!writeRow(row, append, 0, 0)) return false;
  // The number is used up only after the insert succeeded, so a refused write leaves no gap and
  // leaves the caller's record unchanged.
  if (appending) r.sequence = nextSequence_++;
  return true;
}

bool CMediaDatabase::WriteRecord(VideoRecord& r, bool append) {
  std::lock_guard lock(mutex_);
  if (kind_ != MediaKind::kVideo) return false;
  Row row;
  if (!setTime(row, kTime1, r.startTime)) return false;
  const bool appending = append || count_ == 0;
  // An overwrite keeps the caller's number. Since the first row is the one replaced, a number that
  // belongs to another row breaks the unique column and the write is refused.
  row.values[kSeq] = appending ? nextSequence_ : r.sequence;
  row.values[kNum] = r.kind;
  row.texts[0] = r.device;
  row.texts[1] = r.filePath;
  if (!writeRow(row, append, 0, 0)) return false;
  if (appending) r.sequence = nextSequence_++;
  return true;
}

bool CMediaDatabase::WriteRecord(NotifyRecord& r, bool append) {
  std::lock_guard lock(mutex_);
  if (kind_ != MediaKind::kNotify) return false;
  Row row;
  if (!setTime(row, kTime1, r.loggedTime) || !setTime(row, kTime2, r.deviceTime)) return false;
  const bool appending = append || count_ == 0;
  row.values[kSeq] = appending ? nextSequence_ : r.sequence;
  row.values[kNum] = r.channelMask;
  row.texts[0] = r.device;
  if (!writeRow(row, append, 0, 0)) return false;
  if (!appending) return true;
  r.sequence = nextSequence_++;
  // writeRow has just refreshed count_. In a full table the append makes kNotifyLimit + 1 rows and
  // one is dropped. The new event is stored either way, so a refused removal does not make the
  // write fail.
  if (count_ > kNotifyLimit) {
    // The oldest event goes, whichever way the database is sorted.
    const std::string sql = "SELECT rowid FROM " + table_ + " ORDER BY sequence ASC LIMIT 1";
    sqlite3_stmt* st = nullptr;
    int64_t oldest = 0;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      oldest = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    if (oldest) deleteRow(oldest);
  }
  return true;
}

bool CMediaDatabase::WriteRecord(OptionRecord& r, bool append) {
  std::lock_guard lock(mutex_);
  if (kind_ != MediaKind::kOption) return false;
  Row row;
  // Option has no sequence number, so nextSequence_ plays no part. Writing with `append` false
  // keeps a single row: the first call inserts it and later calls update it.
  row.values[kSeq] = r.optionFlags;
  row.values[kNum] = r.preTime;
  row.values[kNum2] = r.postTime;
  return writeRow(row, append, 0, 0);
}

bool CMediaDatabase::WriteRecord(PathRecord& r, bool append) {
  std::lock_guard lock(mutex_);
  if (kind_ != MediaKind::kPath) return false;
  if (r.which == 0) return true;  // nothing to write
  // A record carries one folder, so a value with both bits set is refused; two changed folders
  // take two calls.
  if (r.which != kPathImage && r.which != kPathVideo) return false;
  Row row;
  row.values[kNum] = r.which;
  row.texts[0] = r.which == kPathImage ? r.imageFolder : r.videoFolder;
  return writeRow(row, append, r.which - 1, r.which);
}

bool CMediaDatabase::ReadRecord(int navigation, int index, ImageRecord& r) {
  std::lock_guard lock(mutex_);
  Row row;
  // The order matters: position sets current_, which readRow then loads. On failure `r` is left as
  // the caller passed it.
  if (!db_ || kind_ != MediaKind::kImage || !position(navigation, index) || !readRow(current_, row))
    return false;
  r.sequence = static_cast<uint32_t>(row.values[kSeq]);
  r.logTime = fromFileTime(row.values[kTime1]);
  r.serverTime = fromFileTime(row.values[kTime2]);
  r.device = row.texts[0];
  r.picturePath = row.texts[1];
  return true;
}

namespace {

void fillNotify(NotifyRecord& r, const int64_t* values, const std::string& device) {
  r.sequence = static_cast<uint32_t>(values[kSeq]);
  r.channelMask = static_cast<uint16_t>(values[kNum]);
  r.loggedTime = fromFileTime(values[kTime1]);
  r.deviceTime = fromFileTime(values[kTime2]);
  r.device = device;
}

void fillVideo(VideoRecord& r, const int64_t* values, const std::string& device,
               const std::string& path) {
  r.sequence = static_cast<uint32_t>(values[kSeq]);
  r.kind = static_cast<uint16_t>(values[kNum]);
  r.startTime = fromFileTime(values[kTime1]);
  r.device = device;
  r.filePath = path;
}

}  // namespace

bool CMediaDatabase::ReadRecord(int navigation, int index, VideoRecord& r) {
  std::lock_guard lock(mutex_);
  Row row;
  if (!db_ || kind_ != MediaKind::kVideo || !position(navigation, index) || !readRow(current_, row))
    return false;
  fillVideo(r, row.values, row.texts[0], row.texts[1]);
  return true;
}

bool CMediaDatabase::ReadRecord(int navigation, int index, NotifyRecord& r) {
  std::lock_guard lock(mutex_);
  Row row;
  if (!db_ || kind_ != MediaKind::kNotify || !position(navigation, index) ||
      !readRow(current_, row))
    return false;
  fillNotify(r, row.values, row.texts[0]);
  return true;
}

bool CMediaDatabase::ReadRecord(int navigation, int index, OptionRecord& r) {
  std::lock_guard lock(mutex_);
  Row row;
  if (!db_ || kind_ != MediaKind::kOption || !position(navigation, index) ||
      !readRow(current_, row))
    return false;
  r.optionFlags = static_cast<uint32_t>(row.values[kSeq]);
  r.preTime = static_cast<uint16_t>(row.values[kNum]);
  r.postTime = static_cast<uint16_t>(row.values[kNum2]);
  return true;
}

bool CMediaDatabase::ReadRecord(int navigation, int index, PathRecord& r) {
  std::lock_guard lock(mutex_);
  Row row;
  if (!db_ || kind_ != MediaKind::kPath || !position(navigation, index) || !readRow(current_, row))
    return false;
  r.which = static_cast<int32_t>(row.values[kNum]);
  // Only the folder this row stands for is filled in. Reading both rows into the same record
  // therefore collects both folders, while `which` tells the last one read.
  if (r.which == kPathImage) r.imageFolder = row.texts[0];
  if (r.which == kPathVideo) r.videoFolder = row.texts[0];
  return true;
}

bool CMediaDatabase::FindBySequence(uint32_t sequence, VideoRecord& r) {
  std::lock_guard lock(mutex_);
  Row row;
  // findBySequence serves two tables, so this test keeps an event row from being read as a
  // recording.
  if (kind_ != MediaKind::kVideo || !findBySequence(sequence, row)) return false;
  fillVideo(r, row.values, row.texts[0], row.texts[1]);
  return true;
}

bool CMediaDatabase::FindBySequence(uint32_t sequence, NotifyRecord& r) {
  std::lock_guard lock(mutex_);
  Row row;
  if (kind_ != MediaKind::kNotify || !findBySequence(sequence, row)) return false;
  fillNotify(r, row.values, row.texts[0]);
  return true;
}

// ---- A damaged store ----

namespace {

// "ok" is the one answer of a sound file. Only a file that SQLite finds
// damaged (or an empty one) counts as damaged: one it cannot open or read just
// now (busy, no permission, an I/O error) is left as it is.
bool storeIsSound(const fs::path& database) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(database, ec);
  // A size that cannot be read says nothing about the content, so the file counts as sound and is
  // left in place.
  if (ec) return true;
  if (size == 0) return false;
  sqlite3* db = nullptr;
  bool sound = true;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(st);
      // The check answers with a single row "ok" or with rows that describe faults, so the first
      // row is enough.
      const auto* text = rc == SQLITE_ROW ? sqlite3_column_text(st, 0) : nullptr;
      if (text) sound = std::string_view(reinterpret_cast<const char*>(text)) == "ok";
    }
    // The low byte of an extended result code is its primary code: SQLITE_CORRUPT_VTAB is 267, and
    // 267 & 0xFF gives 11, SQLITE_CORRUPT.
    const int primary = (rc == SQLITE_OK || rc == SQLITE_ROW) ? SQLITE_OK : (rc & 0xFF);
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) sound = false;
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(db);
  return sound;
}

// The time in a name the program gave, "YYYYMMDDhhmmss..."; false for another.
bool timeOfName(const std::string& stem, platform::SystemTime& t) {
  if (stem.size() < 14) return false;
  // std::stoi throws on text without digits. The stems passed in have matched a pattern that
  // begins with at least 14 digits, and a new caller must ensure the same.
  auto num = [&](size_t at, size_t len) { return std::stoi(stem.substr(at, len)); };
  t = platform::SystemTime{};
  t.wYear = static_cast<uint16_t>(num(0, 4));
  t.wMonth = static_cast<uint16_t>(num(4, 2));
  t.wDay = static_cast<uint16_t>(num(6, 2));
  t.wHour = static_cast<uint16_t>(num(8, 2));
  t.wMinute = static_cast<uint16_t>(num(10, 2));
  t.wSecond = static_cast<uint16_t>(num(12, 2));
  int64_t seconds = 0;
  // The seconds are thrown away; the conversion is called only to learn whether the fields make an
  // acceptable time.
  return platform::toUnixSeconds(t, seconds);
}

}  // namespace

// Returns the name of the copy, or an empty path when nothing was replaced. It must run before the
// store is opened elsewhere: a connection already open would go on using the renamed file. Records
// that could not be copied over are only warned about.
fs::path SetAsideDamagedStore(const fs::path& database) {
  std::error_code ec;
  if (database.empty() || !fs::exists(database, ec) || storeIsSound(database)) return {};
  const fs::path aside = DamagedCopyName(database);
  fs::rename(database, aside, ec);
  if (ec) return {};
  // A journal left beside the store belongs to the damaged file: beside the
  // fresh one SQLite would play it back into it.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    fs::path journal = database, journalAside = aside;
    journal += suffix;
    journalAside += suffix;
    // The suffix is put on the copy's name as well, because SQLite looks for a journal under the
    // database's own name and may need it when the copy is attached below.
    if (fs::exists(journal, ec)) fs::rename(journal, journalAside, ec);
  }
  Warn("%s failed its integrity check; kept as %s", database.c_str(), aside.c_str());

  // The fresh store with every table, then whatever still reads whole of the
  // old one: a table with a damaged page fails its copy and stays empty.
  MediaPlaces places = CurrentMediaPlaces();
  const MediaPlaces before = places;
  places.database = database;
  // Open takes its file from the shared places, so they point at this store during the loop and
  // are put back after it. A change made by another thread in between would be undone.
  SetMediaPlaces(places);
  for (const Schema& schema : kSchemas) {
    CMediaDatabase table;
    // Opening is enough to create the table. It is still empty, so no clean-up runs here; the
    // copied records get theirs at the next ordinary opening.
    table.Open(schema.table, false);
  }
  SetMediaPlaces(before);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* attach = nullptr;
    const std::string from = aside.string();
    bool attached =
        sqlite3_prepare_v2(db, "ATTACH DATABASE ? AS damaged", -1, &attach, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(attach, 1, from.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_step(attach) == SQLITE_DONE;
    sqlite3_finalize(attach);
    for (const Schema& schema : kSchemas) {
      if (!attached) break;
      // Copies by column position, which works because both tables list their columns in slot
      // order. Each table is a statement of its own, so one failure does not undo the others.
      const std::string copy = std::string("INSERT INTO main.") + schema.table +
                               " SELECT * FROM damaged." + schema.table;
      if (sqlite3_exec(db, copy.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        Warn("%s: the records of %s could not be read", aside.c_str(), schema.table);
    }
    if (attached) sqlite3_exec(db, "DETACH DATABASE damaged", nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(db);
  return aside;
}

// Works in four steps: note the files that have records, scan the folders, sort the finds by name,
// append them. Both databases must be open on their own kinds, or the reads find nothing and the
// writes are refused.
int AddMissingMediaRecords(CMediaDatabase& images, CMediaDatabase& videos,
                           const std::vector<fs::path>& imageFolders,
                           const std::vector<fs::path>& videoFolders) {
  // Where a file really lies: a record keeps the path it was written with,
  // and a folder may be named through a link or with a trailing separator.
  auto key = [](const fs::path& p) {
    std::error_code ec;
    // weakly_canonical resolves the part that exists and keeps the rest, so a record whose file is
    // away still gets a usable key.
    const fs::path real = fs::weakly_canonical(p, ec);
    return (ec ? p.lexically_normal() : real).string();
  };
  std::unordered_set<std::string> known;
  {
    ImageRecord r;
    images.ResetPosition();
    for (bool ok = images.ReadRecord(kReadFirst, 0, r); ok; ok = images.ReadRecord(kReadNext, 0, r))
      known.insert(key(r.picturePath));
    // Leaves the cursor unset after the walk, so the next user of the object does not start at the
    // last record.
    images.ResetPosition();
    VideoRecord v;
    videos.ResetPosition();
    for (bool ok = videos.ReadRecord(kReadFirst, 0, v); ok; ok = videos.ReadRecord(kReadNext, 0, v))
      known.insert(key(v.filePath));
    videos.ResetPosition();
  }
  struct Found {
    std::string stem;  // sorts by time
    fs::path path;
    bool image;
    uint16_t kind;
  };
  std::vector<Found> found;
  static const std::regex kSnapshot(R"(^[0-9]{14,}_[0-9]+(-[0-9]+)?$)");
  static const std::regex kRecording(R"(^[0-9]{14,}_[0-9]+(_[0-9]+)?$)");
  static const std::regex kDownload(R"(^[0-9]{14,}(\([0-9]+\))?$)");
  // A name such as "..._1" fits both this pattern and kRecording. Only the group file named by the
  // first capture tells a download's segment from a recording.
  static const std::regex kSegment(R"(^([0-9]{14,}(\([0-9]+\))?)_[0-9]+$)");
  auto scan = [&](const fs::path& folder, bool image) {
    std::error_code ec;
    // With the error code passed in, a folder that cannot be opened yields no entries instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const fs::path& path = entry.path();
      // is_regular_file follows links, so links need the second test to be left out.
      if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
      const std::string stem = path.stem().string();
      const std::string ext = path.extension().string();
      // Seen once is enough: the same folder may be reached by two names.
      if (!known.insert(key(path)).second) continue;
      if (image) {
        if (equalsNoCase(ext, ".jpg") && std::regex_match(stem, kSnapshot))
          found.push_back({stem, path, true, 0});
        continue;
      }
      // A record for a smaller file would not last: the next opening would remove it together with
      // its files.
      if (!equalsNoCase(ext, ".qmx") || fs::file_size(path, ec) < kSmallestRecording) continue;
      std::smatch segment;
      fs::path group = path;
      // replace_extension changes `group` in place, from the stream's name to the group file's.
      // Bare digits without a group file fit neither pattern below, so such a file gets no record.
      if (std::regex_match(stem, kDownload) && fs::exists(group.replace_extension(".grp"), ec)) {
        found.push_back({stem, path, false, kVideoDownload});
      } else if (std::regex_match(stem, segment, kSegment) &&
                 fs::exists(folder / (segment[1].str() + ".grp"), ec)) {
        continue;  // a later segment of a download: its first file carries the record
      } else if (std::regex_match(stem, kRecording)) {
        found.push_back({stem, path, false, kVideoRecording});
      }
    }
  };
  std::vector<std::string> scanned;
  for (const auto* folders : {&imageFolders, &videoFolders})
    for (const fs::path& folder : *folders) {
      if (folder.empty() || std::find(scanned.begin(), scanned.end(), key(folder)) != scanned.end())
        continue;
      scanned.push_back(key(folder));
      // The address tells which of the two lists is being walked, and so which kind of file to
      // look for.
      scan(folder, folders == &imageFolders);
    }
  // Sequence numbers are given in the order of writing, so sorting first makes the added records
  // follow their times.
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.stem < b.stem; });
  int added = 0;
  for (const Found& f : found) {
    platform::SystemTime t;
    if (!timeOfName(f.stem, t)) continue;
    if (f.image) {
      // The frame's device time is not in the picture; the local time stands in.
      ImageRecord r{0, t, t, "", f.path.string()};
      // The zero sequence is a placeholder that WriteRecord fills in. The device stays empty
      // because the file name does not hold it, and a refused write is not counted.
      if (images.WriteRecord(r, true)) ++added;
    } else {
      VideoRecord r{0, f.kind, t, "", f.path.string()};
      if (videos.WriteRecord(r, true)) ++added;
    }
  }
  return added;
}

}  // namespace shell
