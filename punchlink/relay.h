// The local relay's records and threads.
#pragma once

#include <memory>
#include <string>

#include "punchlink/natt.h"

namespace punchlink {

inline constexpr int REG_CODE_VIRTUAL_SERVER_PORT = -9999;
inline constexpr int REG_CODE_VIRTUAL_SERVER_LISTEN_SOCKET = -9998;
inline constexpr int REG_CODE_GF_SOCKET = -9994;

// What the relay threads of one host share; each thread holds its own copy.
struct RelayParams {
  std::shared_ptr<SharedSocket> dvr;       // the traversed socket
  std::shared_ptr<SharedSocket> listener;  // the relay's listening socket, once bound
  uint32_t nTargetDVRPort = 0;
  std::string host;  // at most 63 characters
};

// Reads one relay frame. Returns the payload length (>0), one of the three tags,
// or 0 / -1 when the relay must end (time-out, closed, error, invalid frame).
// `buffer` holds kRelayMaxPayload bytes.
long DoRecvBridgedData(Socket s, uint8_t* buffer, uint32_t& serial, uint32_t timeoutMs, Event* stop,
                       FrameKind& kind);

// Keys of the socket registry: a host's relay entries, and a local connection's.
std::string keyFor(const std::string& host, int code);
std::string gfKey(Socket dvr, uint32_t serial);
// Tells the recorder that the local connection with this serial has ended.
bool sendCloseFrame(SharedSocket& dvr, uint32_t serial);

void ThreadProc_VirtualServerDVRToGlanceframeDispatcher(RelayParams p);
void ThreadProc_VirtualServer(RelayParams p, std::shared_ptr<Event> created,
                              std::shared_ptr<uint16_t> boundPort);
void ThreadProc_SendKeepAliveToDVR(std::shared_ptr<SharedSocket> dvr);

}  // namespace punchlink
