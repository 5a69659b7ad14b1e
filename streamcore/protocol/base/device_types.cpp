/*
 * Maps the product strings of a login answer to a numeric device type, then answers questions
 * about that number: protocol family, source counts, audio and H.264 traits. DeviceTypeFromProduct
 * does the mapping from the constant tables at the top; the other type functions take the number
 * and test it against literal lists and ranges or the predicates of common/device_types.h. Nothing
 * here keeps state, so calls may come in any order. A type number has to agree across tables,
 * ranges and shared predicates, so a new type means checking each of them.
 */
#include "streamcore/protocol/base/device_types.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <initializer_list>

#include "common/device_types.h"

namespace streamcore {

namespace {

// Searched by whole minor code, so "893" and "893P" can stand in either order. Under a prefix
// search the earlier "893" would also claim "893P". Different codes may share a type, as "436" and
// "544" do with 39.
constexpr ProductTypeRow kMainTable[] = {
    {"537", 18},    {"895", 19},    {"893", 20},    {"856", 24},    {"164", 25},    {"428", 32},
    {"VK5083", 30}, {"VK3951", 28}, {"VK2706", 29}, {"195", 31},    {"569", 27},    {"562", 26},
    {"560", 17},    {"893P", 21},   {"198", 34},    {"194R", 36},   {"197R", 37},   {"464", 35},
    {"951", 38},    {"436", 39},    {"544", 39},    {"439", 40},    {"543", 40},    {"546", 41},
    {"549", 42},    {"540", 43},    {"548", 44},    {"542", 45},    {"541", 46},    {"545", 47},
    {"814", 48},    {"816", 49},    {"926", 50},    {"920", 51},    {"430H", 52},   {"431H", 53},
    {"185", 54},    {"810", 55},    {"812", 56},    {"136", 57},    {"853", 59},    {"169", 60},
    {"817", 61},    {"425", 62},    {"587", 33},    {"QMR416", 63}, {"QMR498", 64}, {"410", 65},
    {"816R", 66},   {"492", 67},    {"814R", 68},   {"542R", 70},   {"547", 75},    {"545R", 76},
    {"417", 77},    {"542G", 78},   {"QMT835", 79}, {"813", 80},    {"810R", 81},   {"839", 82},
};
static_assert(std::size(kMainTable) == 60);

constexpr ProductTypeRow kTable467[] = {{"467", 22}, {"469", 23}};
constexpr ProductTypeRow kTable41X[] = {{"472", 71}, {"475", 69}, {"478", 58},
                                        {"470", 72}, {"473", 73}, {"479", 74}};

// Product-IDs that fix the type by themselves.
struct FixedProduct {
  const char* id;
  uint16_t type;
};
// These types cover 1 to 16 except 3, which the caller gives, so a product found here is also one
// that IsLegacyDeviceType accepts.
constexpr FixedProduct kFixedProducts[] = {
    {"842", 1},   {"5719", 4},  {"5789", 5},  {"5739", 6},    {"847K", 2},  {"860Z", 2},
    {"521K", 9},  {"527K", 8},  {"529K", 7},  {"862Z", 13},   {"864Z", 12}, {"869Z", 11},
    {"863Z", 10}, {"572N", 14}, {"572Z", 15}, {"6KT PM", 16},
};

bool in(uint32_t v, std::initializer_list<uint32_t> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}
bool inRange(uint32_t v, uint32_t lo, uint32_t hi) {
  return v >= lo && v <= hi;
}

int lower(char c) {
  // The cast is needed because std::tolower is undefined for negative values other than EOF, which
  // a plain char above 127 can become.
  return std::tolower(static_cast<unsigned char>(c));
}

// The first row whose code begins the minor wins, so a code that extends another would have to
// come before it.
uint16_t fromPrefixTable(std::span<const ProductTypeRow> table, std::string_view minor,
                         uint16_t fallback) {
  for (const ProductTypeRow& row : table) {
    if (StartsWithNoCase(minor, row.code)) return static_cast<uint16_t>(row.type);
  }
  return fallback;
}

struct NamedCode {
  const char* name;
  uint8_t code;
};

// Text after the name is ignored: "Normal mode" matches "NORMAL". 255 marks no match, so no name
// may use it as its code.
uint8_t codeFromPrefix(std::string_view text, std::span<const NamedCode> names) {
  for (const NamedCode& n : names) {
    if (StartsWithNoCase(text, n.name)) return n.code;
  }
  return 255;
}

}  // namespace

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  // Keeps text[i] in range in the loop below. An empty prefix matches any text.
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithNoCase(a, b);
}

size_t FindNoCase(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  if (haystack.size() < needle.size()) return std::string_view::npos;
  // The bound is written as a sum because the sizes are unsigned. Finding "def" in "abcDEF" tries
  // i = 0 to 3 and returns 3.
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (StartsWithNoCase(haystack.substr(i), needle)) return i;
  }
  return std::string_view::npos;
}

