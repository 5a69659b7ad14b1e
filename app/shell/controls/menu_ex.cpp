/*
 * Replaces the drawing and measuring of a popup menu's items. MenuStyle fixes the item size, QMenu
 * lays the items out by it, and paintEvent fills a MenuItemLook for each action and hands it to
 * PaintMenuItem. The item id, stored as the action's data, links an action to its text in texts_.
 */
#include "app/shell/controls/menu_ex.h"

#include <QPaintEvent>
#include <QPainter>
#include <QStyleOption>

#include "app/shell/shell_dialog.h"

namespace shell {
namespace {

// Looked up on each call, by measuring and painting alike, so both follow the current orientation.
AxisFactors currentFactors() {
  return FactorsFor(CurrentScreenFactors(), CurrentOrientation());
}

// Every item measures 100 x 22 design pixels.
class MenuStyle : public QProxyStyle {
 public:
  // The text has no influence on the size: factors of 1.5 give 150 x 33 however long it is. Other
  // content types keep the base style's size.
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override {
    if (type != CT_MenuItem) return QProxyStyle::sizeFromContents(type, option, size, widget);
    const AxisFactors f = currentFactors();
    return QSize(static_cast<int>(100 * f.x), static_cast<int>(22 * f.y));
  }
};

}  // namespace

void PaintMenuItem(QPainter& p, const QRect& rect, const MenuItemLook& item, AxisFactors f) {
  if (item.id == kMenuSeparatorId) {
    // A grey line with a white one below it reads as a groove.
    const int y = rect.top() + rect.height() / 2;
    p.setPen(QColor(0x80, 0x80, 0x80));
    p.drawLine(rect.left(), y, rect.right(), y);
    p.setPen(Qt::white);
    p.drawLine(rect.left(), y + 1, rect.right(), y + 1);
    return;
  }
  // An item without text leaves its area untouched, with no columns and no check box.
  if (item.text.isEmpty()) return;
  const int column = static_cast<int>(25 * f.x);
  if (item.selected) {
    p.setPen(Qt::black);
    p.setBrush(Qt::NoBrush);
    // A one-pixel outline covers one pixel more than the rectangle's size, hence the -1 to stay
    // inside the item.
    p.drawRect(rect.adjusted(0, 0, -1, -1));
    const int dx = static_cast<int>(f.x), dy = static_cast<int>(f.y);
    p.fillRect(rect.adjusted(dx, dy, -dx, -dy), ColorFromRef(0xCFB9B1));
  } else {
    p.fillRect(QRect(rect.left(), rect.top(), column, rect.height()), ColorFromRef(0xD1D8DB));
    p.fillRect(QRect(rect.left() + column, rect.top(), rect.width() - column, rect.height()),
               ColorFromRef(0xF7F8F9));
  }
  // At factors of 1 the 25 x 22 column leaves a box of 15 x 14, and the tick's points, 4 to 10
  // across and 3 to 9 down, fall inside it.
  const QRect box = QRect(rect.left(), rect.top(), column, rect.height())
                        .adjusted(static_cast<int>(5 * f.x), static_cast<int>(4 * f.y),
                                  -static_cast<int>(5 * f.x), -static_cast<int>(4 * f.y));
  p.setPen(Qt::black);
  p.setBrush(Qt::NoBrush);
  p.drawRect(box.adjusted(0, 0, -1, -1));
  if (item.checked) {
    const QPoint at = box.topLeft();
    const auto pt = [&](int x, int y) {
      return QPoint(at.x() + static_cast<int>(x * f.x), at.y() + static_cast<int>(y * f.y));
    };
    p.setBrush(Qt::black);
    p.drawPolygon(QPolygon() << pt(4, 5) << pt(4, 7) << pt(6, 9) << pt(10, 5) << pt(10, 3)
                             << pt(6, 7));
  }
  p.setPen(item.disabled ? QColor(0x80, 0x80, 0x80) : QColor(Qt::black));
  // The gap of 8 is in screen pixels and does not scale. An ampersand in the text underlines the
  // next letter.
  p.drawText(QRect(rect.left() + column + 8, rect.top(), rect.width() - column - 8, rect.height()),
             Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextShowMnemonic,
             item.text);
}

// QWidget::setStyle takes no ownership, so the menu must delete the style itself.
CMenuEx::CMenuEx(QWidget* parent) : QMenu(parent), style_(new MenuStyle) {
  setStyle(style_);
}

CMenuEx::~CMenuEx() {
  // Detached before the delete, because the QMenu destructor still runs afterwards and must not
  // find a dangling style.
  setStyle(nullptr);
  delete style_;
}

// Appending an id twice replaces the stored text, so both items are then painted with the newer
// one.
QAction* CMenuEx::AppendItem(int id, const QString& text) {
  QAction* action = id == kMenuSeparatorId ? addSeparator() : addAction(text);
  action->setData(id);
  if (id != kMenuSeparatorId) texts_[id] = text;
  return action;
}

QString CMenuEx::TextOf(int id) const {
  auto it = texts_.find(id);
  return it == texts_.end() ? QString() : it->second;
}

void CMenuEx::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const AxisFactors f = currentFactors();
  for (QAction* action : actions()) {
    MenuItemLook item;
    // Separators are recognised by the action itself, whatever its data. An action without data
    // counts as id 0.
    item.id = action->isSeparator() ? kMenuSeparatorId : action->data().toInt();
    item.text = TextOf(item.id);
    item.selected = action == activeAction();
    item.checked = action->isChecked();
    item.disabled = !action->isEnabled();
    PaintMenuItem(p, actionGeometry(action), item, f);
  }
}

}  // namespace shell
