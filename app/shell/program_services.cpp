/*
 * Keeps the installed services as a chain: the constructor remembers its predecessor, and the
 * destructor puts it back if still the newest.
 */
#include "app/shell/program_services.h"

#include "app/shell/main_app.h"

namespace shell {
namespace {

ProgramServices* gInstalled = nullptr;

}  // namespace

ProgramServices::ProgramServices() : availableMemory(ReadAvailableMemory), previous_(gInstalled) {
  gInstalled = this;
}

ProgramServices::~ProgramServices() {
  if (gInstalled == this) gInstalled = previous_;
}

ProgramServices* InstalledServices() {
  return gInstalled;
}

}  // namespace shell
