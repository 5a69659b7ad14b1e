// The channel list of the session manager: a linked list in insertion order
// (a new channel goes second) and a table by channel number 1-256. The list
// owns its channels.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "streamcore/live/live_channel.h"

namespace live {

class LiveReaderList {
 public:
  static constexpr int kMaxChannels = 256;

  LiveReaderList() = default;
  ~LiveReaderList() { RemoveAll(); }
  LiveReaderList(const LiveReaderList&) = delete;
  LiveReaderList& operator=(const LiveReaderList&) = delete;

  // Takes ownership on success. A positive nListNumber asks for that number; 0
  // takes the first free one and writes it back. On refusal (number taken, list
  // full, number out of range) the channel is handed back in `channel`.
  bool Add(std::unique_ptr<LiveChannel>& channel);
  // Writes the first free number 1-256 when *number lies in 0-256.
  bool GetFreeNumber(int* number) const;
  LiveChannel* Find(int number) const;
  // Unlinks and deletes the channel.
  bool Remove(LiveChannel* channel);
  void RemoveAll();

  uint32_t total() const { return m_dwTotal; }
  LiveChannel* head() const { return head_; }

 private:
  mutable std::mutex tableLock_;
  // Read without the table lock by the network thread's idle check.
  std::atomic<uint32_t> m_dwTotal{0};
  LiveChannel* head_ = nullptr;
  std::array<LiveChannel*, kMaxChannels + 1> table_{};
};

}  // namespace live
