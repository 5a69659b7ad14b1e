#include "app/screens/live/live_entry.h"

#include <string>

#include "app/screens/live/live_view.h"
#include "app/shell/program_state.h"

namespace live {

shell::LiveViewOutcome OpenLiveView(shell::CMainDlg& main, shell::TreeItem& item) {
  LiveViewContext context;
  const shell::ProgramValues& program = shell::Program();
  context.imageFolder = program.imageFolder;
  context.videoFolder = program.videoFolder;
  context.shutterSound = main.Folders().shutterSound();
  shell::DeviceList& list = main.List();
  context.setAttribute = [&list](shell::DeviceItem& device, const char* name, int value) {
    if (list.SetItemAttribute(device, name, std::to_string(value))) list.Save();
  };
  // Accepted events, old recordings and the recorder search belong to the
  // monitoring and recorder screens; a monitored device the view lets go is
  // a background monitor again.
  context.events = main.Services().events;
  CShowDlg view(item, std::move(context), &main);
  view.exec();
  return shell::LiveViewOutcome{view.ImageAdded(), view.VideoAdded()};
}

}  // namespace live
