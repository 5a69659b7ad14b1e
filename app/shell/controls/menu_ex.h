// A popup menu whose items the program draws: a check-box column on the left,
// the text after it, id 2048 a separator. Items are 100 x 22 design pixels.
#pragma once

#include <QMenu>
#include <QProxyStyle>
#include <map>

#include "app/shell/screen_factors.h"

namespace shell {

inline constexpr int kMenuSeparatorId = 2048;

struct MenuItemLook {
  int id = 0;
  QString text;  // empty for an id without a stored text: drawn blank
  bool selected = false;
  bool checked = false;
  bool disabled = false;  // a command not available: its text in grey
};

// Draws one item into `rect` with the factors of the current orientation.
void PaintMenuItem(QPainter& painter, const QRect& rect, const MenuItemLook& item, AxisFactors f);

class CMenuEx : public QMenu {
  Q_OBJECT

 public:
  explicit CMenuEx(QWidget* parent = nullptr);
  ~CMenuEx() override;

  // Appends an item (2048: a separator) and keeps its text under the id.
  QAction* AppendItem(int id, const QString& text);
  QString TextOf(int id) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::map<int, QString> texts_;
  QProxyStyle* style_;
};

}  // namespace shell
