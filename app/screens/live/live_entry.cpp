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
  CShowDlg view(item, std::move(context), &main);
  view.exec();
  return shell::LiveViewOutcome{view.ImageAdded(), view.VideoAdded()};
}

}  // namespace live
