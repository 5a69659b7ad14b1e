// CPhoneLine: the program's own use of the telephone line. A known device
// that calls raises a phone trigger (WM_PHONE_TRIGGER to the message window;
// the call is answered and ended as soon as it connects: the call itself is
// the signal). The phone keypad dials a device and sends it tones.
//
// Two threads use it: the GUI thread (open, close, message window, dial,
// tones, hang up) and the line's message thread. The lock guards the message
// window and the pending number; the call, its state and the flags are atomic.
// The GUI thread blocks in MakeCall (up to 20 s) and SendDigits (up to 10 s,
// both on the platform clock) while the message thread signals the reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/shell/phone/line_backend.h"
#include "platform/msg/msg.h"
#include "platform/sync/sync.h"

namespace shell {

// wParam 0, lParam the id of the device that called.
inline constexpr uint32_t WM_PHONE_TRIGGER = 3030;

class CPhoneLine {
 public:
  static constexpr uint32_t kConnectWaitMs = 20000;
  static constexpr uint32_t kDigitsWaitMs = 10000;
  static constexpr size_t kNumberChars = 127;

  explicit CPhoneLine(std::unique_ptr<LineBackend> backend);
  virtual ~CPhoneLine();
  CPhoneLine(const CPhoneLine&) = delete;
  CPhoneLine& operator=(const CPhoneLine&) = delete;

  // Finds the device of a caller id for the message thread: its id, 0 for
  // none. Must be safe on any thread (PhoneBook::Find). Set before Open.
  using DeviceFinder = std::function<int(std::string_view callerId)>;
  void SetDeviceFinder(DeviceFinder finder) { finder_ = std::move(finder); }

  // 0, or the line's error (kLineErrBadDeviceId: no line).
  int Open(platform::MsgTarget window, bool automatedVoice);
  void Close();
  void SetMsgWnd(platform::MsgTarget window);
  // 1 dialled (with `wait`: and connected), 0 no connection within 20 s (hung
  // up), negative: the line's error.
  int MakeCall(const std::string& number, bool wait);
  // 0 or more: sent; -1: no connected call, or not sent within 10 s (hung
  // up); other negative values: the line's error.
  int SendDigits(const std::string& digits);
  void HangUp();

  bool IsOpen() const { return !stop_.load(); }
  bool Connected() const { return connected_.load(); }
  int LastReply() const { return lastReply_.load(); }

 private:
  void threadMain();
  void onMessage(const LineMessage& m);

  std::unique_ptr<LineBackend> backend_;
  DeviceFinder finder_;
  std::atomic<uint32_t> call_{0};
  std::atomic<uint32_t> callState_{0};
  std::atomic<bool> connected_{false};
  std::atomic<bool> incoming_{false};
  std::atomic<bool> stop_{true};  // set after construction and while no thread runs
  std::atomic<int> lastReply_{0};
  platform::Event reply_{true};
  platform::Event stopEvent_{true};
  std::thread thread_;

  std::mutex callLock_;  // held while a dialled call's handle is set and when it connects
  std::mutex lock_;      // guards msgWnd_ and pending_
  platform::MsgTarget msgWnd_ = nullptr;
  std::string pending_;  // caller id of a known device whose call is expected
};

}  // namespace shell
