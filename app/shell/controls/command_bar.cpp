#include "app/shell/controls/command_bar.h"

#include <QAction>

#include "app/shell/controls/art.h"

namespace shell {

CommandBar::CommandBar(QWidget* parent, int bitmapId, float scale,
                       const std::vector<Button>& buttons)
    : QToolBar(parent) {
  setMovable(false);
  setFloatable(false);
  const std::vector<QPixmap> images = art::ImageList(bitmapId, scale);
  if (!images.empty()) setIconSize(images.front().size());
  for (size_t i = 0; i < buttons.size(); ++i) {
    const Button& b = buttons[i];
    QAction* action = i < images.size() ? addAction(QIcon(images[i]), b.text) : addAction(b.text);
    action->setToolTip(b.text);
    const int command = b.command;
    connect(action, &QAction::triggered, this, [this, command] {
      if (onCommand) onCommand(command);
    });
    actions_[command] = action;
  }
}

void CommandBar::EnableCommand(int command, bool enabled) {
  if (QAction* a = Action(command)) a->setEnabled(enabled);
}

bool CommandBar::IsCommandEnabled(int command) const {
  QAction* a = Action(command);
  return a && a->isEnabled();
}

QAction* CommandBar::Action(int command) const {
  auto it = actions_.find(command);
  return it == actions_.end() ? nullptr : it->second;
}

void CommandBar::PlaceAtBottom() {
  QWidget* window = parentWidget();
  if (!window) return;
  const int h = sizeHint().height();
  setGeometry(0, window->height() - h, window->width(), h);
  raise();
}

}  // namespace shell
