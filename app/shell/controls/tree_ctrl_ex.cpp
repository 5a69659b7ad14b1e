#include "app/shell/controls/tree_ctrl_ex.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include "app/shell/controls/art.h"
#include "app/shell/shell_dialog.h"

namespace shell {
namespace {

// Item text on an opaque band of the item colours; selected items only while
// the tree has the focus.
class ItemDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem o = option;
    initStyleOption(&o, index);
    const bool selected = (o.state & QStyle::State_Selected) &&
                          (o.state & QStyle::State_HasFocus || (o.widget && o.widget->hasFocus()));
    const QRect iconRect = o.icon.isNull() ? QRect() : QRect(o.rect.topLeft(), o.decorationSize);
    if (!o.icon.isNull()) o.icon.paint(p, iconRect);
    QRect textRect = o.rect;
    if (!o.icon.isNull()) textRect.setLeft(iconRect.right() + 3);
    textRect.setWidth(std::min(textRect.width(), o.fontMetrics.horizontalAdvance(o.text) + 4));
    p->fillRect(textRect, ColorFromRef(selected ? CTreeCtrlEx::kSelectedBackground
                                                : CTreeCtrlEx::kNormalBackground));
    p->setPen(ColorFromRef(selected ? CTreeCtrlEx::kSelectedText : CTreeCtrlEx::kNormalText));
    p->setFont(o.font);
    p->drawText(textRect.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, o.text);
  }
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const override {
    QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
    if (!editor) return editor;
    // The tree's highlight is transparent (its items draw their own
    // selection); the in-place editor would inherit it and show its selected
    // text white on white. It selects in the ordinary colours.
    const QPalette ordinary = QApplication::palette(editor);
    QPalette p = editor->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive})
      p.setBrush(group, QPalette::Highlight, ordinary.brush(group, QPalette::Highlight));
    editor->setPalette(p);
    return editor;
  }
};

}  // namespace

CTreeCtrlEx::CTreeCtrlEx(QWidget* parent) : QTreeWidget(parent) {
  setHeaderHidden(true);
  setItemDelegate(new ItemDelegate(this));
  // Selection shows only in the item texts' own colours, never as a band in
  // the indentation before them.
  QPalette p = palette();
  for (auto group : {QPalette::Active, QPalette::Inactive})
    p.setBrush(group, QPalette::Highlight, Qt::transparent);
  setPalette(p);
}

bool CTreeCtrlEx::CreateBoldFont(const QString& face, float dpiFactor) {
  QString family;
  for (const QString& f : QFontDatabase::families())
    if (f.compare(face, Qt::CaseInsensitive) == 0) family = f;
  const bool found = !family.isEmpty();
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  if (found) {
    font.setFamily(family);
  } else {
    font.setStyleHint(QFont::SansSerif);
    font.setFamily(font.defaultFamily());
  }
  font.setPixelSize(std::max(1, static_cast<int>(12 * dpiFactor)));
  font.setBold(true);
  setFont(font);
  return found;
}

int CTreeCtrlEx::SetBackgroundBitmap(int bitmapId, float scale) {
  tile_ = art::DrawBitmap(bitmapId, scale);
  // Without a tile the viewport erases its background as usual.
  viewport()->setAutoFillBackground(tile_.isNull());
  viewport()->update();
  return tile_.isNull() ? 0 : 1;
}

QPoint CTreeCtrlEx::TileOrigin() const {
  const int x = -horizontalScrollBar()->value();
  QTreeWidgetItem* first = topLevelItemCount() ? topLevelItem(0) : nullptr;
  const int y = first ? visualItemRect(first).top() : 0;
  return QPoint(x, y);
}

void CTreeCtrlEx::paintEvent(QPaintEvent* event) {
  if (!tile_.isNull()) {
    QPainter p(viewport());
    const QPoint origin = TileOrigin();
    // Start on the tile boundary at or above the first item so the pattern
    // keeps its place relative to the items.
    const int w = tile_.width(), h = tile_.height();
    const int startX = origin.x() % w - (origin.x() % w > 0 ? w : 0);
    const int startY = origin.y() % h - (origin.y() % h > 0 ? h : 0);
    for (int y = startY; y < viewport()->height(); y += h)
      for (int x = startX; x < viewport()->width(); x += w) p.drawImage(x, y, tile_);
  }
  QTreeWidget::paintEvent(event);
}

void CTreeCtrlEx::scrollContentsBy(int dx, int dy) {
  QTreeWidget::scrollContentsBy(dx, dy);
  // The tile moves with the items: repaint all of it rather than shift pixels.
  if (!tile_.isNull()) viewport()->update();
}

}  // namespace shell
