// The holder of a channel of one of the older families: the common holder plus
// the family's configuration block, which the family's login fills and the key
// and PTZ senders read.
#pragma once

#include <memory>
#include <new>

#include "streamcore/protocol/base/live_reader.h"

namespace streamcore {

template <typename Config>
class FamilyMediaDataHolder : public MediaDataHolder {
 public:
  // The record as the base makes it, then the family block, zeroed.
  int Alloc() override {
    if (MediaDataHolder::Alloc() != 1) return 0;
    if (!pFamilyConfig) {
      pFamilyConfig.reset(new (std::nothrow) Config());
      if (!pFamilyConfig) return 0;
    }
    return 1;
  }
  int Clear() override {
    MediaDataHolder::Clear();
    if (pFamilyConfig) *pFamilyConfig = Config{};
    return 1;
  }

  std::unique_ptr<Config> pFamilyConfig;
};

}  // namespace streamcore
