#include "app/shell/wave_file.h"

namespace common {

void PlayWaveFile(WavPlayer*& slot, const char16_t* path) {
  if (slot) {
    WavPlayer_Close(slot);
    slot = nullptr;
  }
  if (path) slot = WavPlayer_Open(path, 0);
}

}  // namespace common