std::span<const ProductTypeRow> MainProductTypeTable() {
  return kMainTable;
}
std::span<const ProductTypeRow> ProductTypeTable467() {
  return kTable467;
}
std::span<const ProductTypeRow> ProductTypeTable41X() {
  return kTable41X;
}

// The first matching test decides, so the order matters for any type that two tests accept. A type
// that none accepts falls to FAMILY_CGI.
ProtocolFamily GetProtocolFamily(uint32_t t) {
  if (in(t, {1, 4, 5, 6})) return FAMILY_SERVER;
  if (common::IsOlderFamilyRecorderType(t)) return FAMILY_DVR;
  if (in(t, {3, 10, 11, 12, 13})) return FAMILY_BINARY;
  if (common::IsMultiChannelStreamType(t)) return FAMILY_CGI_MULTI;
  return FAMILY_CGI;
}

int IsLegacyDeviceType(uint32_t t) {
  return inRange(t, 1, 16) ? 1 : 0;
}

int ChannelGroupSize(uint32_t t) {
  return GetProtocolFamily(t) == FAMILY_CGI_MULTI ? GetVideoSourceCount(t) : 0;
}

int HasWholeFrameH264(uint32_t t) {
  return (t == 34 || t == 38 || inRange(t, 41, 44)) ? 1 : 0;
}

int StampsNoDeviceTime(uint32_t t, const char* firmwareVersion) {
  // The version is compared as text, not as a number: "1041" gives 1, "1042" gives 0. It is read
  // only for types 22 and 23, and must then be a terminated string.
  return (t == 22 || t == 23) && std::strcmp(firmwareVersion, "1042") < 0 ? 1 : 0;
}

// The source counts are the shared device-type tables' (common/device_types.h).
int GetVideoSourceCount(uint32_t t) {
  if (common::HasFourVideoInputs(t)) return 4;
  if (common::HasEightVideoInputs(t)) return 8;
  if (common::HasSixteenVideoInputs(t)) return 16;
  return 1;
}

int GetAudioSourceCount(uint32_t t) {
  if (common::HasOneAudioInput(t)) return 1;
  if (common::HasTwoAudioInputs(t)) return 2;
  if (common::HasFourAudioInputs(t)) return 4;
  return 0;
}

int HasAudioWithoutSources(uint32_t t) {
  return in(t, {34, 38, 42, 43, 44, 57}) ? 1 : 0;
}

int IsSingleCameraType(uint32_t t) {
  return common::IsSingleChannelType(t);
}

int IsCookieRecorderType(uint32_t deviceType) {
  return deviceType == kDeviceTypeWideRecorder || common::IsLegacyRecorderType(deviceType);
}

int HasWholePacketLength(uint32_t deviceType) {
  return deviceType >= 14 && deviceType <= kDeviceTypeSessionIdRecorder;
}

// The gaps are deliberate cases of 0: 36, 37, 39, 40, 46, 47 and 52 to 54. Types above 82 also
// give 0, so a higher number must be added here to default to H.264.
int DefaultsToH264(uint32_t t) {
  return (inRange(t, 32, 35) || t == 38 || inRange(t, 41, 45) || inRange(t, 48, 51) ||
          inRange(t, 55, 82))
             ? 1
             : 0;
}

// The id must match exactly, case included, while the minor ignores case. "560" with "893p" gives
// 21, "467" with "469X" gives 23, and "467" with an unlisted minor gives 22. For a fixed product
// the minor is not looked at, and an unknown id gives kDeviceTypeCurrent.
uint16_t DeviceTypeFromProduct(std::string_view id, std::string_view minor) {
  if (id == "560") {
    for (const ProductTypeRow& row : kMainTable) {
      if (EqualsNoCase(minor, row.code)) return static_cast<uint16_t>(row.type);
    }
    return kDeviceTypeCurrent;
  }
  for (const FixedProduct& p : kFixedProducts) {
    if (id == p.id) return p.type;
  }
  if (id == "467") return fromPrefixTable(kTable467, minor, 22);
  if (id == "41X") return fromPrefixTable(kTable41X, minor, kDeviceTypeCurrent);
  return kDeviceTypeCurrent;
}

uint8_t ResolutionFromName(std::string_view text) {
  // Order matters: "4CIF" before "CIF", "SXVGA" before "SXGA".
  static constexpr NamedCode kNames[] = {
      {"4CIF", 3},  {"CIF", 2},  {"VGA", 1},  {"QVGA", 0}, {"720P", 5},
      {"SXVGA", 6}, {"SXGA", 7}, {"WXGA", 8}, {"4CGA", 9}, {"CGA", 10},
  };
  return codeFromPrefix(text, kNames);
}

// 0 is a valid result ("BEST"), so callers must test for 255 rather than zero to detect an unknown
// name.
uint8_t QualityFromName(std::string_view text) {
  static constexpr NamedCode kNames[] = {{"BEST", 0}, {"HIGH", 1}, {"NORMAL", 2}, {"BASIC", 3}};
  return codeFromPrefix(text, kNames);
}

}  // namespace streamcore
