// Status texts: the newline-separated key=value reports of devices and of the
// protocol libraries (events, log and search pages, download progress, channel
// titles) turned into fixed records. Replayhub compiles this same source.
#pragma once

#include <cstdint>

namespace statustext {

// Record kinds of ParseStatusText.
inline constexpr int kDownloadInfo = 1;   // DownloadInfo
inline constexpr int kRepairPercent = 2;  // int32_t
inline constexpr int kDeviceEvent = 3;    // DeviceEventRecord
inline constexpr int kPathMatch = 4;      // char path[], may be rewritten
inline constexpr int kLogList = 5;        // LogList (entries appended)
inline constexpr int kSearchList = 6;     // NetworkBkList (entries appended)
inline constexpr int kTitles = 7;         // char[16][64]

// Returns the status code the text reported (types 1 and 2), 7 for a type-4 path
// match, 0 when nothing was recognised. Only fields of recognised keys are
// written; a null or empty text writes nothing.
int ParseStatusText(const char* text, char separator, int type, void* out);

// 1 when the text with its terminator fits `capacity` UTF-16 units (then written).
int Utf8ToWide(const char* utf8, char16_t* out, unsigned capacity);
// 1 when the text fits `size` bytes of the 8-bit code page (then written with its
// terminator); 0 for an empty text or one that does not fit (out unchanged).
int Utf8ToAnsi(const char* utf8, char* out, int size);

}  // namespace statustext

struct NetworkBkEntry;
struct NetworkBkList;

namespace statustext {

// Search-list entries are built the same way from status texts and from CGI
// answers. Appends a zeroed entry at the list's tail; null when out of memory.
NetworkBkEntry* appendSearchEntry(NetworkBkList& list);
// Reads "kind channel yyyy/mm/dd hh:mm:ss"; what the line does not supply stays.
void readSearchEntry(const char* line, NetworkBkEntry& entry);

}  // namespace statustext
