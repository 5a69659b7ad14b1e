// Initialisation when the shared library is loaded, and de-initialisation when it
// is unloaded. Both always let the load go on; a failed initialisation leaves every
// export answering NATT_NOT_INITIALIZED. Nothing here blocks: the server name is
// looked up when the first connection needs it.
#include "punchlink/punchlink.h"

namespace {

__attribute__((constructor)) void punchlinkAttach() {
  DLL_NATSocket_Init(1);
}
__attribute__((destructor)) void punchlinkDetach() {
  DLL_NATSocket_DeInit();
}

}  // namespace
