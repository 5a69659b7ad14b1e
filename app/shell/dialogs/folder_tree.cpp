/*
 * Shows a tree of folders that reads the disk one level at a time. Each item carries its path in
 * its data, and expanding an item makes Fill list that folder and add its children, unread in
 * turn. SetRoots starts the tree over, which also forgets what was filled.
 */
#include "app/shell/dialogs/folder_tree.h"

#include <QDir>
#include <QFileIconProvider>
#include <QKeyEvent>
#include <cstdlib>

#include "app/shell/media_database.h"

namespace shell {
namespace fs = std::filesystem;
namespace {

constexpr int kPathRole = Qt::UserRole;
constexpr int kFilledRole = Qt::UserRole + 1;

}  // namespace

CFolderTreeCtrl::CFolderTreeCtrl(QWidget* parent) : QTreeWidget(parent) {
  setHeaderHidden(true);
  setObjectName(QStringLiteral("Tree1"));
  connect(this, &QTreeWidget::itemExpanded, this, &CFolderTreeCtrl::Fill);
}

QTreeWidgetItem* CFolderTreeCtrl::makeItem(const fs::path& folder, const QString& text) {
  static const QFileIconProvider icons;
  auto* item = new QTreeWidgetItem({text});
  item->setIcon(0, icons.icon(QFileIconProvider::Folder));
  item->setData(0, kPathRole, QString::fromStdString(folder.string()));
  // Whether it has subfolders is learnt when it is opened.
  item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  return item;
}

void CFolderTreeCtrl::SetRoots(const std::vector<fs::path>& roots) {
  clear();
  for (const fs::path& root : roots)
    addTopLevelItem(makeItem(root, QString::fromStdString(root.string())));
}

fs::path CFolderTreeCtrl::PathOf(const QTreeWidgetItem* item) {
  return item ? fs::path(item->data(0, kPathRole).toString().toStdString()) : fs::path();
}

// The filled mark is set before the folder is read, so a folder is listed once, also when it
// turned out empty; later changes on disk show only after SetRoots builds new items.
void CFolderTreeCtrl::Fill(QTreeWidgetItem* item) {
  if (!item || item->data(0, kFilledRole).toBool()) return;
  item->setData(0, kFilledRole, true);
  const fs::path folder = PathOf(item);
  // No QDir::Hidden: hidden folders stay out, and with them what lies below.
  const QDir dir(QString::fromStdString(folder.string()));
  const QStringList names =
      dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
  for (const QString& name : names) item->addChild(makeItem(folder / name.toStdString(), name));
  // Takes away the arrow that makeItem showed on trust.
  if (names.isEmpty()) item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
}

std::vector<fs::path> CFolderTreeCtrl::DefaultRoots() {
  std::vector<fs::path> roots;
  // An unset or empty HOME gives no root, rather than an item with an empty path.
  if (const char* home = std::getenv("HOME"); home && *home) roots.emplace_back(home);
  for (const fs::path& card : CMediaDatabase::MountedStorageCards()) roots.push_back(card);
  return roots;
}

void CFolderTreeCtrl::keyPressEvent(QKeyEvent* event) {
  QTreeWidget::keyPressEvent(event);
  // The base class ignores keys it has no use for; accepting afterwards stops them from going on
  // to the parent window.
  event->accept();
}

}  // namespace shell
