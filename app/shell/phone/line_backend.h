// The telephone line under the phone line (CPhoneLine): a small message-based
// line service in the shape the phone line was written against (initialise, a
// message queue read by the line's own thread, make, answer and drop calls,
// generate tones).
//
// Linux has no telephony service of this kind, so two backends stand behind
// the interface: the no-line backend, which reports that there is no line
// device (the program then works on without phone features), and the
// simulated line, a peer on a local socket (tools/linesim) that offers
// incoming calls with a caller number, connects outgoing calls and takes
// tones. No modem or real telephone backend exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/sync/sync.h"

namespace shell {

// Result codes of the line service (negative as 32-bit values).
inline constexpr int kLineErrBadDeviceId = static_cast<int>(0x80000002u);
inline constexpr int kLineErrInvalCallHandle = static_cast<int>(0x80000018u);
inline constexpr int kLineErrInvalLineHandle = static_cast<int>(0x8000002Bu);
inline constexpr int kLineErrOperationFailed = static_cast<int>(0x80000048u);

// Message ids and call states the phone line looks at.
inline constexpr uint32_t kLineCallState = 2;
inline constexpr uint32_t kLineGenerate = 7;
inline constexpr uint32_t kLineReply = 12;
inline constexpr uint32_t kLineAppNewCall = 23;
inline constexpr uint32_t kCallStateOffering = 0x2;
inline constexpr uint32_t kCallStateDialing = 0x10;
inline constexpr uint32_t kCallStateConnected = 0x100;
inline constexpr uint32_t kCallStateDisconnected = 0x4000;
inline constexpr uint32_t kGenerateTermDone = 1;
// Media modes: the main window opens the line for interactive voice.
inline constexpr uint32_t kMediaInteractiveVoice = 4;
inline constexpr uint32_t kMediaAutomatedVoice = 8;

struct LineMessage {
  uint32_t id = 0;
  uint32_t call = 0;      // the call the message is about; 0 for none
  uint32_t param1 = 0;    // call state, generate termination, request id
  int32_t param2 = 0;     // reply result
  uint32_t instance = 1;  // callback instance: 1 for this line's calls
};

class LineBackend {
 public:
  virtual ~LineBackend() = default;
  // Finds a line for the media mode and opens it: 0, or kLineErrBadDeviceId
  // when there is none, or another error.
  virtual int Open(uint32_t mediaMode) = 0;
  // Closes the line (ending a call in progress); harmless when closed.
  virtual void Close() = 0;
  // Waits up to `timeoutMs` (platform clock) or until `stop` for one message:
  // 1 taken, 0 none, negative: the line failed (the message thread ends).
  virtual int GetMessage(LineMessage& out, uint32_t timeoutMs, platform::Event& stop) = 0;
  // The caller id of a call (empty when unknown).
  virtual std::string CallerId(uint32_t call) = 0;
  // Negative results are the service's errors.
  virtual int MakeCall(const std::string& number, uint32_t& call) = 0;
  virtual int Answer(uint32_t call) = 0;
  virtual int Drop(uint32_t call) = 0;
  virtual int GenerateDigits(uint32_t call, const std::string& digits) = 0;
};

// No line device: Open fails with kLineErrBadDeviceId.
std::unique_ptr<LineBackend> MakeNoLineBackend();
// The simulated line listening on the Unix socket `socketPath`.
std::unique_ptr<LineBackend> MakeSimulatedLineBackend(std::filesystem::path socketPath);
// The program's choice: the simulated line when ORBISVIEW_SIMULATED_LINE names
// its socket, else no line.
std::unique_ptr<LineBackend> MakeProgramLineBackend();

}  // namespace shell
