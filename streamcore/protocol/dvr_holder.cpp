#include "streamcore/protocol/dvr_holder.h"

#include <new>

namespace streamcore {

int DvrMediaDataHolder::Alloc() {
  if (MediaDataHolder::Alloc() != 1) return 0;
  if (!pFamilyConfig) {
    pFamilyConfig.reset(new (std::nothrow) DvrFamilyConfig());
    if (!pFamilyConfig) return 0;
  }
  return 1;
}

int DvrMediaDataHolder::Clear() {
  MediaDataHolder::Clear();
  if (pFamilyConfig) *pFamilyConfig = DvrFamilyConfig{};
  return 1;
}

int DvrMediaDataHolder::CopyFamily(const DvrMediaDataHolder& other) {
  if (!other.pFamilyConfig) return 1;
  if (Alloc() != 1) return 0;
  *pFamilyConfig = *other.pFamilyConfig;
  return 1;
}

}  // namespace streamcore
