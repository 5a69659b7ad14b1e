// The settings screen (CSettingsDlg): the "Path" page chooses the snapshot and
// recording folders from a tree of folders, the "Option" page the program's
// options (automatic start, memory overwrite, how event notifications behave).
//
// The caller fills the two folders and the option record, runs the dialog and,
// after OK, reads them back; OptionsChanged() says whether the record is worth
// writing.
#pragma once

#include <QString>
#include <filesystem>
#include <vector>

#include "app/shell/dialogs/settings_options.h"
#include "app/shell/media_records.h"
#include "app/shell/shell_dialog.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QTabBar;

namespace shell {

class CFolderTreeCtrl;
class CommandBar;

inline constexpr int kSettingsOk = 1450;
inline constexpr int kSettingsCancel = 1451;

// Where the folder tree starts and what the start options do.
struct SettingsEnvironment {
  std::vector<std::filesystem::path> folderRoots;
  SettingsActions actions;
};
SettingsEnvironment DefaultSettingsEnvironment();

class CSettingsDlg : public CTitleDlg {
  Q_OBJECT

 public:
  CSettingsDlg(SettingsEnvironment environment, QWidget* parent = nullptr);

  // In and out.
  QString imageFolder;
  QString videoFolder;
  OptionRecord options;
  bool OptionsChanged() const { return optionsChanged_; }

  void OnOk();
  void OnCancel();
  void OnSet(bool image);  // 1407 and 1410
  void SelectPage(int page);

  CFolderTreeCtrl* FolderTree() const { return tree_; }
  QLineEdit* ImageEdit() const { return imageEdit_; }
  QLineEdit* VideoEdit() const { return videoEdit_; }
  const QString& SelectedFolder() const { return selectedFolder_; }
  QTabBar* Tabs() const { return tabs_; }
  CommandBar* Commands() const { return commands_; }

 protected:
  void SetUpDialog() override;
  void RelayoutExtras(Orientation orientation) override;
  bool OnMessage(const platform::Message& message) override;
  void OnEventAccepted() override;

 private:
  QCheckBox* check(int id, const QString& text);
  QComboBox* timeBox(int id);
  // False, after telling the user why, when the edit names a new folder that
  // cannot take snapshots or recordings.
  bool folderUsable(QLineEdit* edit, const QString& current);

  SettingsEnvironment environment_;
  QTabBar* tabs_ = nullptr;
  CFolderTreeCtrl* tree_ = nullptr;
  QLineEdit* imageEdit_ = nullptr;
  QLineEdit* videoEdit_ = nullptr;
  QCheckBox* powerOn_ = nullptr;
  QCheckBox* reset_ = nullptr;
  QCheckBox* overwrite_ = nullptr;
  QCheckBox* sound_ = nullptr;
  QCheckBox* logUnanswered_ = nullptr;
  QComboBox* preTime_ = nullptr;
  QComboBox* postTime_ = nullptr;
  CommandBar* commands_ = nullptr;
  QString selectedFolder_;
  bool optionsChanged_ = false;
  bool closing_ = false;
};

}  // namespace shell
