// A screen's command bar: a row of icon buttons, each a command id. The icons
// come from one image-list bitmap (drawn larger on large screens).
//
// The bar paints its own face, as the handheld's command bar had one: the
// screens behind it are dark (the main window's navy, the live view's black),
// and the icons' dark ink must read on whatever the screen draws. A disabled
// button shows its icon faded into the face.
#pragma once

#include <QToolBar>
#include <functional>
#include <map>
#include <vector>

namespace shell {

class CommandBar : public QToolBar {
  Q_OBJECT

 public:
  struct Button {
    int command;
    QString text;  // the tool tip
  };
  // Buttons in bitmap order: button i shows image i of `bitmapId`.
  CommandBar(QWidget* parent, int bitmapId, float scale, const std::vector<Button>& buttons);

  // The bar's face behind its buttons.
  static QColor Face();

  // Enables or disables a command's button (the command bar's TB_ENABLEBUTTON).
  void EnableCommand(int command, bool enabled);
  bool IsCommandEnabled(int command) const;
  QAction* Action(int command) const;
  // Across the bottom of the window's client area, below the layout rows (the
  // rows end above where the handheld's command bar was).
  void PlaceAtBottom();
  // Called with the command id of a pressed button.
  std::function<void(int command)> onCommand;

 private:
  std::map<int, QAction*> actions_;
};

}  // namespace shell
