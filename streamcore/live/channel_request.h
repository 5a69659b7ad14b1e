// Requests of QMX_Request and QMX_RemoCtrlDev that name an open channel.
//
// What a request needs of its channel is taken under the session list lock (a
// copy of the channel's state, or the channel's stream for a set-parameter
// dialogue); the dialogue with the device runs after the lock is released, so a
// slow device or a long family-2 translation never holds up the other channels.
#pragma once

#include <cstdint>

#include "streamcore/streamcore.h"

namespace streamcore {
struct MediaDataHolder;
}

namespace live {

// QMX_Request: the channel numbered `channel`, or with 0 the open channel whose
// host and port the URL names; current devices steer their stream here, family-2
// recorders are translated, and whatever no channel handled goes to the device
// over a connection of its own (RequestWithoutChannel). 1, 0, -1 (the answer
// does not fit), or the device's or translator's result.
int RouteRequest(CDVRLive& live, int channel, const char* authorization,
                 const tagQMX_Request& request, char* answer, unsigned long* answerLength);

// A request on an open current-family channel: the serial keys that select the
// channels of a multi-channel recorder, set-parameter texts, the sequence
// durations and the image channel of some recorders. `holder` belongs to the
// channel, which the network thread leaves alone meanwhile. 1, 0, -1 (the answer
// does not fit), 2 (not handled here) or the set-parameter result.
int CgiRequest(streamcore::MediaDataHolder& holder, const tagQMX_Request& request, char* answer,
               unsigned long* answerLength);

// QMX_RemoCtrlDev: the 16-byte remote-control record at `request` sent to the
// serial device it addresses on `channel`. 1 sent and acknowledged, else 0.
int SendRemoteControl(CDVRLive& live, int channel, const uint8_t* request);

}  // namespace live
