// The key tables of the PTZ panel and the recorder-key panel.
#pragma once

#include <array>

namespace live {

struct DesignPlace {
  int left, top, width, height;
};

struct KeyEntry {
  int id;
  int code;    // the remote-control or PTZ command number
  int frames;  // 3: normal, highlighted, disabled; 2: normal, highlighted
  const char* label;
  DesignPlace portrait;   // panel wider than tall
  DesignPlace landscape;  // panel not wider than tall
};

extern const std::array<KeyEntry, 37> kPtzKeyTable;
extern const std::array<KeyEntry, 43> kRecorderKeyTable;
const KeyEntry* FindKey(int id);

}  // namespace live
