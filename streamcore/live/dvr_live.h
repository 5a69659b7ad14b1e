// The live session manager: the channel list, the network thread that reads
// every channel, the compose thread that delivers frames and pictures, the ring
// between them and the decoder tables. One object per process.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/sync/sync.h"
#include "platform/thread/thread.h"
#include "streamcore/live/compose_ring.h"
#include "streamcore/live/decoder_table.h"
#include "streamcore/live/live_reader_list.h"
#include "streamcore/streamcore.h"

namespace live {

inline constexpr uint32_t kImageBufferBytes = 0x3C0000;
inline constexpr uint32_t kAudioBufferBytes = 8192;
inline constexpr uint32_t kListLockWaitMs = 50000;

}  // namespace live

// Global, as the LiveContext names it.
class CDVRLive {
 public:
  using LiveChannel = live::LiveChannel;
  using ComposeSlot = live::ComposeSlot;
  using LiveReaderList = live::LiveReaderList;
  using DecoderTable = live::DecoderTable;
  using SocketSet = live::SocketSet;
  explicit CDVRLive(LiveContext* context);
  virtual ~CDVRLive();
  CDVRLive(const CDVRLive&) = delete;
  CDVRLive& operator=(const CDVRLive&) = delete;

  // Puts the channel under construction into the list under `number` (0 = the
  // first free one; the number is written back) and starts the threads.
  // 1, or 0 when the lock is not obtained, the number is taken or the list is
  // full; the channel is then deleted.
  int Run(int* number, std::unique_ptr<LiveChannel> channel);

  bool StartThreads();
  // True when both threads ended in time. A thread that did not is left running
  // on its own; the object must then outlive it (see QMX_Exit).
  bool StopThreads();
  // Asks the compose thread to delete a channel's decoders: 1 done, 0 time-out,
  // -1 stop event.
  int DeleteChannelDecoders(int channel);

  // The session list lock: waits also end on the stop event.
  enum class LockResult { Taken, Stopped, TimedOut };
  LockResult LockList(uint32_t timeoutMs = live::kListLockWaitMs);
  void UnlockList();

  // Hands a channel's ready frame to the compose thread (network thread, list
  // lock held). 1 done or nothing to do, -1 stopped while waiting for a slot.
  int Render(LiveChannel& channel);
  // One step of the compose thread: 1 slot served, 0 decoder-delete request
  // served, -1 stop.
  int ComposeProcess(int threadIndex);
  // One pass of the network thread: false when the thread should end.
  bool NetworkPass();

  LiveReaderList m_LiveReaderList;
  QMX_CALLBACKS m_Callbacks{};
  LiveContext* m_pLiveContext;
  platform::Event m_hStopEvent{true, false};
  platform::Event m_hListNotEmptyEvent{true, false};

  // The compose thread's delivery of one slot (public for tests).
  int Live_GetBitsImage(const ComposeSlot& slot);
  int QMX_GetBitsAudio(const ComposeSlot& slot);
  int QMX_GetRawImage(ComposeSlot& slot);
  int QMX_GetRawAudio(const ComposeSlot& slot);

  // The ring, for tests that watch back-pressure.
  long freeSlots() const { return m_FreeSlots.count(); }
  long filledSlots() const { return m_FilledSlots.count(); }

 private:
  void FillSlot(ComposeSlot& slot, LiveChannel& channel);
  void RemoveMarkedChannels();
  void NetworkThread(platform::Event& threadStop);
  void ComposeThread(platform::Event& threadStop);
  void ServeDeleteRequest();

  std::unique_ptr<uint8_t[]> m_pImageBuffer;
  std::unique_ptr<uint8_t[]> m_pCropBuffer;
  std::unique_ptr<uint8_t[]> m_pAudioBuffer;

  // Taken and released several times per network pass: a plain mutex, so that a
  // release wakes nobody who does not wait for it. Waits poll the stop event.
  std::timed_mutex m_ListLock;
  // The holder of m_ListLock: a caller's GetCallError callback runs on the
  // network thread with the lock held, and an export it calls must fail (as a
  // wait that can never succeed) instead of locking the mutex a second time.
  std::atomic<std::thread::id> m_ListOwner{};
  // Held around every frame callback.
  std::mutex m_CallbackLock;

  platform::Thread m_NetworkThread;
  platform::Thread m_ComposeThread;
  std::atomic<bool> networkRunning_{false};
  std::atomic<bool> composeRunning_{false};

  uint32_t m_dwWriteIndex = 0;
  uint32_t m_dwReadIndex = 0;
  platform::Semaphore m_FreeSlots{4, 4};
  platform::Semaphore m_FilledSlots{0, 4};
  std::array<ComposeSlot, live::kRingSlots> m_Ring;

  DecoderTable m_Decoders;

  std::atomic<int> m_nDeleteChannel{0};
  platform::Event m_hDeleteRequest{false, false};
  platform::Event m_hDeleteAck{false, false};
};

namespace live {
using ::CDVRLive;
}  // namespace live
