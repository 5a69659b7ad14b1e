// The family-2 recorder's block and command requests: a configuration block read
// with "/GetSysCfg.cgi" or written whole with "/SetSysCfg.cgi", and the few
// commands of their own (colour, disks, playback search).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/time/time.h"
#include "streamcore/protocol/base/live_reader.h"
#include "streamcore/protocol/dvr/dvr_blocks.h"

namespace streamcore {

// Answer buffer of a block read; the largest answer is the "ALL" read.
inline constexpr uint32_t kDvrBlockAnswer = 25000;
inline constexpr uint32_t kDvrTimeoutSec = 15;

// The request indexes beside the blocks.
inline constexpr int kDvrColor = 10;           // "/GetColor.cgi", "/SetColor.cgi"
inline constexpr int kDvrHdd = 24;             // "/GetDvrHDD.cgi"
inline constexpr int kDvrSearchPlay = 41;      // "/SearchPlayBack.cgi"
inline constexpr uint32_t kDvrHddAnswer = 33;  // 32-byte disk bit set and one byte

// Record of a colour read or write: three bytes in this order.
struct DvrColorRecord {
  int8_t brightness;  // -128..127 around the recorder's 128
  uint8_t contrast;
  int8_t hue;
};
static_assert(sizeof(DvrColorRecord) == 3);

// Record of a playback search.
struct DvrSearchRecord {
  platform::SystemTime stStart;
  int32_t nTimeSearch;  // non-zero: by time; 0: by event
  int32_t nHddNum;      // 256: every disk
  int32_t nChannel;
  int32_t nEventType;
};

class DvrCommandTranslator : public CommandTranslator {
 public:
  // Reads block or status `index` into `record`. `size` is the record's capacity
  // in and the answer's length out. 1, or 0 when the request fails or the answer
  // does not fit the record (the record and size are then untouched).
  int SendRequest(MediaDataHolder& holder, int index, void* record, uint32_t* size) override;
  // Writes block `index` whole (`size` bytes), or sends the command of a colour
  // or playback-search record. 1, or 0 when the request fails.
  int ParseAnswer(MediaDataHolder& holder, int index, const void* record, uint32_t size) override;

  // The INF and SYSTEM blocks as read at login (all zero when not read).
  DvrInfBlock inf{};
  DvrSystemBlock system{};
};

// "KEY=value" items separated by ";" (and line ends), keys compared without
// regard to case: the answers of the recorder's text commands.
class DvrTextItems {
 public:
  explicit DvrTextItems(std::string_view text);
  std::optional<std::string_view> value(std::string_view key) const;
  std::optional<long> number(std::string_view key) const;

 private:
  std::vector<std::pair<std::string_view, std::string_view>> items_;
};

}  // namespace streamcore
