// The settings' folder tree (CFolderTreeCtrl): the folders of the home folder
// and of each mounted removable medium, filled as the user opens them. Only
// folders are listed; hidden ones are not, and symbolic links are not followed
// (a link could lead anywhere, also in a circle).
#pragma once

#include <QTreeWidget>
#include <filesystem>
#include <vector>

namespace shell {

class CFolderTreeCtrl : public QTreeWidget {
  Q_OBJECT

 public:
  explicit CFolderTreeCtrl(QWidget* parent = nullptr);

  // One top-level item per root, each filled when first expanded.
  void SetRoots(const std::vector<std::filesystem::path>& roots);
  // The folder an item stands for.
  static std::filesystem::path PathOf(const QTreeWidgetItem* item);
  // Fills an item's children now (expanding does it too).
  void Fill(QTreeWidgetItem* item);

  // The home folder and the removable media mounted now.
  static std::vector<std::filesystem::path> DefaultRoots();

 protected:
  // The tree keeps every key while it has the focus (arrows, characters).
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QTreeWidgetItem* makeItem(const std::filesystem::path& folder, const QString& text);
};

}  // namespace shell
