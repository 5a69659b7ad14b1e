/*
 * Keeps a window reachable through a system-tray icon, built by the first Add that finds a tray
 * and from then on only hidden and shown again. The activation handler looks up onActivated when
 * the icon is used, so the owner may set or change it after Add.
 */
#include "app/shell/main_window/notification.h"

#include <QSystemTrayIcon>

namespace shell {
namespace {

class TrayNotification : public Notification {
 public:
  explicit TrayNotification(const QIcon& icon) : icon_(icon) {}

  bool Add() override {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
    if (!tray_) {
      tray_ = std::make_unique<QSystemTrayIcon>(icon_);
      tray_->setToolTip(QStringLiteral("Orbisview"));
      QObject::connect(tray_.get(), &QSystemTrayIcon::activated, [this] {
        if (onActivated) onActivated();
      });
    }
    tray_->show();
    return tray_->isVisible();
  }
  void Remove() override {
    if (tray_) tray_->hide();
  }
  bool Shown() const override { return tray_ && tray_->isVisible(); }

 private:
  QIcon icon_;
  std::unique_ptr<QSystemTrayIcon> tray_;
};

}  // namespace

std::unique_ptr<Notification> MakeTrayNotification(const QIcon& icon) {
  return std::make_unique<TrayNotification>(icon);
}

}  // namespace shell
