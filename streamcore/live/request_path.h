// The request path of QMX_Request: a configuration or control request either
// steers an open channel of a current device (its RTSP stream: channel groups,
// sequences, set-parameter texts) or goes to the device over a connection of its
// own. No device dialogue runs while the session list lock is held: what a
// request needs of its channel is copied under the lock, and the dialogue runs
// after the lock is released.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "streamcore/streamcore.h"

namespace streamcore {
class LiveReader;
}

namespace live {

class LiveChannel;

// The fixed answers (and kRequestAnswerOk, streamcore/streamcore.h).
inline constexpr char kAnswerUnknownAction[] = "-3\nERROR: Unknown action.\n";
// Results beside the devices' own: not handled on the channel (the request then
// goes over a connection of its own), and an answer that does not fit.
inline constexpr int kRequestNotHandled = 2;
inline constexpr int kAnswerTooSmall = -1;

// A request URL made ready for sending: "http://host[:port]/...", where a host
// given as "NAT:host" (only at the host's start) sets the NAT flag. False when
// the text is unusable: no "http://" host, or a line break anywhere (it would
// forge request lines or headers on the way to the device).
bool NormaliseRequestUrl(const char* url, std::string& out, int& nat);

// Host and port of a request URL ("http://host[:port]/", port 80 when none).
bool RequestHostPort(const std::string& url, std::string& host, uint32_t& port);

// Writes `text` into the caller's answer buffer (`answerLength`: its size in,
// the text's length out, and a terminating zero when there is room). false, with
// nothing written and a length of 0, when the text does not fit.
bool WriteAnswer(const std::string& text, char* answer, unsigned long* answerLength);

// A request that matched no open channel, or that its channel did not handle:
// NetworkBk.cgi queries of family-2 recorders are answered here (disk list,
// search list through the log worker), everything else is sent once to the
// device. `callbacks`: where a search list reports (the live context's event
// callback). 1, 0, -1 (answer too small), -3, or the device's own result.
int RequestWithoutChannel(LiveContext* context, int channel, const char* authorization,
                          const char* url, char* answer, unsigned long* answerLength,
                          const QMX_CALLBACKS& callbacks);

// The serial-key path of a multi-channel recorder: a MASTER key that selects what
// the recorder puts into the stream. The state it reads and the plan it makes.
struct SerialKeyState {
  uint16_t wWebServer = 0;
  int32_t nDevcmdCutMode = 0;     // 0 one channel, 1-4 quads, 5-6 nine, 7 all sixteen
  int32_t nDevcmdSubChannel = 0;  // the single channel selected
  int32_t nMultiSubChannel = 0;   // the channel of the last video frame
  uint8_t bSingleSequenceOn = 0;
  uint8_t bQuadSequenceOn = 0;
};
struct SerialKeyPlan {
  std::string channels;  // the video_ch list to send; empty: nothing to send
  SerialKeyState next;   // the state once the device accepted it
};
// False when the key is not one of the path (the request then goes to the device).
bool PlanSerialKey(int key, const SerialKeyState& now, SerialKeyPlan& plan);

}  // namespace live
