// What the device type learned at login says about a device: its protocol
// family, default source counts, stream format and the product tables that turn
// a login answer's Product-ID and Product-ID-Minor into a type.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "streamcore/protocol/live_reader.h"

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

ProtocolFamily GetProtocolFamily(uint32_t deviceType);
int GetVideoSourceCount(uint32_t deviceType);
int GetAudioSourceCount(uint32_t deviceType);
int HasAudioWithoutSources(uint32_t deviceType);
int IsSingleCameraType(uint32_t deviceType);
int DefaultsToH264(uint32_t deviceType);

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
