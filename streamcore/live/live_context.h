// The parts of the process-wide LiveContext beside the session manager: the
// device command table made at initialisation, and the log worker and the
// broadcast search that later calls make on demand.
#pragma once

#include "streamcore/streamcore.h"

namespace live {

// Makes the device command table from the embedded command file. false when it
// cannot be made (the context is then left without one).
bool CreateCommandTable(LiveContext& context);
// Ends a running log query and frees the table and the broadcast search.
void DestroyContextParts(LiveContext& context);
// The context's broadcast search, made on first use.
BroadcastSearch* SearchOf(LiveContext& context);

}  // namespace live
