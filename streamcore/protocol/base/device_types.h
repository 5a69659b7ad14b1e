// What the device type learned at login says about a device: its protocol
// family, default source counts, stream format and the product tables that turn
// a login answer's Product-ID and Product-ID-Minor into a type.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/device_types.h"
#include "streamcore/protocol/base/live_reader.h"

namespace streamcore {

struct ProductTypeRow {
  const char* code;  // up to 63 characters
  int16_t type;
};

// Consulted for Product-ID "560" (whole-text match), "467" and "41X" (the minor
// code begins with the row's code).
std::span<const ProductTypeRow> MainProductTypeTable();
std::span<const ProductTypeRow> ProductTypeTable467();
std::span<const ProductTypeRow> ProductTypeTable41X();

// Device types with a rule of their own.
// Given by the caller: a family-3 recorder, logged in without the HTTP login.
inline constexpr uint16_t kDeviceTypeBinaryGiven = 3;
// What a current device is taken for when the login did not learn more.
inline constexpr uint16_t kDeviceTypeCurrent = 17;
inline constexpr uint16_t kDeviceTypeQuadView = common::kDeviceTypeQuadView;
// Its MPEG-4 pictures hold two fields.
inline constexpr uint16_t kDeviceTypeFieldPairMpeg4 = 35;
// Has no configuration to read, streams under ".../ch1", and its pictures
// name no sub-channel.
inline constexpr uint16_t kDeviceTypeSingleStream = 54;
// Given by the caller: a current device, logged in without the HTTP login and
// asked for H.264 with G.711 mu-law.
inline constexpr uint16_t kDeviceTypeUnannounced = 0xFFFF;
// The family-2 recorder with 704-wide pictures and its own colour record.
inline constexpr uint16_t kDeviceTypeWideRecorder = 2;
// The family-2 recorder that names its session "SessionID", puts the family-1
// header on its video and has the "MPEG4" configuration category.
inline constexpr uint16_t kDeviceTypeSessionIdRecorder = 16;
// Takes talk-back silence in blocks of half the usual size.
inline constexpr uint16_t kDeviceTypeHalfSilence = 23;

ProtocolFamily GetProtocolFamily(uint32_t deviceType);
// The legacy devices (families 1-3): no RTSP, 24-bit pictures.
int IsLegacyDeviceType(uint32_t deviceType);
// Channels of a multi-channel recorder's stream (16, 8 or 4); 0 for others.
int ChannelGroupSize(uint32_t deviceType);
// Whose H.264 pictures are whole frames even when the device calls its format
// "H.264" (the name that otherwise means two fields per picture).
int HasWholeFrameH264(uint32_t deviceType);
// Cameras whose older firmware stamps no device time into the stream.
int StampsNoDeviceTime(uint32_t deviceType, const char* firmwareVersion);
int GetVideoSourceCount(uint32_t deviceType);
int GetAudioSourceCount(uint32_t deviceType);
int HasAudioWithoutSources(uint32_t deviceType);
int IsSingleCameraType(uint32_t deviceType);
int DefaultsToH264(uint32_t deviceType);
// Family-2 recorders whose stream time counts 5 ms steps and whose device
// information asks for the cookie (types 2, 7-9).
int IsCookieRecorderType(uint32_t deviceType);
// Family-2 recorders whose packet prefix gives the whole packet's length
// (types 14-16).
int HasWholePacketLength(uint32_t deviceType);

// The device type for a login answer's Product-ID and Product-ID-Minor.
uint16_t DeviceTypeFromProduct(std::string_view productId, std::string_view productIdMinor);

// Codes of resolution and quality names (prefix, case ignored); 255 when unknown.
uint8_t ResolutionFromName(std::string_view text);
uint8_t QualityFromName(std::string_view text);

// Case-insensitive helpers shared by the answer parsers.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool EqualsNoCase(std::string_view a, std::string_view b);
// Position of `needle` in `haystack`, case ignored; npos when absent.
size_t FindNoCase(std::string_view haystack, std::string_view needle);

}  // namespace streamcore
