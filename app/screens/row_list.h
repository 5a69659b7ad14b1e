// The record lists of the screens: a flat table whose header and cells are
// centred, chosen one whole row at a time, each choice handed on by its row.
#pragma once

#include <QHeaderView>
#include <QStringList>
#include <QTreeWidget>
#include <functional>

namespace screens {

inline QTreeWidget* MakeRowList(QWidget* parent, const QStringList& headers,
                                std::function<void(int row)> onSelect) {
  auto* list = new QTreeWidget(parent);
  list->setColumnCount(static_cast<int>(headers.size()));
  list->setHeaderLabels(headers);
  list->header()->setDefaultAlignment(Qt::AlignCenter);
  list->setRootIsDecorated(false);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  QObject::connect(list, &QTreeWidget::itemSelectionChanged, parent,
                   [list, onSelect = std::move(onSelect)] {
                     const QList<QTreeWidgetItem*> chosen = list->selectedItems();
                     if (!chosen.isEmpty()) onSelect(list->indexOfTopLevelItem(chosen.front()));
                   });
  return list;
}

}  // namespace screens
