/*
 * Copies a family block between holders; a source without one counts as success and changes
 * nothing.
 */
#include "streamcore/protocol/dvr/dvr_holder.h"

#include <new>

namespace streamcore {

int DvrMediaDataHolder::CopyFamily(const DvrMediaDataHolder& other) {
  if (!other.pFamilyConfig) return 1;
  if (Alloc() != 1) return 0;
  *pFamilyConfig = *other.pFamilyConfig;
  return 1;
}

}  // namespace streamcore
