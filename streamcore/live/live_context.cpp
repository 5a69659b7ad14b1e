#include "streamcore/live/live_context.h"

#include <memory>
#include <mutex>
#include <new>

#include "streamcore/live/broadcast_search.h"
#include "streamcore/protocol/base/command_table.h"
#include "streamcore/protocol/dvr/log_query_worker.h"

namespace live {

namespace {

// Searches may start on several threads at once; the object is made once.
std::mutex& searchMakeLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

bool CreateCommandTable(LiveContext& context) {
  auto table = std::unique_ptr<streamcore::DeviceCommandTable>(
      new (std::nothrow) streamcore::DeviceCommandTable(context.pDVRLive));
  if (!table) return false;
  table->LoadCtrlFile();
  table->MatchDevices();
  context.pDeviceCommandTable = table.release();
  return true;
}

void DestroyContextParts(LiveContext& context) {
  streamcore::StopLogQuery(&context);
  delete context.pDeviceCommandTable;
  context.pDeviceCommandTable = nullptr;
  delete context.pBroadcastSearch;
  context.pBroadcastSearch = nullptr;
}

BroadcastSearch* SearchOf(LiveContext& context) {
  std::lock_guard lock(searchMakeLock());
  if (!context.pBroadcastSearch)
    context.pBroadcastSearch = new (std::nothrow) BroadcastSearch(&context);
  return context.pBroadcastSearch;
}

}  // namespace live
