/*
 * Drives a line backend from two threads. Open starts a message thread that polls the backend and
 * feeds onMessage, while MakeCall and SendDigits issue a request and block on reply_ until
 * onMessage sets it. An incoming call from a known device is announced to the message window,
 * answered when its offering state arrives and dropped once connected. Close joins the thread
 * before it closes the backend and clears the shared state.
 */
#include "app/shell/phone/phone_line.h"

#include <algorithm>
#include <cctype>

#include "platform/log/log.h"

namespace shell {
namespace {

constexpr uint32_t kMessageWaitMs = 10;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

CPhoneLine::CPhoneLine(std::unique_ptr<LineBackend> backend) : backend_(std::move(backend)) {}

CPhoneLine::~CPhoneLine() {
  Close();
}

// Closing first makes reopening possible. Events and stop_ are reset before the thread starts, or
// it would see the previous stop and end at once.
int CPhoneLine::Open(platform::MsgTarget window, bool automatedVoice) {
  Close();
  SetMsgWnd(window);
  const int error = backend_->Open(automatedVoice ? kMediaAutomatedVoice : kMediaInteractiveVoice);
  if (error != 0) return error;
  reply_.reset();
  stopEvent_.reset();
  stop_ = false;
  thread_ = std::thread([this] { threadMain(); });
  return 0;
}

void CPhoneLine::Close() {
  // The thread stops first: it reads the line that closing releases.
  if (thread_.joinable()) {
    // The flag is set before the event, so a thread woken by the event finds stop_ true and leaves
    // its loop.
    stop_ = true;
    stopEvent_.set();
    thread_.join();
  }
  stop_ = true;
  backend_->Close();
  call_ = 0;
  callState_ = 0;
  connected_ = false;
  incoming_ = false;
  lastReply_ = 0;
  std::lock_guard lock(lock_);
  pending_.clear();
}

void CPhoneLine::SetMsgWnd(platform::MsgTarget window) {
  std::lock_guard lock(lock_);
  msgWnd_ = window;
}

void CPhoneLine::HangUp() {
  // Taking the handle and zeroing it in one step leaves a second HangUp nothing to drop.
  const uint32_t call = call_.exchange(0);
  // Without a call nothing is connected any more; tones are refused from now.
  connected_ = false;
  if (call == 0) return;
  backend_->Drop(call);
}

int CPhoneLine::MakeCall(const std::string& number, bool wait) {
  HangUp();
  std::string dialled = number.substr(0, std::min(number.size(), kNumberChars));
  // Clears a signal left by an earlier call or tone, which would otherwise count as this call
  // connecting.
  reply_.reset();
  {
    // The line may report the call connected before MakeCall returns its
    // handle: the message thread waits for the handle under this lock.
    std::lock_guard calls(callLock_);
    uint32_t call = 0;
    const int result = backend_->MakeCall(dialled, call);
    if (result < 0) return result;
    // Marks the call as outgoing, so that its connected message sets reply_ instead of dropping
    // the call.
    incoming_ = false;
    call_ = call;
  }
  if (!wait) return 1;
  // The wait is outside callLock_, because the message thread needs that lock to report the
  // connection.
  if (reply_.wait(kConnectWaitMs)) return 1;
  HangUp();
  return 0;
}

int CPhoneLine::SendDigits(const std::string& digits) {
  const uint32_t call = call_.load();
  if (!connected_.load() || call == 0) return -1;
  reply_.reset();
  const int result = backend_->GenerateDigits(call, digits);
  if (result < 0) return result;
  // Success returns the count of characters, so "123" gives 3. A timeout ends the whole call, not
  // just the tones.
  if (reply_.wait(kDigitsWaitMs)) return static_cast<int>(digits.size());
  HangUp();
  return -1;
}

void CPhoneLine::threadMain() {
  while (!stop_.load()) {
    LineMessage m;
    const int got = backend_->GetMessage(m, kMessageWaitMs, stopEvent_);
    // No message within the wait is normal; the loop goes round to check stop_ again.
    if (got == 0) continue;
    if (got < 0) {
      lastReply_ = got;
      platform::trace("phone line: message read failed (%d); the line thread ends", got);
      return;
    }
    onMessage(m);
  }
}

void CPhoneLine::onMessage(const LineMessage& m) {
  switch (m.id) {
    case kLineAppNewCall: {
      call_ = m.call;
      const std::string caller = backend_->CallerId(m.call);
      std::lock_guard lock(lock_);
      if (caller.empty() || !msgWnd_) break;
      // A known caller is remembered in pending_ for the offering message that follows; an unknown
      // one clears an older expectation, so its call is not answered.
      const int device = finder_ ? finder_(caller) : 0;
      if (device != 0) {
        pending_ = caller;
        platform::postMessage(msgWnd_, WM_PHONE_TRIGGER, 0, device);
      } else {
        pending_.clear();
      }
      break;
    }
    case kLineCallState:
      switch (m.param1) {
        case kCallStateOffering: {
          incoming_ = true;
          call_ = m.call;
          callState_ = kCallStateOffering;
          const std::string caller = backend_->CallerId(m.call);
          std::lock_guard lock(lock_);
          // Only the call that was reported is answered; others ring on.
          if (!pending_.empty() && StartsWithNoCase(caller, pending_)) {
            backend_->Answer(m.call);
            pending_.clear();
          }
          break;
        }
        case kCallStateDialing:
          incoming_ = false;
          break;
        case kCallStateConnected: {
          // Connections reported for another callback instance are not this line's calls.
          if (m.instance != 1) break;
          std::lock_guard calls(callLock_);
          callState_ = kCallStateConnected;
          connected_ = true;
          if (call_.load() == 0) break;
          if (incoming_.load()) {
            // The call was the signal: end it at once.
            const uint32_t call = call_.exchange(0);
            connected_ = false;
            backend_->Drop(call);
          } else {
            reply_.set();
          }
          break;
        }
        case kCallStateDisconnected:
          connected_ = false;
          backend_->Drop(m.call);
          break;
        default:
          break;
      }
      break;
    case kLineGenerate:
      // Finished tones share reply_ with connecting, which works because the GUI thread blocks on
      // one request at a time.
      if (call_.load() != 0 && !incoming_.load() && m.param1 == kGenerateTermDone) reply_.set();
      break;
    case kLineReply:
      lastReply_ = m.param2;
      break;
    default:
      break;
  }
}

}  // namespace shell
