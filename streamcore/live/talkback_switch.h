// Talk-back switched on and off for one channel (QMX_ExtraControl type 3).
#pragma once

class CDVRLive;

namespace live {

// Switching on opens the device's audio-out connection on a connection of its
// own, outside the list lock, then hands it to the channel and makes sure the
// microphone records; switching off leaves the socket to the network thread,
// which closes it on its next pass, and closes the microphone at once when no
// channel talks any more. 1, or 0 when the lock is not obtained or the device
// refused (talk-back then stays off). A channel that is not open gives 1.
int SwitchTalkback(CDVRLive& live, int channel, long value);

}  // namespace live
