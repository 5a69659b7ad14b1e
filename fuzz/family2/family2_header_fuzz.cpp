// The family-2 frame header and device-information answer, on any bytes.
#include <cstdint>
#include <cstring>

#include "streamcore/protocol/dvr/dvr_device_info.h"
#include "streamcore/protocol/dvr/dvr_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  streamcore::MediaDataRec rec;
  if (streamcore::ParseDvrHeader2(data, size, rec) == 1) {
    // A parsed header always lies within the bytes held and its record within
    // the receive area.
    if (rec.wHdrLength > size || rec.dwHdrRecordLen > streamcore::kVideoRecvArea ||
        rec.dwHdrRecordLen < rec.wHdrLength)
      __builtin_trap();
  }
  streamcore::DvrFamilyConfig cfg{};
  streamcore::ParseDvrDeviceInfo(reinterpret_cast<const char*>(data), size, rec, cfg);
  if (cfg.bMasterCount > streamcore::kDvrMasterPlaces ||
      cfg.bSlaveCount > streamcore::kDvrSlavePlaces)
    __builtin_trap();
  if (strnlen(cfg.chBootVersion, sizeof cfg.chBootVersion) == sizeof cfg.chBootVersion)
    __builtin_trap();
  return 0;
}
