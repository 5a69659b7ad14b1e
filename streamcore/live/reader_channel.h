// A live channel served by a protocol reader: the network pass's socket
// collection and receive step for the reader's family and transport. The
// channel's record is the reader's own MediaDataRec.
#pragma once

#include <atomic>
#include <memory>

#include "platform/thread/thread.h"
#include "streamcore/live/live_channel.h"
#include "streamcore/protocol/base/live_reader.h"

namespace live {

class ReaderChannel : public LiveChannel {
 public:
  // Takes the reader, with its holder and record allocated.
  explicit ReaderChannel(std::unique_ptr<streamcore::LiveReader> reader);
  ~ReaderChannel() override;

  streamcore::MediaDataRec& rec() override { return *reader_->pMediaDataHolder->pMediaDataRec; }
  void collectSockets(SocketSet& read, SocketSet& write, bool wantRateReport) override;
  bool receive(const SocketSet& readable, const SocketSet& writable) override;
  void updateBitRate() override;
  int sendAudioOut(const uint8_t* data, uint32_t length) override;
  // The channel sequence of a multi-channel recorder asks the device for the next
  // channels: that dialogue runs on a worker, while the network thread leaves the
  // channel alone, so that a slow device never holds up the other channels.
  void perPass() override;
  // Runs the clock dialogue on a worker of its own, with a reader of its own, so
  // that a slow device never holds up the network thread. Returns 1 when the
  // dialogue was started (or is still running).
  int syncDeviceClock() override;

  streamcore::LiveReader& reader() { return *reader_; }

  // A request dialogue on the channel's own stream (a set-parameter text of
  // QMX_Request) runs on the caller's thread, outside the list lock: while it
  // runs the network thread leaves the channel alone, as for a sequence step.
  // Empty when a sequence step or another request has the channel.
  struct Dialogue {
    std::shared_ptr<streamcore::LiveReader> reader;
    std::shared_ptr<std::atomic<bool>> busy;
    explicit operator bool() const { return reader != nullptr; }
    // Gives the channel back to the network thread.
    void end() {
      if (busy) busy->store(false, std::memory_order_release);
      busy.reset();
      reader.reset();
    }
  };
  Dialogue beginDialogue();

 private:
  // Delivery starts, and starts again after video was off, at a key frame.
  void startDeliveryAtKeyFrame();
  // The frame-rate limiter of a login frame rate below 28, run for every
  // assembled video frame.
  void limitDeliveredPictures();
  bool sequenceBusy() const { return sequenceBusy_->load(std::memory_order_acquire); }

  // Shared with a sequence dialogue still running when the channel goes: the
  // dialogue finishes on its own and the reader goes with it.
  std::shared_ptr<streamcore::LiveReader> reader_;
  platform::Thread clockWorker_;
  platform::Thread sequenceWorker_;
  std::shared_ptr<std::atomic<bool>> sequenceBusy_ = std::make_shared<std::atomic<bool>>(false);
  // The peer closed the connection of that kind (network thread only).
  bool videoPeerClosed_ = false;
  bool audioPeerClosed_ = false;
  // The limiter's verdict on the picture being received (network thread only).
  bool pictureSeen_ = false;
  uint32_t pictureTimeStamp_ = 0;
  bool pictureKept_ = true;
};

// Sends the device the handheld's time, shifted by the device's configured
// offset (one dialogue, no state). 1 on success.
int SetDeviceClock(const char* host, uint32_t port, const char* user, const char* password);

}  // namespace live
