// The family-2 recorder's answer to "/Getdeviceinfo.cgi": items of a key, "=",
// a value and ";" that name the attached serial devices, the versions, the video
// system and the user's level.
#pragma once

#include <cstddef>

#include "streamcore/protocol/dvr/dvr_holder.h"

namespace streamcore {

// Reads the answer into the family block and the record (dwLegacyUserLevel,
// bVideoSystem). Uses the record's chProductId, chFirmwareVersion and
// dwInfFlags. Returns 1.
int ParseDvrDeviceInfo(const char* text, size_t length, MediaDataRec& rec, DvrFamilyConfig& cfg);

}  // namespace streamcore
