// Turning a LoginBlock into a ready channel: login, device family, capabilities,
// stream set-up, and the answers written back into the block.
#pragma once

#include <memory>

#include "streamcore/live/live_channel.h"
#include "streamcore/login_block.h"

class CDVRLive;

namespace live {

// Empty host, port 0, device type 0 and frame rate 0 take their defaults.
void SetLoginDefaults(LoginBlock& block);

// Builds and logs in the channel. 1 with `channel` set, or 0 with the reason in
// block.nResult.
int AddChannel(CDVRLive& live, int* number, LoginBlock& block, const QMX_CALLBACKS& callbacks,
               std::unique_ptr<LiveChannel>& channel);

}  // namespace live
