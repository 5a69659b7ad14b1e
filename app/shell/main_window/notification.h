// The main window's taskbar notification: where the window goes when it hides
// and what brings it back. On a desktop with a system tray it is a tray icon;
// without one there is nothing to add and the window is minimised instead.
#pragma once

#include <QIcon>
#include <functional>
#include <memory>

namespace shell {

class Notification {
 public:
  virtual ~Notification() = default;
  // Shows the notification; false when there is nowhere to show it.
  virtual bool Add() = 0;
  virtual void Remove() = 0;
  virtual bool Shown() const = 0;
  // The user tapped or dismissed it: the window shows again.
  std::function<void()> onActivated;
};

// A system-tray icon with the program's icon.
std::unique_ptr<Notification> MakeTrayNotification(const QIcon& icon);

}  // namespace shell
