#include "app/shell/controls/command_bar.h"

#include <QAction>
#include <QIcon>
#include <QImage>
#include <QPalette>

#include "app/shell/controls/art.h"

namespace shell {
namespace {

// How much of its ink a disabled icon keeps: enough to be seen, little enough
// that no one takes it for a button that works.
constexpr float kDisabledInk = 0.4f;

// The disabled look of an icon: every drawn pixel moved most of the way to
// the face. Drawn here rather than left to the style, whose own disabled look
// is lighter than the ink and stood out on a dark screen more than the
// working buttons did.
QPixmap fadedInto(const QPixmap& icon, const QColor& face) {
  QImage image = icon.toImage().convertToFormat(QImage::Format_ARGB32);
  auto toward = [](int ink, int face) {
    return face + static_cast<int>(static_cast<float>(ink - face) * kDisabledInk);
  };
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const QRgb c = line[x];
      if (qAlpha(c) == 0) continue;
      line[x] = qRgba(toward(qRed(c), face.red()), toward(qGreen(c), face.green()),
                      toward(qBlue(c), face.blue()), qAlpha(c));
    }
  }
  return QPixmap::fromImage(image);
}

}  // namespace

QColor CommandBar::Face() {
  return QColor(212, 208, 200);
}

CommandBar::CommandBar(QWidget* parent, int bitmapId, float scale,
                       const std::vector<Button>& buttons)
    : QToolBar(parent) {
  setMovable(false);
  setFloatable(false);
  // A tool bar fills with its background role, the button colour, not the
  // window colour.
  setAutoFillBackground(true);
  QPalette face = palette();
  face.setColor(backgroundRole(), Face());
  setPalette(face);
  const std::vector<QPixmap> images = art::ImageList(bitmapId, scale);
  if (!images.empty()) setIconSize(images.front().size());
  for (size_t i = 0; i < buttons.size(); ++i) {
    const Button& b = buttons[i];
    QAction* action = nullptr;
    if (i < images.size()) {
      QIcon icon(images[i]);
      icon.addPixmap(fadedInto(images[i], Face()), QIcon::Disabled);
      action = addAction(icon, b.text);
    } else {
      action = addAction(b.text);
    }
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
