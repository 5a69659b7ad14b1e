// The family block of family-2 recorders and the holder that carries it: what
// the recorder's device-information answer says about its attached serial
// devices and versions.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "streamcore/protocol/base/family_holder.h"
#include "streamcore/protocol/base/live_reader.h"

namespace streamcore {

inline constexpr int kDvrMasterPlaces = 2;
inline constexpr int kDvrSlavePlaces = 16;

// One serial device on the recorder's bus.
struct DvrDeviceEntry {
  uint8_t bType;  // device protocol code
  uint8_t bId;    // bus address
  uint32_t dwBaudRate;
};

struct DvrFamilyConfig {
  int32_t nLifeTime;
  uint8_t bMasterCount;  // at most kDvrMasterPlaces
  DvrDeviceEntry aMaster[kDvrMasterPlaces];
  uint8_t bSlaveCount;  // at most kDvrSlavePlaces
  DvrDeviceEntry aSlave[kDvrSlavePlaces];
  char chBootVersion[20];
  char chPartVersion[20];
  char chFpgaVersion[20];
  uint8_t bMultiChannel;
};

class DvrMediaDataHolder : public FamilyMediaDataHolder<DvrFamilyConfig> {
 public:
  // Copies the other holder's family block (the record moves with CopyFrom).
  int CopyFamily(const DvrMediaDataHolder& other);

  // Serialises the read-modify-write of the recorder's configuration blocks. A
  // request works on a copy of its channel that shares the channel's lock, so
  // two requests on one recorder never both rewrite a block from the same
  // reading; the copy keeps the lock alive should the channel go meanwhile.
  std::shared_ptr<std::mutex> pConfigLock = std::make_shared<std::mutex>();
};

}  // namespace streamcore
